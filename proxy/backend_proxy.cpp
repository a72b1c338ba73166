/*
 * Serves a client request by sending it to a backend and relaying the answer. Serve builds the
 * outbound request, sends it through the transport, and then takes one of two paths: a 101 answer
 * turns both connections into a raw two-way relay, while other answers are copied as head, body
 * and trailers. A failure before the final status goes out becomes a 502. Once the status is
 * written that is no longer possible, so a broken copy aborts the response instead. Interim
 * answers share the client's response writer with the final one, which is why their relay is
 * switched off as soon as Send returns.
 */
#include "proxy/backend_proxy.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "base/task_trace.h"
#include "base/thread_spares.h"
#include "http/header_name_set.h"
#include "http/http1_head.h"
#include "http/request_context.h"
#include "net/event.h"
#include "proxy/proxy_headers.h"
#include "proxy/request_head.h"

namespace ostrel {
namespace {

// Relays informational answers to the client until the exchange has
// finished; afterwards the response writer belongs to the relay alone.
class InformationalRelay : public InformationalHandler {
 public:
  explicit InformationalRelay(ResponseWriter& writer) : writer_(writer) {}

  // Called once Send has returned; a later interim answer is then accepted but dropped, so it
  // can't write into the final response's header map.
  void Finish() { finished_ = true; }

  asio::awaitable<Result<void>> OnInformational(int code, const HeaderMap& header) override {
    if (finished_)
      co_return Result<void>();
    HeaderMap& h = writer_.Header();
    for (const HeaderMap::Field& f : header.fields())
      h.AddCanonical(f.name, f.value);
    co_await writer_.WriteStatus(code);
    // The map is reused for the final head. Without this, a Link field sent with a 103 would
    // appear again in the final answer.
    h.Clear();
    co_return Result<void>();
  }

