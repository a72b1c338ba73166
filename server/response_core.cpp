#include "server/response_core.h"

#include <cstring>
#include <optional>

#include "base/http_date.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/read_file.h"
#include "base/strings.h"
#include "http/header_name_set.h"

namespace ostrel {

Error TakeOverNotSupported() {
  return Error(ErrorKind::kNotSupported,
               "http2: connection take-over is not supported over HTTP/2");
}

bool BodyAllowedForStatus(int code) {
  if (code >= 100 && code <= 199)
    return false;
  return code != 204 && code != 304;
}

std::string CallSite(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + " (" +
         where.function_name() + ")";
}

void ResponseCore::Start(bool is_head, RequestContext* context) {
  header_.Clear();
  snapshot_.Clear();
  trailers_.Clear();
  snapshot_taken_ = false;
  status_ = 0;
  wrote_final_ = header_sent_ = handler_done_ = taken_over_ = continue_sent_ = false;
  is_head_ = is_head;
  declared_ = -1;
  written_ = 0;
  trailer_names_.clear();
  buf_len_ = 0;
  context_ = context;
}

// To hold the fields as WriteStatus saw them, the copy must be taken before the pending change is
// applied.
void ResponseCore::TakeSnapshot(void* self) {
  auto* core = static_cast<ResponseCore*>(self);
  core->snapshot_ = core->header_;
  core->snapshot_taken_ = true;
}

asio::awaitable<void> ResponseCore::WriteStatus(int code, std::source_location where) {
  if (taken_over_) {
    Log("http: WriteStatus on a taken-over connection from " + CallSite(where));
    co_return;
  }
  if (code < 100 || code > 999)
    throw HandlerFailure("invalid WriteStatus code " + std::to_string(code));
  if (wrote_final_) {
    Log("http: superfluous WriteStatus call from " + CallSite(where));
    co_return;
  }
  if (code >= 100 && code <= 199 && code != 101) {
    // Interim answers go out at once, with the fields the map holds now.
    // A client gets one "100 Continue" per request: a proxy relaying its
    // backend's 100 after the server's own would otherwise send two, and
    // some clients take the second for the final answer.
    if (code == 100) {
      if (continue_sent_)
        co_return;
      continue_sent_ = true;
    }
    co_await framer_.SendInterim(code, header_);
    co_return;
  }
  wrote_final_ = true;
  status_ = code;
  if (const HeaderMap::Field* cl = header_.Find("Content-Length");
      cl != nullptr && !cl->value.empty()) {
    std::optional<std::int64_t> n = ParseDecimalInt64(TrimOws(cl->value));
    if (n) {
      declared_ = *n;
    } else {
      Log("http: invalid Content-Length of " + Quote(cl->value));
      header_.Del("Content-Length");
    }
  }
  // The fields sent are those of this moment: copied only if the handler
  // changes the map before the head goes out.
  snapshot_taken_ = false;
  header_.OnNextChange(&ResponseCore::TakeSnapshot, this);
  header_.ForEachValue("Trailer", [&](std::string_view v) {
    ForEachListElement(
        v, [&](std::string_view name) { trailer_names_.push_back(CanonicalHeaderKey(name)); });
  });
}

asio::awaitable<Result<std::size_t>> ResponseCore::WriteBody(std::span<const char> bytes,
                                                             std::source_location where) {
  if (taken_over_) {
    Log("http: WriteBody on a taken-over connection from " + CallSite(where));
    co_return Error("http: connection has been hijacked");
  }
  if (!wrote_final_)
    co_await WriteStatus(200, where);
  if (!BodyAllowedForStatus(status_)) {
    co_return Error("http: request method or response status code does not allow body");
  }
  written_ += static_cast<std::int64_t>(bytes.size());
  if (declared_ != -1 && written_ > declared_) {
    co_return Error("http: wrote more than the declared Content-Length");
  }
  if (framer_.failed())
    co_return framer_.Failure();
  // The response buffer: a write that does not fit goes out in pieces of the
  // buffer's size, or whole when the buffer is empty.
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > buf_.size() - buf_len_) {
    if (buf_len_ == 0) {
      if (!co_await Frame(std::string_view(p, left)))
        co_return framer_.Failure();
      co_return bytes.size();
    }
    std::size_t take = buf_.size() - buf_len_;
    std::memcpy(buf_.data() + buf_len_, p, take);
    buf_len_ += take;
    p += take;
    left -= take;
    std::size_t n = buf_len_;
    buf_len_ = 0;
    if (!co_await Frame(std::string_view(buf_.data(), n)))
      co_return framer_.Failure();
  }
  std::memcpy(buf_.data() + buf_len_, p, left);
  buf_len_ += left;
  co_return bytes.size();
}

