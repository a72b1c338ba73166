/*
 * Tracks one watch from being wanted, through its pending read, to being stopped or released, and
 * returns the step the caller must carry out. Want and Due lead to a read, and ReadDone decides
 * what follows it. A cancelled read still counts as pending until ReadDone.
 */
#include "server/http1/client_watch.h"

namespace ostrel::http1 {

using State = ClientWatch::State;
using Step = ClientWatch::Step;

Step ClientWatch::Want(bool task_starting) {
  if (state_ != State::kOff)
    return Step::kNone;
  if (task_starting) {
    // The task's first wait starts it, without a posted job.
    state_ = State::kDeferred;
    return Step::kNone;
  }
  state_ = State::kPosted;
  return Step::kPost;
}

Step ClientWatch::Due(bool busy, bool writing) {
  if (state_ != State::kPosted && state_ != State::kDeferred)
    return Step::kNone;
  if (busy && writing) {
    state_ = State::kAfterWrite;
    return Step::kNone;
  }
  // Off until the caller reports Started, because it may find no room and start no read.
  state_ = State::kOff;
  return busy ? Step::kRead : Step::kNone;
}

Step ClientWatch::WriteDone(bool busy, bool task_starting) {
  if (state_ != State::kAfterWrite)
    return Step::kNone;
  state_ = State::kOff;
  // Asking through Want again delays the read once more, so a handler that ends after its write
  // needs none.
  return busy ? Want(task_starting) : Step::kNone;
}

void ClientWatch::Forget() {
  if (state_ == State::kPosted || state_ == State::kDeferred || state_ == State::kAfterWrite)
    state_ = State::kOff;
}

Step ClientWatch::Stop() {
  switch (state_) {
    case State::kReading:
      state_ = State::kStopping;
      return Step::kCancelRead;
    case State::kPosted:
    case State::kDeferred:
    case State::kAfterWrite:
      state_ = State::kOff;
      return Step::kNone;
    // A pending release must survive a Stop, so kReleasing is left as it is.
    default:
      return Step::kNone;
  }
}

Step ClientWatch::Release() {
  switch (state_) {
    case State::kReading:
      state_ = State::kReleasing;
      return Step::kCancelRead;
    case State::kStopping:
    case State::kReleasing:
      // The read was already cancelled, so only its outcome changes: ReadDone will now release.
      state_ = State::kReleasing;
      return Step::kNone;
    default:
      state_ = State::kOff;
      return Step::kRelease;
  }
}

Step ClientWatch::ReadDone(bool ended, bool busy) {
  State was = state_;
  state_ = State::kOff;
  if (was == State::kReleasing)
    return Step::kRelease;
  if (was != State::kReading)
    return Step::kNone;  // stopped: only the bytes it read count
  if (ended)
    return Step::kClientGone;
  // Bytes arrived, so the client is still there and the watch reads on.
  return busy ? Step::kRead : Step::kNone;
}

}  // namespace ostrel::http1