 private:
  ResponseWriter& writer_;
  bool finished_ = false;
};

// Closes the inbound body stream when Serve returns, however it returns.
struct BodyCloser {
  // Null when the outbound request carries no body.
  BodyReader* body;
  ~BodyCloser() {
    if (body != nullptr)
      body->Close();
  }
};

// Only the log gets the error text; the client sees a bare 502. Must run before a final status has
// been written to the same writer.
asio::awaitable<void> ErrorAnswer(ResponseWriter& w, const Error& error) {
  Log("http: proxy error: " + error.text());
  co_await w.WriteStatus(502);
}

// Parameters are ignored: "text/event-stream; charset=utf-8" is cut at the semicolon, then trimmed
// and compared without regard to case. With no semicolon the whole value is compared.
bool IsEventStream(std::string_view content_type) {
  std::string_view media = TrimOws(content_type.substr(0, content_type.find(';')));
  return EqualFoldAscii(media, "text/event-stream");
}

// Decides only whether a failed body read is logged. The copy counts as failed either way.
bool IsClientCancellation(const Request& req, const Error& error) {
  return (req.context != nullptr && req.context->cancelled()) ||
         error.kind() == ErrorKind::kCanceled;
}

// Copies the trailers of a finished response into the writer's header map:
// under their own names when the backend announced every one of them, with
// the "Trailer:" prefix otherwise.
void SetTrailers(const BackendResponse& resp, HeaderMap& h) {
  HeaderNameSet announced;
  for (const std::string& name : resp.trailer_names)
    announced.Insert(name);
  HeaderNameSet names;
  // One unannounced name moves all the trailers to the prefixed form. With X-Sum announced and
  // X-Sum and X-Time received, the map gets "Trailer:X-Sum" and "Trailer:X-Time".
  bool all_announced = true;
  for (const HeaderMap::Field& f : resp.trailer.fields()) {
    names.Insert(f.name);
    all_announced = all_announced && announced.Contains(f.name);
  }
  constexpr std::string_view kPrefix = "Trailer:";
  if (all_announced) {
    // Old values are removed in one pass before anything is added, so a trailer replaces a header
    // of the same name, yet a trailer name that occurs twice keeps both values.
    h.DelIf([&](std::string_view n) { return names.Contains(n); });
    for (const HeaderMap::Field& f : resp.trailer.fields())
      h.AddCanonical(f.name, f.value);
    return;
  }
  // Clears earlier prefixed entries for the same names. The prefix is 8 characters, so
  // "Trailer:X-Sum" is matched by its remainder, "X-Sum"; a bare "Trailer:" is left alone.
  h.DelIf([&](std::string_view n) {
    return n.size() > kPrefix.size() && EqualFoldAscii(n.substr(0, kPrefix.size()), kPrefix) &&
           names.Contains(n.substr(kPrefix.size()));
  });
  std::string name;
  for (const HeaderMap::Field& f : resp.trailer.fields()) {
    name.assign(kPrefix);
    name.append(f.name);
    h.Add(name, f.value);
  }
}

// The buffer a body is copied through, left to the next relay of the thread
// when done.
class CopyBuffer {
 public:
  CopyBuffer() {
    // A spare is used without a size check, so each buffer given back must have been allocated
    // with kCopyBufferSize. The contents are uninitialised or left from an earlier copy; only the
    // bytes a read reports may be passed on.
    if (!Spares::Take(bytes_))
      bytes_ = std::make_unique_for_overwrite<char[]>(BackendProxy::kCopyBufferSize);
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  ~CopyBuffer() { Spares::Give(std::move(bytes_)); }
  char* get() { return bytes_.get(); }

 private:
  using Spares = ThreadSpares<std::unique_ptr<char[]>, 4, CopyBuffer>;
  std::unique_ptr<char[]> bytes_;
};

asio::awaitable<void> RelayResponse(Request& req, ResponseWriter& w, BackendResponse& resp) {
  // The client's answer takes the backend's fields as they are, less those
  // that concern the backend's connection alone.
  RemoveConnectionFields(resp.header);
  HeaderMap& h = w.Header();
  h.AdoptFields(resp.header);
  std::size_t announced = resp.trailer_names.size();
  // The announcement belongs in the head, so it is added before WriteStatus. Names A and B become
  // the single field "A, B".
  if (announced > 0) {
    std::string joined;
    for (const std::string& name : resp.trailer_names) {
      if (!joined.empty())
        joined += ", ";
      joined += name;
    }
    h.Add("Trailer", joined);
  }
  // Event streams and bodies of open-ended length go out piece by piece.
  bool stream = IsEventStream(h.Get("Content-Type")) || !resp.content_length;
  co_await w.WriteStatus(resp.status);

  bool failed = false;
  if (stream) {
    // Pushes the head out before the first read, so a client of a quiet event stream sees the
    // answer before any event arrives.
    Result<void> flushed = co_await w.Flush();
    failed = !flushed;
  }
  CopyBuffer buf;
  while (!failed) {
    Result<std::size_t> n = co_await resp.Read({buf.get(), BackendProxy::kCopyBufferSize});
    if (!n) {
      if (!IsClientCancellation(req, n.error())) {
        Log("http: proxy read error during body copy: " + n.error().text());
      }
      failed = true;
      break;
    }
    if (*n == 0)
      break;
    Result<std::size_t> written = co_await w.WriteBody(std::span<const char>(buf.get(), *n));
    // A short write counts as a failure too: carrying on would leave a gap in the client's body.
    if (!written || *written < *n) {
      failed = true;
      break;
    }
    if (stream) {
      Result<void> flushed = co_await w.Flush();
      failed = !flushed;
    }
  }
  // Reached after success and failure alike, so the backend's response is closed before any abort.
  co_await resp.Close();
  if (failed)
    AbortResponse();

  if (!resp.trailer.empty()) {
    // The trailers go into the same map the head was taken from, so what has been written so far
    // is flushed first.
    Result<void> flushed = co_await w.Flush();
    if (!flushed)
      AbortResponse();
    SetTrailers(resp, h);
  }
}

// The two-way relay after a protocol switch. Owned jointly by the copy
// tasks and the watcher; the first to end closes both connections.
struct SwitchRelay {
  SwitchRelay(std::unique_ptr<ByteStream> c, std::unique_ptr<ByteStream> b)
      : client(std::move(c)), backend(std::move(b)) {}
  std::unique_ptr<ByteStream> client;
  std::unique_ptr<ByteStream> backend;
  Event done;
  bool ended = false;
  // Ends the relay when the client's request context fires.
  RequestContext::Hook cancel_hook;
  // Receives a plain pointer that holds no reference; the hook carrying it is a member of the
  // relay it points to.
  static void CancelThunk(void* self) { static_cast<SwitchRelay*>(self)->End(); }