asio::awaitable<Result<std::int64_t>> ResponseCore::WriteFileRange(int fd, std::int64_t offset,
                                                                   std::int64_t length) {
  // A small body is read whole and written as body bytes: with the head it
  // takes one write, and it may still get an exact length.
  std::span<char> small = framer_.SmallFileBuffer();
  if (length <= static_cast<std::int64_t>(small.size())) {
    std::size_t size = static_cast<std::size_t>(length);
    if (Result<void> read = PreadExactly(fd, small.data(), size, offset); !read)
      co_return read.error();
    Result<std::size_t> w = co_await WriteBody(small.first(size), std::source_location::current());
    if (!w)
      co_return w.error();
    co_return length;
  }
  // A larger one goes out after the head, straight from the file where the
  // protocol can.
  if (!taken_over_ && wrote_final_ && BodyAllowedForStatus(status_) &&
      framer_.SendsFiles(declared_)) {
    if (declared_ != -1 && written_ + length > declared_)
      co_return Error("http: wrote more than the declared Content-Length");
    if (Result<void> flushed = co_await Flush(); !flushed)
      co_return flushed.error();
    if (is_head_) {
      written_ += length;
      co_return length;
    }
    Result<std::int64_t> sent = co_await framer_.SendFile(fd, offset, length);
    if (sent) {
      written_ += *sent;
      co_return sent;
    }
    if (sent.error().kind() != ErrorKind::kNotSupported)
      co_return sent.error();
  }
  co_return co_await ResponseWriter::WriteFileRange(fd, offset, length);
}

asio::awaitable<Result<void>> ResponseCore::Flush() {
  if (taken_over_)
    co_return Error("http: connection has been hijacked");
  if (!wrote_final_)
    co_await WriteStatus(200, std::source_location::current());
  bool ok = true;
  if (buf_len_ > 0 || !header_sent_) {
    std::size_t n = buf_len_;
    buf_len_ = 0;
    ok = co_await Frame(std::string_view(buf_.data(), n));
  }
  if (ok)
    ok = co_await framer_.Push();
  if (!ok)
    co_return framer_.Failure();
  co_return Result<void>();
}

