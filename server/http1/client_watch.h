// ClientWatch: the watch for a client going away while its handler runs,
// as a state machine without I/O. The watch is a read of whatever the
// client sends next into the read buffer (bytes of its next request are
// kept there); an end of the stream or a failure cancels the request's
// context. This class decides each step; the connection does what a step
// names (posts a job, starts or cancels the read, releases its exchange).
//
// The watch begins one turn of the event loop after it is wanted: a handler
// that answers without waiting is done by then and needs none, which spares
// most requests a system call. It is stopped and joined (its read has
// completed) before anything else reads or the read buffer is released.
#pragma once

namespace ostrel::http1 {

class ClientWatch {
 public:
  enum class State : unsigned char {
    kOff,         // no watch
    kPosted,      // wanted: starts when the job posted for it runs
    kDeferred,    // wanted before the connection's task first waited: starts then
    kAfterWrite,  // was due while a write was in flight: wanted again after it
    kReading,     // its read is pending
    kStopping,    // its read was cancelled and has not completed yet
    kReleasing,   // stopping; the exchange is released when the read completes
  };
  // What the connection does next.
  enum class Step {
    kNone,
    kPost,        // post a job that calls Due one turn later
    kRead,        // start the read (then Started), if the read buffer has room
    kCancelRead,  // cancel the pending read
    kRelease,     // release the exchange now
    kClientGone,  // the client has gone: cancel the request's context
  };

  State state() const { return state_; }
  // A read is pending (it points into the read buffer).
  bool reading() const {
    return state_ == State::kReading || state_ == State::kStopping || state_ == State::kReleasing;
  }

  // The handler runs and has read its body (or has none). `task_starting`:
  // the connection's task runs inside the event that woke it and has not
  // waited yet.
  Step Want(bool task_starting);
  // The posted job runs, or the task first waits. `busy`: the same
  // request's handler still runs and the connection was not taken over;
  // `writing`: a write is in flight (it notices a vanished client itself).
  Step Due(bool busy, bool writing);
  // The write in flight completed.
  Step WriteDone(bool busy, bool task_starting);
  // The read was started.
  void Started() { state_ = State::kReading; }
  // A new request begins or the task ended: a watch wanted and not yet
  // reading is dropped.
  void Forget();
  // Stops the watch (kCancelRead when its read is pending).
  Step Stop();
  // The exchange is to be released: at once (kRelease), or when the read
  // completes.
  Step Release();
  // The pending read completed; `ended`: at the end of the stream or with
  // a failure. `busy` as for Due.
  Step ReadDone(bool ended, bool busy);

 private:
  State state_ = State::kOff;
};

}  // namespace ostrel::http1
