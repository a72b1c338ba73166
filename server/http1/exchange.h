// What a busy HTTP/1 connection holds while it serves requests: the read
// and write buffers, the request, its context, body reader and response
// writer. An idle connection holds none of it: exchanges are kept per
// thread for the next busy connection.
#pragma once

#include <asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "http/http1_parse.h"
#include "http/request.h"
#include "http/request_context.h"
#include "net/event.h"
#include "server/http1/body.h"
#include "server/http1/framer.h"
#include "server/http1/limits.h"
#include "server/response_core.h"
#include "server/server_stream.h"

namespace ostrel::http1 {

// The connection's buffers while it is busy: the read buffer (grown only for
// a head larger than 4096 bytes) and the write buffer.
struct ConnIo {
  char* rbuf = inline_rbuf;
  std::size_t rcap = kReadBufferSize, rbeg = 0, rend = 0;
  std::size_t wlen = 0;
  bool writing = false;
  bool write_failed = false;
  std::error_code write_error;
  char inline_rbuf[kReadBufferSize];
  char wbuf[kWriteBufferSize];

  ConnIo() = default;
  ConnIo(const ConnIo&) = delete;
  ConnIo& operator=(const ConnIo&) = delete;
  ~ConnIo() { Reset(); }
  void Reset() {
    if (rbuf != inline_rbuf)
      delete[] rbuf;
    rbuf = inline_rbuf;
    rcap = kReadBufferSize;
    rbeg = rend = wlen = 0;
    writing = write_failed = false;
    write_error.clear();
  }
};

// A parked read's bytes go straight into a fresh exchange's read buffer.
static_assert(kReadBufferSize >= kParkReadBytes);

struct Exchange {
  Request request;
  HeadInfo info;
  RequestContext context;
  Http1Framer framer;
  char response_buffer[kResponseBufferSize];
  ResponseCore writer{std::span<char>(response_buffer, kResponseBufferSize), framer};
  // Wakes a task waiting for the output lock, and the one waiting for the
  // watch's read to complete; each checks its own condition again.
  Event output_free;
  Event watch_done;
  Body body;
  std::string head;  // header block scratch
  ConnIo io;
  // Small file bodies are read here so that they go out with the head in one
  // write. The exchange owns it: a write that waits for the socket keeps
  // pointing into it while other connections of the shard run.
  std::unique_ptr<char[]> file_buf;
  char* FileBuffer() {
    if (!file_buf)
      file_buf.reset(new char[kSmallFileBody]);
    return file_buf.get();
  }
  // Bytes held beyond the fixed parts, grown by an unusually large request
  // or answer.
  std::size_t grown_bytes() const {
    return request.capacity_bytes() + writer.capacity_bytes() + head.capacity();
  }
};

// The thread's spare exchanges.
class ExchangePool {
 public:
  static Exchange* Acquire();
  // Keeps `ex` for the next busy connection of the thread, or frees it when
  // an unusually large request or answer grew it.
  static void Release(Exchange* ex, const asio::any_io_executor& executor);
};

}  // namespace ostrel::http1
