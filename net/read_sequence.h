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
inline thread_local std::uint64_t last_shared_lookup = 0;
}  // namespace read_sequence_detail

// Counts one completed read on this thread.
inline void CountCompletedRead() {
  ++read_sequence_detail::completed_reads;
}

// The count of reads completed on this thread so far.
inline std::uint64_t CurrentReadSequence() {
  return read_sequence_detail::completed_reads;
}

// Batched reads. A lookup that requests read together may share (the
// open-file cache's) pays off most when the connections that became ready
// together have all received before any of them is served; a parked read
// then reports its bytes through a posted job (net/draining_read.h). The
// posted jobs make the event loop poll once more per turn, which requests
// that look nothing up (a proxied answer, an error) never earn back, so
// reads are batched only while the shard has made such lookups lately.
inline constexpr std::uint64_t kBatchReadsAfterLookupFor = 64;  // reads

// Records that a request of this thread made or shared such a lookup.
inline void NoteSharedLookup() {
  read_sequence_detail::last_shared_lookup = read_sequence_detail::completed_reads;
}

// Whether a parked read completed now should report through a posted job.
inline bool BatchReads() {
  return read_sequence_detail::completed_reads - read_sequence_detail::last_shared_lookup <
         kBatchReadsAfterLookupFor;
}

}  // namespace ostrel
