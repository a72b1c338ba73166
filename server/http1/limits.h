// The sizes and limits of the HTTP/1 connection; each is visible to clients
// or sets what a connection holds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ostrel::http1 {

// The response buffer in front of the framing: an answer that fits gets an
// exact length.
inline constexpr std::size_t kResponseBufferSize = 2048;
inline constexpr std::size_t kWriteBufferSize = 4096;
// File bodies up to this size are copied rather than sent with sendfile(2).
inline constexpr std::size_t kSmallFileBody = 16 * 1024;
// How much of an unread request body the server reads and drops after the
// handler, to keep the connection usable.
inline constexpr std::int64_t kMaxPostHandlerRead = 256 << 10;
// The unread body is dropped at two moments, with limits one byte apart:
// before the head (so that "Connection: close" can still be added) a body of
// exactly kMaxPostHandlerRead bytes left counts as too big, and one byte
// more is read to tell whether the end lies within the limit; after the
// answer, when only the connection's reuse is at stake, a body of up to
// kMaxPostHandlerRead bytes is still read to its end.
inline constexpr std::int64_t kDropBeforeHead = kMaxPostHandlerRead + 1;
inline constexpr std::int64_t kDropAfterAnswer = kMaxPostHandlerRead;
// The body of OPTIONS * that is read and dropped.
inline constexpr std::int64_t kOptionsBodyLimit = 4096;
// How long a connection closed for an abandoned body lingers, so that the
// client can read the answer first.
inline constexpr auto kLinger = std::chrono::milliseconds(500);

}  // namespace ostrel::http1
