// ThreadSpares: objects that one user of a thread drops and the next one
// picks up (buffers, field arrays, HTTP/1 exchanges, HTTP/2 streams and send
// chunks), so that what is made and dropped for every request costs no
// allocation once the thread has served a few. It is the code's one pool: a
// shard runs on one thread, so a per-thread pool is the shard's.
//
// A spare must hold nothing bound to an event loop (a timer, a socket, an
// executor): a thread may run one loop after another, and the next taker
// would find the resource of a loop that is gone. Waits use Event
// (net/event.h), which keeps no executor.
//
// Whatever is given back must no longer be referenced, by its giver or by a
// read or write still in flight: the next taker on the thread writes into
// it. The address sanitizer does not see such a late use, since the memory
// is never freed, so a giver gives back only where it would have freed.
#pragma once

#include <cstddef>
#include <utility>

namespace ostrel {

// Up to `kMax` spare `T`s per thread. `Tag` tells apart spares of the same
// type that are not interchangeable (buffers of different sizes).
template <class T, std::size_t kMax, class Tag = void>
class ThreadSpares {
 public:
  // Moves a spare into `into`; false when there is none.
  static bool Take(T& into) {
    Store* store = Get();
    if (store == nullptr || store->count == 0)
      return false;
    into = std::move(store->items[--store->count]);
    return true;
  }

  // Keeps `item` for a later Take; when `kMax` are kept already, or the
  // thread is exiting, `item` is left to its owner to free.
  static void Give(T&& item) {
    Store* store = Get();
    if (store != nullptr && store->count < kMax)
      store->items[store->count++] = std::move(item);
  }

 private:
  struct Store {
    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store() { gone = true; }

    T items[kMax];
    std::size_t count = 0;
  };

  // The thread's store, or null once it has been destroyed at the thread's
  // exit (objects destroyed after it free their storage themselves).
  static Store* Get() {
    if (gone)
      return nullptr;
    static thread_local Store store;
    return &store;
  }

  // A plain flag: it outlives every destructor of the thread.
  static inline thread_local bool gone = false;
};

// Frees a thread's scratch container (a string or vector filled and used
// without a suspension in between) once an unusually large message has
// grown it beyond `kept` elements: kept for the life of the thread, that
// memory would never go back to the system.
template <class Container>
void ReleaseGrownScratch(Container& scratch, std::size_t kept) {
  if (scratch.capacity() > kept)
    Container().swap(scratch);
}

}  // namespace ostrel
