// The client-gone watch's state machine, one sequence of events per case.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "server/http1/client_watch.h"

namespace ostrel::http1 {
namespace {

using State = ClientWatch::State;
using Step = ClientWatch::Step;

// One call on the watch, the step it must return to its caller, and the state it must leave
// behind. The two are checked separately because a request to read returns kRead while the state
// is still kOff.
struct Event {
  const char* what;
  std::function<Step(ClientWatch&)> act;
  Step want_step;
  State want_state;
};

// Adapts a call whose result is not used to the signature the table needs. The caller reports here
// that the read it was told to start is under way, which moves the watch to kReading.
Step Started(ClientWatch& w) {
  w.Started();
  return Step::kNone;
}
// Same adaptation for dropping a watch that was deferred, so that the next request can want one of
// its own.
Step Forget(ClientWatch& w) {
  w.Forget();
  return Step::kNone;
}

// The watch performs no I/O here: it answers an event with a step for its caller to carry out. The
// usual path is Want, Due, Started, ReadDone, with a write in progress at Due postponing the watch
// until WriteDone posts it again.
TEST(ClientWatch, StepsByCase) {
  struct Case {
    const char* name;
    // Order matters, since an event starts from the state the previous one left.
    std::vector<Event> events;
  };
  // Stopping or releasing during a read takes two events: the first returns kCancelRead, and the
  // matter ends when ReadDone arrives. End of stream therefore means kClientGone while reading but
  // kNone after Stop, and kRelease is held back until the pending read has completed. With no read
  // pending, Release returns kRelease at once.
  const Case cases[] = {
      {"a handler that waits gets a watch one turn later, and the client leaves",
       {{"want", [](ClientWatch& w) { return w.Want(false); }, Step::kPost, State::kPosted},
        {"due", [](ClientWatch& w) { return w.Due(true, false); }, Step::kRead, State::kOff},
        {"read started", Started, Step::kNone, State::kReading},
        {"end of stream", [](ClientWatch& w) { return w.ReadDone(true, true); }, Step::kClientGone,
         State::kOff}}},
      {"bytes of the next request: the watch reads on",
       {{"want", [](ClientWatch& w) { return w.Want(false); }, Step::kPost, State::kPosted},
        {"due", [](ClientWatch& w) { return w.Due(true, false); }, Step::kRead, State::kOff},
        {"read started", Started, Step::kNone, State::kReading},
        {"bytes", [](ClientWatch& w) { return w.ReadDone(false, true); }, Step::kRead,
         State::kOff}}},
      {"a handler that answers at once needs none",
       {{"want", [](ClientWatch& w) { return w.Want(false); }, Step::kPost, State::kPosted},
        {"due, handler done", [](ClientWatch& w) { return w.Due(false, false); }, Step::kNone,
         State::kOff}}},
      {"wanted before the task waited: due at its first wait",
       {{"want", [](ClientWatch& w) { return w.Want(true); }, Step::kNone, State::kDeferred},
        {"due", [](ClientWatch& w) { return w.Due(true, false); }, Step::kRead, State::kOff}}},
      {"a new request drops a watch never started",
       {{"want", [](ClientWatch& w) { return w.Want(true); }, Step::kNone, State::kDeferred},
        {"next request", Forget, Step::kNone, State::kOff},
        {"its own want", [](ClientWatch& w) { return w.Want(false); }, Step::kPost,
         State::kPosted}}},
      {"due during a write: wanted again after it",
       {{"want", [](ClientWatch& w) { return w.Want(false); }, Step::kPost, State::kPosted},
        {"due, writing", [](ClientWatch& w) { return w.Due(true, true); }, Step::kNone,
         State::kAfterWrite},
        {"write done", [](ClientWatch& w) { return w.WriteDone(true, false); }, Step::kPost,
         State::kPosted}}},
      {"stopped and joined: its late completion is only bytes",
       {{"want", [](ClientWatch& w) { return w.Want(false); }, Step::kPost, State::kPosted},
        {"due", [](ClientWatch& w) { return w.Due(true, false); }, Step::kRead, State::kOff},
        {"read started", Started, Step::kNone, State::kReading},
        {"stop", [](ClientWatch& w) { return w.Stop(); }, Step::kCancelRead, State::kStopping},
        {"cancelled read", [](ClientWatch& w) { return w.ReadDone(true, false); }, Step::kNone,
         State::kOff}}},
      {"released while reading: released when the read completes",
       {{"want", [](ClientWatch& w) { return w.Want(false); }, Step::kPost, State::kPosted},
        {"due", [](ClientWatch& w) { return w.Due(true, false); }, Step::kRead, State::kOff},
        {"read started", Started, Step::kNone, State::kReading},
        {"release", [](ClientWatch& w) { return w.Release(); }, Step::kCancelRead,
         State::kReleasing},
        {"read done", [](ClientWatch& w) { return w.ReadDone(false, false); }, Step::kRelease,
         State::kOff}}},
      {"released with no read: at once",
       {{"release", [](ClientWatch& w) { return w.Release(); }, Step::kRelease, State::kOff}}},
      {"wanted twice: one watch",
       {{"want", [](ClientWatch& w) { return w.Want(false); }, Step::kPost, State::kPosted},
        {"want again", [](ClientWatch& w) { return w.Want(false); }, Step::kNone, State::kPosted}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh watch for each case, so no state leaks from one sequence into the next.
    ClientWatch watch;
    for (const Event& e : c.events) {
      SCOPED_TRACE(e.what);
      // The call has to come before the state check, as it makes the transition. A mismatch does
      // not end the sequence, so later failures in the same case may just follow from the first;
      // the two traces name the case and the event.
      EXPECT_EQ(e.act(watch), e.want_step);
      EXPECT_EQ(watch.state(), e.want_state);
    }
  }
}

}  // namespace
}  // namespace ostrel::http1
