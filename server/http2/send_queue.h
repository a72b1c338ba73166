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

// A stream's queued body bytes, oldest first: bytes copied into chunks of
// the queue's own, or bytes borrowed from where they are (the stream's
// response buffer once its handler is done), which come first.
class SendQueue {
 public:
  std::size_t bytes() const { return bytes_; }
  bool empty() const { return bytes_ == 0; }

  // Copies `text` to the end of the queue.
  void Append(std::string_view text) {
    while (!text.empty()) {
      if (chunks_.empty() || chunks_.back()->room() == 0)
        chunks_.push_back(ChunkPool::Get(text.size()));
      Chunk& c = *chunks_.back();
      std::size_t n = std::min(c.room(), text.size());
      std::memcpy(c.data.get() + c.end, text.data(), n);
      c.end += n;
      bytes_ += n;
      text.remove_prefix(n);
    }
  }
  // Queues `text` without a copy: the bytes must stay as they are until
  // the queue has handed them out and the writes that took them are done.
  // Only into an empty queue.
  void Borrow(std::string_view text) {
    borrowed_ = text;
    bytes_ += text.size();
  }
  // A chunk with room at the end of the queue, for bytes read straight
  // into it (Commit counts them).
  Chunk& Tail() {
    if (chunks_.empty() || chunks_.back()->room() == 0)
      chunks_.push_back(ChunkPool::Get(kChunkSize));
    return *chunks_.back();
  }
  void Commit(std::size_t n) {
    chunks_.back()->end += n;
    bytes_ += n;
  }

  // The oldest bytes that lie together (empty when the queue is).
  std::string_view Front() const {
    if (!borrowed_.empty())
      return borrowed_;
    if (chunks_.empty())
      return {};
    const Chunk& c = *chunks_.front();
    return std::string_view(c.data.get() + c.begin, c.size());
  }
  // Drops the first `n` bytes of Front(); a chunk emptied goes to
  // retire(std::unique_ptr<Chunk>).
  template <class Retire>
  void Drop(std::size_t n, Retire retire) {
    bytes_ -= n;
    if (!borrowed_.empty()) {
      borrowed_.remove_prefix(n);
      return;
    }
    Chunk& c = *chunks_.front();
    c.begin += n;
    if (c.size() == 0) {
      retire(std::move(chunks_.front()));
      chunks_.pop_front();
    }
  }
  // Empties the queue, handing every chunk to retire(std::unique_ptr<Chunk>).
  template <class Retire>
  void Clear(Retire retire) {
    for (std::unique_ptr<Chunk>& c : chunks_)
      retire(std::move(c));
    chunks_.clear();
    borrowed_ = {};
    bytes_ = 0;
  }

 private:
  std::string_view borrowed_;
  std::deque<std::unique_ptr<Chunk>> chunks_;
  std::size_t bytes_ = 0;
};

}  // namespace ostrel