asio::awaitable<ResponseOutcome> ResponseCore::Finish() {
  if (!wrote_final_)
    co_await WriteStatus(200, std::source_location::current());
  handler_done_ = true;
  // Trailers are looked for only where the framing can carry them; the
  // head of a whole answer already tells whether it may.
  bool trailers_collected = framer_.SendsTrailers();
  if (trailers_collected)
    CollectTrailers();
  bool ok = !framer_.failed();
  if (buf_len_ > 0 || !header_sent_) {
    std::size_t n = buf_len_;
    buf_len_ = 0;
    ok = co_await Frame(std::string_view(buf_.data(), n));
  }
  if (!trailers_collected && framer_.SendsTrailers())
    CollectTrailers();
  if (ok && !framer_.TryEnd(trailers_))
    ok = co_await framer_.FinishEnd();
  ResponseOutcome outcome;
  outcome.written = ok;
  outcome.status = status_;
  outcome.length_mismatch =
      !is_head_ && declared_ != -1 && BodyAllowedForStatus(status_) && written_ != declared_;
  co_return outcome;
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> ResponseCore::TakeOverConnection() {
  if (!framer_.SupportsTakeOver())
    co_return co_await framer_.TakeOver();
  if (taken_over_)
    co_return Error("http: connection has been hijacked");
  // The head goes out if a final status was written; body bytes still in
  // the response buffer are dropped.
  if (wrote_final_) {
    buf_len_ = 0;
    if (!header_sent_)
      co_await Frame({});
  }
  Result<std::unique_ptr<ByteStream>> stream = co_await framer_.TakeOver();
  if (stream)
    taken_over_ = true;
  co_return stream;
}

asio::awaitable<bool> ResponseCore::Frame(std::string_view bytes) {
  if (!header_sent_) {
    header_sent_ = true;
    ResponseHead head = DecideHead(bytes);
    // No co_await inside a condition that may skip it: g++ 12 then destroys
    // an awaitable it never made.
    if (!framer_.TrySendHead(head, bytes)) {
      bool sent = co_await framer_.FinishHead(bytes);
      if (!sent)
        co_return false;
    }
  }
  if (is_head_ || bytes.empty())
    co_return !framer_.failed();
  if (framer_.TrySendBody(bytes))
    co_return true;
  co_return co_await framer_.SendBody(bytes);
}

ResponseHead ResponseCore::DecideHead(std::string_view first) {
  ResponseHead head;
  head.status = status_;
  head.body_allowed = BodyAllowedForStatus(status_);
  head.head_request = is_head_;
  head.complete = handler_done_;
  head.trailers = &trailers_;
  // The fields as they were when the status was written; left unchanged:
  // fields the protocol drops are skipped when the head is written.
  const HeaderMap& h = snapshot_taken_ ? snapshot_ : header_;
  if (!snapshot_taken_)
    header_.OnNextChange(nullptr, nullptr);  // later changes only matter for trailers
  head.fields = &h;

  // One pass over the handler's fields for everything the head depends on.
  // Names are stored canonical, so exact comparison finds them.
  bool has_content_type = false;
  bool has_trailers = !trailer_names_.empty();
  std::string_view content_encoding;
  for (const HeaderMap::Field& f : h.fields()) {
    std::string_view n = f.name;
    if (n == "Transfer-Encoding") {
      if (!head.has_transfer_encoding)
        head.transfer_encoding = f.value;
      head.has_transfer_encoding = true;
    } else if (n == "Content-Length") {
      head.has_content_length = true;
    } else if (n == "Content-Type") {
      has_content_type = true;
    } else if (n == "Content-Encoding") {
      if (content_encoding.empty())
        content_encoding = f.value;
    } else if (n == "Connection") {
      if (!head.has_connection)
        head.connection = f.value;
      head.has_connection = true;
    } else if (n == "Upgrade") {
      if (head.upgrade.empty())
        head.upgrade = f.value;
    } else if (n == "Date") {
      head.add_date = false;
    } else if (n.starts_with("Trailer:")) {
      has_trailers = true;
    }
  }
  // An exact length when the whole body is at hand.
  if (handler_done_ && !has_trailers && !head.has_transfer_encoding && !head.has_content_length &&
      head.body_allowed && (!is_head_ || !first.empty())) {
    declared_ = static_cast<std::int64_t>(first.size());
    head.auto_length = true;
  }

  if (head.body_allowed) {
    if (!has_content_type && content_encoding.empty() && !head.has_transfer_encoding &&
        !first.empty()) {
      head.content_type = SniffMediaType(first);
    }
  } else {
    head.drop_content_type = status_ == 304;
    head.drop_content_length = head.drop_transfer_encoding = true;
    head.has_transfer_encoding = head.has_content_length = false;
    head.auto_length = false;
  }
  head.has_length = declared_ != -1 && (head.has_content_length || head.auto_length);
  if (head.has_length && head.has_transfer_encoding && head.transfer_encoding != "identity") {
    Log("http: response has both Transfer-Encoding " + Quote(head.transfer_encoding) +
        " and Content-Length " + std::to_string(declared_) + "; the length is dropped");
    head.drop_content_length = true;
    head.auto_length = false;
    head.has_length = false;
  }
  head.length = declared_;
  return head;
}

void ResponseCore::CollectTrailers() {
  HeaderMap& out = trailers_;
  out.Clear();
  if (!trailer_names_.empty()) {
    HeaderNameSet declared;
    for (const std::string& name : trailer_names_)
      declared.Insert(name);
    for (const HeaderMap::Field& f : header_.fields()) {
      if (declared.Contains(f.name))
        out.AddCanonical(f.name, f.value);
    }
  }
  for (const HeaderMap::Field& f : header_.fields()) {
    if (f.name.size() > 8 && f.name.starts_with("Trailer:"))
      out.Add(f.name.substr(8), f.value);
  }
}

}  // namespace ostrel
