// RequestContext: the per-request cancellation signal. It fires when the
// client's connection fails or goes away while the handler runs, and always
// when the handler returns. All users run on the connection's executor.
#pragma once

#include <string>

namespace ostrel {

class RequestContext {
 public:
  // A function run once when the context fires, registered without a
  // coroutine or a timer. Detaches itself when destroyed first.
  class Hook {
   public:
    Hook() = default;
    Hook(const Hook&) = delete;
    Hook& operator=(const Hook&) = delete;
    ~Hook() { Detach(); }
    void Detach();

   private:
    friend class RequestContext;
    RequestContext* context_ = nullptr;
    Hook* prev_ = nullptr;
    Hook* next_ = nullptr;
    void (*fn_)(void*) = nullptr;
    void* arg_ = nullptr;
  };

  RequestContext() = default;
  ~RequestContext();
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;

  bool cancelled() const { return cancelled_; }
  // The cancellation's text, "context canceled".
  static const std::string& CanceledText();

  // Fires the signal: every registered hook runs. Later calls do nothing.
  void Cancel();
  // Runs `fn(arg)` when the context fires: at once when it already has.
  // The hook must stay alive until it has run or is detached.
  void OnCancel(Hook& hook, void (*fn)(void*), void* arg);
  // Makes the context usable for the next request on the connection.
  void Reset();

 private:
  bool cancelled_ = false;
  Hook* hooks_ = nullptr;
};

}  // namespace ostrel