  void End() {
    // The copy tasks, the cancel hook and a failed head write can all get here. Setting the flag
    // before the closes makes any further call return at once.
    if (ended)
      return;
    ended = true;
    client->Close();
    backend->Close();
    done.Set();
  }
};

asio::awaitable<void> CopyStream(std::shared_ptr<SwitchRelay> relay, bool to_backend) {
  tasks::TaskScope task(tasks::TaskKind::kRelay);
  auto wait = task.Wait(to_backend ? "copying client bytes to the backend"
                                   : "copying backend bytes to the client");
  try {
    ByteStream& from = to_backend ? *relay->client : *relay->backend;
    ByteStream& to = to_backend ? *relay->backend : *relay->client;
    CopyBuffer buf;
    while (!relay->ended) {
      Result<std::size_t> n = co_await from.ReadSome({buf.get(), BackendProxy::kCopyBufferSize});
      // The flag is checked again because the relay may have ended during the read; those bytes
      // are then dropped rather than written to a closed stream.
      if (!n || *n == 0 || relay->ended)
        break;
      Result<void> written = co_await to.Write(std::span<const char>(buf.get(), *n));
      if (!written)
        break;
    }
  } catch (...) {
  }
  // Reached after end of stream, an error or an exception. Closing both streams also stops the
  // opposite copy, and wakes SwitchProtocols.
  relay->End();
}

asio::awaitable<void> SwitchProtocols(Request& req, ResponseWriter& w, const OutboundRequest& out,
                                      BackendResponse& resp) {
  std::string requested(UpgradeType(out.header));
  std::string offered(UpgradeType(resp.header));
  // This check and the two below come while the writer can still send a 502. Each refusal closes
  // the backend's response before answering.
  if (Result<void> ok = CheckProtocolSwitch(requested, offered, resp.has_upgraded_stream()); !ok) {
    co_await resp.Close();
    co_await ErrorAnswer(w, ok.error());
    co_return;
  }
  if (!w.SupportsTakeOver()) {
    // HTTP/2: the stream cannot become a raw connection.
    co_await resp.Close();
    co_await ErrorAnswer(w, Error("http: cannot switch protocols on this response writer: "
                                  "connection take-over is not supported over HTTP/2"));
    co_return;
  }
  Result<std::unique_ptr<ByteStream>> taken = co_await w.TakeOverConnection();
  if (!taken) {
    co_await resp.Close();
    co_await ErrorAnswer(w, Error("Hijack failed on protocol switch: " + taken.error().text()));
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  // The upgraded stream is moved into the relay before resp is closed, so from here the relay owns
  // both ends.
  auto relay = std::make_shared<SwitchRelay>(std::move(*taken), resp.TakeUpgradedStream());
  co_await resp.Close();
  if (req.context != nullptr)
    req.context->OnCancel(relay->cancel_hook, &SwitchRelay::CancelThunk, relay.get());

  // The 101 head, byte for byte as the backend sent it, with the headers.
  HeaderMap& h = w.Header();
  for (const HeaderMap::Field& f : resp.header.fields())
    h.AddCanonical(f.name, f.value);
  std::string head;
  AppendRelayedStatusLine(head, resp.proto_major, resp.proto_minor, resp.status, resp.status_text);
  AppendSortedFields(head, h, [](std::string_view name) {
    return name == "Content-Length" || name == "Transfer-Encoding" || name == "Trailer";
  });
  head += "\r\n";
  Result<void> wr = co_await relay->client->Write(std::span<const char>(head.data(), head.size()));
  // The connection has left the writer, so no 502 can follow; the failure is logged and both ends
  // are closed.
  if (!wr) {
    Log("http: proxy error: response write: " + wr.error().text());
    relay->End();
    co_return;
  }

  // Started only after the head is written, so no backend bytes can reach the client ahead of it.
  asio::co_spawn(ex, CopyStream(relay, true), LogEscapedFailure{"http: proxy relay task"});
  asio::co_spawn(ex, CopyStream(relay, false), LogEscapedFailure{"http: proxy relay task"});
  // Keeps Serve from returning, and so from closing the inbound body, while the relay runs. The
  // flag is tested first, since the relay may have ended already.
  while (!relay->ended)
    co_await relay->done.Wait();
}

}  // namespace

BackendProxy::BackendProxy(std::shared_ptr<BackendTransport> transport)
    : transport_(std::move(transport)) {}

asio::awaitable<void> BackendProxy::Serve(Request& req, ResponseWriter& w) {
  OutboundRequest out;
  std::string query_storage;
  Result<void> built = BuildOutboundRequest(req, out, query_storage);
  // Placed ahead of the check on built, so a body is closed even when building the request failed.
  BodyCloser closer{out.body};
  if (!built) {
    co_await ErrorAnswer(w, built.error());
    co_return;
  }
  InformationalRelay relay(w);
  out.on_informational = &relay;
  tasks::TaskScope task(tasks::TaskKind::kRelay);
  task.Describe(&req.method, &req.target);
  // Holds a placeholder until Send's result replaces it. It is declared outside the block so that
  // the wait and the trace span end before the answer is handled.
  Result<BackendResponsePtr> sent = Error("");
  {
    auto wait = task.Wait("waiting for the backend's response head");
    tasks::TraceSpan span("backend round trip", req.context);
    sent = co_await transport_->Send(out);
  }
  relay.Finish();
  if (!sent) {
    co_await ErrorAnswer(w, sent.error());
    co_return;
  }
  BackendResponse& resp = **sent;
  auto wait = task.Wait("relaying the backend's response");
  if (resp.status == 101) {
    co_await SwitchProtocols(req, w, out, resp);
  } else {
    co_await RelayResponse(req, w, resp);
  }
}

std::shared_ptr<RequestHandler> newReverseProxy(std::shared_ptr<BackendDialer> dialer,
                                                std::string network, std::string address) {
  // The endpoint is fixed here, so all requests through the returned handler share one transport
  // and go to the same address.
  auto transport = std::make_shared<BackendTransport>(
      std::move(dialer), BackendEndpoint{std::move(network), std::move(address)});
  return std::make_shared<BackendProxy>(std::move(transport));
}

}  // namespace ostrel
