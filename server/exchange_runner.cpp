/*
 * Carries one request from set-up to its result and turns handler exceptions into a bool.
 * RunExchange fills in the request and starts the writer, then either the steps object or
 * ServeRequest produces the answer. Both paths meet at HandlerEnded, and the writer's state and
 * that bool then pick the result.
 */
#include "server/exchange_runner.h"

#include <exception>
#include <string_view>
#include <typeinfo>

#include "base/log.h"
#include "base/task_trace.h"

namespace ostrel {

namespace {

std::string TraceOf(const std::exception& e) {
  std::string trace = "failure of type ";
  // `e` is a reference to a polymorphic type, so this names the class actually thrown, in the
  // compiler's own spelling.
  trace += typeid(e).name();
  trace += '\n';
  if (trace.size() > 65536)
    trace.resize(65536);
  return trace;
}

}  // namespace

asio::awaitable<bool> ServeRequest(RequestHandler& handler, Request& request,
                                   ResponseWriter& writer, const std::string& peer) {
  try {
    co_await handler.Serve(request, writer);
    co_return true;
  } catch (const AbortResponseError&) {
  } catch (const std::exception& e) {
    Log("http: panic serving " + peer + ": " + e.what() + "\n" + TraceOf(e));
  } catch (...) {
    Log("http: panic serving " + peer + ": unknown failure\n");
  }
  co_return false;
}

// Coroutines are defined in one place: the same coroutine inline in several
// files gives frame types that a link-time build takes for two definitions.
asio::awaitable<void> ExchangeSteps::Answer(ResponseCore&) {
  co_return;
}

asio::awaitable<void> ExchangeSteps::AwaitRead() {
  co_return;
}

// `parts` is copied into the coroutine frame but holds only references; what they refer to, and
// `handler`, `peer` and `steps`, must outlive the awaited run.
asio::awaitable<ExchangeResult> RunExchange(RequestHandler& handler, ExchangeParts parts,
                                            const std::string& peer, const TlsState* tls,
                                            ExchangeSteps& steps) {
  Request& req = parts.request;
  req.remote_addr = peer;
  req.tls = tls;
  req.context = &parts.context;
  req.body = &parts.body;
  parts.writer.Start(req.method == std::string_view("HEAD"), &parts.context);
  tasks::TaskScope exchange(tasks::TaskKind::kExchange);
  exchange.Describe(&req.method, &req.target);
  tasks::TraceSpan request_span("request", req.context, req.method, req.target);
  bool handler_ok = true;
  if (steps.AnswersItself()) {
    co_await steps.Answer(parts.writer);
  } else {
    steps.HandlerStarts();
    auto in_handler = exchange.Wait("in handler");
    handler_ok = co_await ServeRequest(handler, req, parts.writer, peer);
  }
  steps.HandlerEnded();
  if (steps.ReadPending())
    co_await steps.AwaitRead();
  parts.context.Cancel();
  ExchangeResult result;
  // Tested before `handler_ok`: a handler that takes the connection over and then throws still
  // yields kTakenOver, and Finish is not called.
  if (parts.writer.taken_over()) {
    result.end = ExchangeEnd::kTakenOver;
  } else if (!handler_ok) {
    result.end = ExchangeEnd::kFailed;
  } else {
    result.outcome = co_await parts.writer.Finish();
  }
  co_return result;
}

}  // namespace ostrel
