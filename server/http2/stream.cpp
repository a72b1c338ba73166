#include "server/http2/stream.h"

#include <algorithm>
#include <cstring>

#include "base/read_file.h"

namespace ostrel {

// ---------------------------------------------------------------------------
// H2Framer

bool H2Framer::failed() const {
  return stream_->reset || stream_->session->closed();
}

asio::awaitable<bool> H2Framer::Push() {
  stream_->session->ResumeData(stream_);
  co_return !failed();
}

asio::awaitable<void> H2Framer::SendInterim(int code, const HeaderMap& fields) {
  if (failed())
    co_return;
  stream_->session->SubmitInterim(stream_, code, fields);
  co_return;
}

bool H2Framer::TrySendHead(const ResponseHead& head, std::string_view first) {
  if (failed())
    return true;  // the writes that follow report the failure
  // The stream ends with the head when nothing can follow it.
  bool ends = head.complete && (head.head_request || !head.body_allowed || first.empty()) &&
              head.trailers->empty();
  // The head of a handler that is done comes with its whole body, from the
  // stream's response buffer, which nothing writes again.
  whole_body_follows_ = head.complete;
  stream_->session->SubmitResponse(stream_, head, ends);
  return true;
}

bool H2Framer::TrySendBody(std::string_view bytes) {
  if (failed() || stream_->out.bytes() + bytes.size() > kStreamQueueLimit)
    return false;
  const char* buffer = stream_->response_buffer;
  if (whole_body_follows_ && stream_->out.empty() && bytes.data() >= buffer &&
      bytes.data() + bytes.size() <= buffer + sizeof stream_->response_buffer) {
    // Written from where it is: the stream goes back to the shard's pool
    // only once no write points into it.
    stream_->out.Borrow(bytes);
  } else {
    stream_->out.Append(bytes);
  }
  stream_->session->ResumeData(stream_);
  return true;
}

asio::awaitable<bool> H2Framer::SendBody(std::string_view bytes) {
  // The client's flow-control window holds the queue back; the handler
  // waits while it is full.
  while (!bytes.empty()) {
    if (failed())
      co_return false;
    std::size_t room = kStreamQueueLimit - std::min(kStreamQueueLimit, stream_->out.bytes());
    if (room == 0) {
      co_await stream_->send_room.Wait();
      continue;
    }
    std::size_t take = std::min(room, bytes.size());
    stream_->out.Append(bytes.substr(0, take));
    stream_->session->ResumeData(stream_);
    bytes.remove_prefix(take);
  }
  co_return true;
}

std::span<char> H2Framer::SmallFileBuffer() {
  if (!file_buf_)
    file_buf_ = std::make_unique_for_overwrite<char[]>(kHandlerBufferSize);
  // Shorter than the handler buffer: a body that fills it is streamed.
  return std::span<char>(file_buf_.get(), kHandlerBufferSize - 1);
}

asio::awaitable<Result<std::int64_t>> H2Framer::SendFile(int fd, std::int64_t offset,
                                                         std::int64_t length) {
  // Read straight into the send queue, the one copy the bytes make before
  // the TLS layer.
  std::int64_t done = 0;
  while (done < length) {
    if (failed())
      co_return Failure();
    if (stream_->out.bytes() >= kStreamQueueLimit) {
      co_await stream_->send_room.Wait();
      continue;
    }
    Chunk& c = stream_->out.Tail();
    std::size_t want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(c.room()), length - done));
    Result<std::size_t> n = PreadSome(fd, c.data.get() + c.end, want, offset + done);
    if (!n)
      co_return n.error();
    stream_->out.Commit(*n);
    done += static_cast<std::int64_t>(*n);
    stream_->session->ResumeData(stream_);
  }
  co_return done;
}

bool H2Framer::TryEnd(const HeaderMap& trailers) {
  if (failed())
    return false;  // FinishEnd reports it
  if (!stream_->out_end) {
    stream_->trailers = &trailers;
    stream_->out_end = true;
  }
  stream_->session->ResumeData(stream_);
  return true;
}

asio::awaitable<bool> H2Framer::FinishEnd() {
  co_return false;
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> H2Framer::TakeOver() {
  co_return TakeOverNotSupported();
}

// ---------------------------------------------------------------------------
// H2Body

asio::awaitable<Result<std::size_t>> H2Body::Read(std::span<char> buf) {
  ReceivedBody& in = stream_->received;
  for (;;) {
    if (in.closed)
      co_return Error("http: invalid Read on closed Body");
    if (buf.empty())
      co_return std::size_t{0};
    if (in.unread() > 0) {
      std::size_t n = in.Take(buf);
      stream_->session->Consume(stream_, n);
      co_return n;
    }
    if (in.ended)
      co_return std::size_t{0};
    if (stream_->closed || stream_->session->closed())
      co_return Error("http2: stream closed");
    if (in.wants_continue) {
      // The client waits for a go-ahead before it sends the body.
      in.wants_continue = false;
      if (!stream_->writer.wrote_final() && stream_->writer.written() == 0)
        co_await stream_->writer.WriteStatus(100, std::source_location::current());
    }
    co_await stream_->body_ready.Wait();
  }
}

void H2Body::Close() {
  ReceivedBody& in = stream_->received;
  in.closed = true;
  stream_->session->Consume(stream_, in.DropUnread());
}

}  // namespace ostrel
