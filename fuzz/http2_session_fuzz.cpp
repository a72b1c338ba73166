// The HTTP/2 session without sockets or an event loop, fed the fuzzer's
// bytes after the client preface: frames, HPACK, flow control, the request
// checks, the stream rules and the reset and field budgets, the send
// queue and the trailers. An owner answers every request the session hands
// it: at once, or once its body has ended, with a body cut into pieces of
// the input's choosing and a trailer; some output is written only a round
// later, so chunks retire while a write would still point into them. The
// first byte decides how the input is cut; the second how answers are
// given. The input format is that of http2_connection_fuzz.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "server/http2/session.h"

namespace {

using namespace ostrel;

// A stream with a body buffer of its own, which answers may be sent from
// without a copy.
struct FuzzStream : Http2Stream {
  using Http2Stream::Http2Stream;
  char body[8192];
};

class Owner final : public Http2Session::Owner {
 public:
  explicit Owner(std::uint8_t style) : style_(style) {}
  ~Owner() {
    for (Http2Stream* s : live_)
      delete static_cast<FuzzStream*>(s);
  }

  Http2Stream* NewStream(std::int32_t id) override {
    auto* s = new FuzzStream(id);
    live_.insert(s);
    return s;
  }
  void ForgetStream(Http2Stream* s) override {
    live_.erase(s);
    delete static_cast<FuzzStream*>(s);
  }
  void StartHandler(Http2Stream* s) override { running_.push_back(s); }
  void WakeStream(Http2Stream*) override {}
  void StreamClosed(Http2Stream*) override {}
  void WantWrite() override {}
  void PrefaceRead() override {}
  void SettingsReceived() override {}
  void GoingAway() override {}

  // Moves every running handler on as far as it can go without waiting.
  void Run(Http2Session& session) {
    std::vector<Http2Stream*> running;
    running.swap(running_);
    for (Http2Stream* s : running) {
      if (!Step(session, s)) {
        running_.push_back(s);
        continue;
      }
      session.HandlerDone(s);
    }
  }
  // The connection is gone: every handler ends.
  void EndAll(Http2Session& session) {
    while (!running_.empty()) {
      Http2Stream* s = running_.back();
      running_.pop_back();
      session.HandlerDone(s);
    }
  }

 private:
  // One handler's turn; true when it is done.
  bool Step(Http2Session& session, Http2Stream* s) {
    if (s->closed || session.closed())
      return true;
    // Read what the body brought, as a handler would.
    session.Consume(s, s->received.DropUnread());
    bool waits_for_body = (s->id & style_ & 2) != 0;
    if (waits_for_body && !s->received.ended)
      return false;
    if ((s->id & style_ & 4) != 0) {
      session.AbortStream(s);
      return true;
    }
    HeaderMap fields;
    fields.Set("Content-Type", "text/plain");
    fields.Set("Connection", "close");
    ResponseHead head;
    head.status = (s->id & style_ & 8) != 0 ? 204 : 200;
    head.fields = &fields;
    bool body = head.status == 200 && s->request.method != "HEAD";
    session.SubmitResponse(s, head, !body);
    if (!body)
      return true;
    std::size_t size = (static_cast<std::size_t>(s->id) * 7919 + style_) % 70000;
    if ((s->id & style_ & 32) != 0) {
      // From the stream's own buffer, as the writer sends a whole answer.
      auto* own = static_cast<FuzzStream*>(s);
      std::memset(own->body, 'b', sizeof own->body);
      s->out.Borrow(std::string_view(own->body, std::min(size, sizeof own->body)));
    } else {
      std::string piece(1 + style_ % 17 * 997, 'x');
      for (std::size_t at = 0; at < size && s->out.bytes() < kStreamQueueLimit; at += piece.size())
        s->out.Append(std::string_view(piece).substr(0, std::min(piece.size(), size - at)));
    }
    if ((s->id & style_ & 16) != 0)
      s->trailers = &trailers_;
    s->out_end = true;
    session.ResumeData(s);
    return true;
  }

  std::uint8_t style_;
  HeaderMap trailers_ = [] {
    HeaderMap map;
    map.Set("X-Total", "done");
    return map;
  }();
  std::unordered_set<Http2Stream*> live_;
  std::vector<Http2Stream*> running_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2)
    return 0;
  std::size_t step = 1 + data[0] % 64 * 97;
  std::uint8_t style = data[1];
  std::string input = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  input.append(reinterpret_cast<const char*>(data + 2), size - 2);

  Owner owner(style);
  std::string peer = "fuzz:1";
  {
    Http2Session session(owner, peer);
    if (!session.Start())
      return 0;
    bool write_pending = false;
    // A write reads every byte it was given, as a socket's would.
    auto write_done = [&session] {
      std::size_t sum = 0;
      session.output().ForEach([&](const char* p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
          sum += static_cast<unsigned char>(p[i]);
      });
      volatile std::size_t sink = sum;
      (void)sink;
      session.WriteDone();
    };
    for (std::size_t at = 0; at < input.size() && session.WantsRead(); at += step) {
      std::size_t n = std::min(step, input.size() - at);
      if (!session.Feed(input.data() + at, n))
        break;
      owner.Run(session);
      if (write_pending) {
        write_done();
        write_pending = false;
      }
      if (session.Gather() == Http2Session::GatherResult::kFailed)
        break;
      // Every other round the write "completes" only after the next bytes.
      write_pending = (at / step) % 2 == 1;
      if (!write_pending)
        write_done();
    }
    if (write_pending)
      write_done();
    session.Close();
    owner.EndAll(session);
    session.ForEachStream([&](Http2Stream* s) { owner.ForgetStream(s); });
  }
  return 0;
}
