// The read sequence: a count of the socket reads completed on this thread.
//
// A shard is one thread, so this is the shard's count. Every read of net/
// (and any other stream a connection reads from) counts itself right after
// its receive returns, before anything looks at the bytes. A result computed
// when the count stood at N was therefore computed after every read numbered
// N or below had completed: it may serve any request whose bytes were all in
// by then, that is any request whose head was complete when the count stood
// at N or below (the open-file cache shares file lookups this way).
#pragma once

#include <cstdint>

namespace ostrel {

namespace read_sequence_detail {
inline thread_local std::uint64_t completed_reads = 0;
}  // namespace read_sequence_detail

// Counts one completed read on this thread.
inline void CountCompletedRead() {
  ++read_sequence_detail::completed_reads;
}

// The count of reads completed on this thread so far.
inline std::uint64_t CurrentReadSequence() {
  return read_sequence_detail::completed_reads;
}

}  // namespace ostrel
