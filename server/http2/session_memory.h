// The memory nghttp2 allocates for the HTTP/2 sessions of a thread: blocks
// of a few sizes, kept for reuse when freed (ThreadSpares), so that the
// objects nghttp2 makes and drops for every stream (the stream, its queued
// frames, the copies of the answer's fields) cost no call to the allocator
// once a shard has served a few requests. A session is used on one thread;
// a block freed on another (a session destroyed with its event loop) is
// kept there or freed. Blocks too large to pool (the frame buffer every
// session keeps) give their pages back when allocated, so that an idle
// connection holds only the pages its frames touched.
#pragma once

#include <nghttp2/nghttp2.h>

namespace ostrel {

// The allocator to create sessions with (nghttp2_session_server_new3).
nghttp2_mem* Http2SessionMemory();

}  // namespace ostrel
