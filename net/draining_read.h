// AsyncReadDraining: a socket read that remembers when it emptied the socket.
//
// Asio's event loop registers each socket once, edge-triggered, and tries
// every new read at once before waiting for the socket's readiness event. A
// connection that answers a request and reads again, or that reads a
// backend's answer right after sending it the request, therefore pays for a
// receive that finds nothing: on a virtual machine, where each system call is
// costly, that is one of every three or four calls on the request path.
//
// The event loop keeps, per socket, a flag that says whether trying at once
// is worth it; it sets the flag on every readiness event and clears it when a
// read reports the socket exhausted. Asio's own reads report that only at the
// end of the stream. This read also reports it when the kernel says nothing
// is left to read: TCP sockets with TCP_INQ set (the listening socket sets
// it, and accepted sockets inherit it; the backend dialer sets it on its
// connections) return with every read the count of
// bytes still queued, and a count of 0 means that any byte arriving later,
// or the end of the stream, raises a new readiness event, which sets the
// flag again. (A received FIN counts as 1.) The next read on the socket is
// then queued without a system call and completes on that event, as an
// event loop written directly on epoll would do it. A short read alone
// proves nothing: the end of the stream may already be queued behind the
// bytes, and its event may have been reported with theirs. Sockets that give
// no count (Unix-domain ones) and peeks behave as Asio's own reads.
//
// Two more facts clear the flag, for every socket and for peeks too: a
// receive that finds nothing (EAGAIN) proves the socket empty at that
// moment, and so does registering a socket with the event loop, because
// registering reports whatever is already queued as an event of its own
// (`MarkNothingToRead`, for sockets this process dialled). A backend's answer
// on a reused or new Unix-domain connection is then awaited without a
// receive that can only find nothing: the idle watch's receive proved the
// reused one empty, and nothing has been read from the new one.
//
// All of that rests on Asio's reactor internals (net/reactor_read.h). Built
// with OSTREL_ASIO_INTERNALS off, the same functions are Asio's public reads
// and waits (net/plain_read.h): every read is tried at once, the hints about
// a socket's state do nothing, and the answers are the same.
#pragma once

#include <asio/basic_stream_socket.hpp>
#include <asio/buffer.hpp>
#include <cstddef>

#include "net/asio_internals.h"

namespace ostrel {

// Where AsyncReadInto puts the bytes it receives: `append(owner, bytes, n)`
// runs in the event loop right after the receive, so that a read waiting for
// the socket holds no buffer of its own.
struct ReadSink {
  void (*append)(void* owner, const char* bytes, std::size_t n) = nullptr;
  void* owner = nullptr;
};

// The most bytes one AsyncReadInto hands its sink.
inline constexpr std::size_t kSinkReadBytes = 64 * 1024;
// The most bytes one ParkedRead delivers.
inline constexpr std::size_t kParkedReadBytes = 4096;

namespace draining_detail {

// The thread's scratch area for reads whose bytes are copied elsewhere in
// the same step (a receive and its copy run back to back).
inline char* ReadScratch() {
  static thread_local char scratch[kSinkReadBytes];
  return scratch;
}

}  // namespace draining_detail

// Reads some bytes from `socket` into `buf` (see above); `flags` are those of
// recv(2): 0, or MSG_PEEK. Completes with (error_code, bytes) as
// async_read_some does.
template <class Protocol, class Executor, class Token>
auto AsyncReadDraining(asio::basic_stream_socket<Protocol, Executor>& socket,
                       asio::mutable_buffer buf, Token&& token, int flags = 0);

// The same read, with the bytes handed to `sink` (up to kSinkReadBytes at a
// time) instead of a buffer of the caller's. Completes with (error_code,
// bytes).
template <class Protocol, class Executor, class Token>
auto AsyncReadInto(asio::basic_stream_socket<Protocol, Executor>& socket, ReadSink sink,
                   Token&& token);

// Tells Asio that `socket`, just assigned a descriptor this process created
// with SOCK_NONBLOCK and holds no duplicate of, needs neither the ioctl that
// switches it to non-blocking mode on first use nor the epoll_ctl that
// removes a possibly duplicated descriptor from the event loop before it is
// closed (closing removes it).
template <class Protocol, class Executor>
void AssumeOwnNonBlocking(asio::basic_stream_socket<Protocol, Executor>& socket);

// Tells the event loop that `socket`, just assigned a descriptor (which
// registered it), need not be read before its first readiness event: the
// registration itself raises that event for anything already queued. Only
// for a socket that no read or wait has used since it was assigned.
template <class Protocol, class Executor>
void MarkNothingToRead(asio::basic_stream_socket<Protocol, Executor>& socket);

// Completes every read pending on `socket` with operation_aborted inside
// this call, on the socket's own event-loop thread: their handlers have run
// when it returns, without a job posted for each (a cancel's completion
// costs the loop a turn of its own, and that turn a poll of the kernel). A
// read already performed, whose completion is on its way, is not touched.
// Returns false, doing nothing, where that cannot be done (a context that
// is not an io_context, or a build on Asio's public interface): the caller
// cancels as usual then. Only for reads whose handlers may run inside the
// caller's call.
template <class Protocol, class Executor>
bool CancelReadsAtOnce(asio::basic_stream_socket<Protocol, Executor>& socket);

// A read that waits for the next bytes on a socket holding neither a buffer
// nor any memory of its own while it waits, so that an idle connection costs
// only this object: `Start(socket, target)` begins the wait (the read must
// not be pending). The bytes, at most kMaxBytes (kParkedReadBytes), are
// received into the thread's scratch area and copied, in the same step, to
// `target->ParkBuffer(n)`; then the target hears `OnParkRead(ec, n)` from the
// event loop; while the shard batches reads (BatchReads, net/read_sequence.h),
// from a job queued behind the receives of every other socket that was ready
// at the same time, so that connections whose requests arrive together have
// all read them before the first is served and their requests share file
// lookups (static/open_file_cache.h). A pending read holds a reference to the target
// (Retain/Release), also when the io_context is destroyed before the read
// completes; the target then hears nothing else.
template <class Target>
class ParkedRead;

}  // namespace ostrel

#if OSTREL_ASIO_INTERNALS
#include "net/reactor_read.h"
#else
#include "net/plain_read.h"
#endif
