// The body bytes a stream has queued for the connection: pieces (chunks)
// that DATA frames are cut from, and the shard's free chunks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

#include "base/thread_spares.h"

namespace ostrel {

// Body bytes a stream may have queued for the connection before the
// handler's writes wait.
inline constexpr std::size_t kStreamQueueLimit = 64 * 1024;
// Pieces of the send queue; a DATA frame never spans two.
inline constexpr std::size_t kChunkSize = 16 * 1024;
// Pieces for small answers.
inline constexpr std::size_t kSmallChunkSize = 4096;

// A piece of a stream's send queue.
struct Chunk {
  explicit Chunk(std::size_t capacity) : data(new char[capacity]), cap(capacity) {}
  std::unique_ptr<char[]> data;
  std::size_t cap;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t room() const { return cap - end; }
  std::size_t size() const { return end - begin; }
};

// Free chunks of the shard in two sizes, so that busy connections do not
// allocate for every answer while idle ones hold none. Chunks are only
// touched on their shard's thread.
class ChunkPool {
 public:
  static std::unique_ptr<Chunk> Get(std::size_t want) {
    std::unique_ptr<Chunk> c;
    if (want <= kSmallChunkSize) {
      if (!Small::Take(c))
        c = std::make_unique<Chunk>(kSmallChunkSize);
    } else if (!Large::Take(c)) {
      c = std::make_unique<Chunk>(kChunkSize);
    }
    return c;
  }
  static void Put(std::unique_ptr<Chunk> c) {
    c->begin = c->end = 0;
    if (c->cap == kSmallChunkSize) {
      Small::Give(std::move(c));
    } else {
      Large::Give(std::move(c));
    }
  }

 private:
  struct SmallTag;
  struct LargeTag;
  using Small = ThreadSpares<std::unique_ptr<Chunk>, 64, SmallTag>;
  using Large = ThreadSpares<std::unique_ptr<Chunk>, 64, LargeTag>;
};

// A stream's queued body bytes, oldest first.
struct SendQueue {
  std::deque<std::unique_ptr<Chunk>> chunks;
  std::size_t bytes = 0;

  // Copies `text` to the end of the queue.
  void Append(std::string_view text) {
    while (!text.empty()) {
      if (chunks.empty() || chunks.back()->room() == 0)
        chunks.push_back(ChunkPool::Get(text.size()));
      Chunk& c = *chunks.back();
      std::size_t n = std::min(c.room(), text.size());
      std::memcpy(c.data.get() + c.end, text.data(), n);
      c.end += n;
      bytes += n;
      text.remove_prefix(n);
    }
  }
  // A chunk with room at the end of the queue, for bytes read straight
  // into it (Commit counts them).
  Chunk& Tail() {
    if (chunks.empty() || chunks.back()->room() == 0)
      chunks.push_back(ChunkPool::Get(kChunkSize));
    return *chunks.back();
  }
  void Commit(std::size_t n) {
    chunks.back()->end += n;
    bytes += n;
  }
  void Clear() {
    chunks.clear();
    bytes = 0;
  }
};

}  // namespace ostrel
