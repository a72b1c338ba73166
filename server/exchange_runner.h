// RunExchange: the life of one request, the same over HTTP/1 and HTTP/2:
// the request set up for its handler, the handler (or the server's own
// answer in its place), the request's context cancelled, and the answer
// finished through the response core. What differs by protocol comes in
// through ExchangeSteps: HTTP/1 watches for the client going away around
// the handler and decides the connection's reuse after; HTTP/2 answers
// refused requests itself and resets a stream whose handler failed.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "http/request.h"
#include "http/request_context.h"
#include "http/request_handler.h"
#include "server/response_core.h"

namespace ostrel {

// The pieces of one exchange, owned by the connection (HTTP/1) or the
// stream (HTTP/2).
struct ExchangeParts {
  Request& request;
  RequestContext& context;
  BodyReader& body;
  ResponseCore& writer;
};

// How an exchange ended.
enum class ExchangeEnd {
  kAnswered,   // the answer went through the core; the outcome says how
  kFailed,     // the handler failed: the answer is cut off
  kTakenOver,  // the handler took the connection over
};

struct ExchangeResult {
  ExchangeEnd end = ExchangeEnd::kAnswered;
  ResponseOutcome outcome;  // the core's, when answered
};

// The steps are plain calls: only what has to wait is a coroutine, so that
// a request that waits for nothing costs no coroutine frame of them.
class ExchangeSteps {
 public:
  // Whether the server answers in place of the handler, and that answer.
  virtual bool AnswersItself() const { return false; }
  virtual asio::awaitable<void> Answer(ResponseCore& writer);
  // Just before the handler runs, and after the answer (own or handler's).
  virtual void HandlerStarts() {}
  virtual void HandlerEnded() {}
  // Whether a read of the protocol's own is still pending after
  // HandlerEnded (HTTP/1's watch), and the wait for it to complete; the
  // answer is finished only after.
  virtual bool ReadPending() const { return false; }
  virtual asio::awaitable<void> AwaitRead();

 protected:
  ~ExchangeSteps() = default;
};

// Runs one exchange whose request has been read, up to and including the
// core's Finish; what the protocol does after (reuse, a reset) is its own.
asio::awaitable<ExchangeResult> RunExchange(RequestHandler& handler, ExchangeParts parts,
                                            const std::string& peer, const TlsState* tls,
                                            ExchangeSteps& steps);

// Runs `handler` for one request. False when the handler failed: it raised
// AbortResponse (nothing is logged) or anything else (one log line with the
// peer, the failure and a trace); the answer is then cut off.
asio::awaitable<bool> ServeRequest(RequestHandler& handler, Request& request,
                                   ResponseWriter& writer, const std::string& peer);

}  // namespace ostrel
