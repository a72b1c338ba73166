#include "server/http2/session_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#include "base/thread_spares.h"

namespace ostrel {
namespace {

// Each block starts with its size class, so that a free knows where the
// block goes; the payload keeps malloc's alignment.
struct alignas(std::max_align_t) BlockHeader {
  std::uint32_t size_class;
  std::size_t bytes;  // the payload's size, for realloc
};
constexpr std::size_t kHeader = sizeof(BlockHeader);

// Payload sizes of the classes. Larger blocks (the frame buffer, a large
// header block's copy) come from the allocator and go back to it.
constexpr std::size_t kClassBytes[] = {64, 128, 256, 512, 1024};
constexpr std::uint32_t kClasses = std::size(kClassBytes);
constexpr std::uint32_t kUnpooled = kClasses;
// Spare blocks per class and thread: more than a busy connection's streams
// need at once, little memory in all (about 400 KiB at most per thread).
constexpr std::size_t kSpares = 128;

// Unpooled blocks from this size on give their pages back when allocated.
constexpr std::size_t kReleaseFrom = 12 * 1024;

using Block = std::unique_ptr<std::byte[]>;
template <std::uint32_t kClass>
using Spares = ThreadSpares<Block, kSpares, std::integral_constant<std::uint32_t, kClass>>;

std::uint32_t ClassOf(std::size_t bytes) {
  for (std::uint32_t c = 0; c < kClasses; ++c) {
    if (bytes <= kClassBytes[c])
      return c;
  }
  return kUnpooled;
}

template <std::uint32_t kClass = 0>
bool TakeSpare(std::uint32_t size_class, Block& into) {
  if constexpr (kClass < kClasses) {
    if (size_class == kClass)
      return Spares<kClass>::Take(into);
    return TakeSpare<kClass + 1>(size_class, into);
  } else {
    return false;
  }
}

template <std::uint32_t kClass = 0>
void GiveSpare(std::uint32_t size_class, Block&& block) {
  if constexpr (kClass < kClasses) {
    if (size_class == kClass) {
      Spares<kClass>::Give(std::move(block));
      return;
    }
    GiveSpare<kClass + 1>(size_class, std::move(block));
  }
}

BlockHeader* HeaderOf(void* payload) {
  return reinterpret_cast<BlockHeader*>(static_cast<std::byte*>(payload) - kHeader);
}

// The pages wholly inside [p, p + n) go back to the system; they read as
// zeros when next touched.
void ReleasePages(std::byte* p, std::size_t n) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<std::uintptr_t>(p);
  std::uintptr_t first = (begin + page - 1) & ~(page - 1);
  std::uintptr_t last = (begin + n) & ~(page - 1);
  if (last > first)
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

void* Allocate(std::size_t bytes, void*) {
  std::uint32_t size_class = ClassOf(bytes);
  Block block;
  if (size_class == kUnpooled || !TakeSpare(size_class, block)) {
    std::size_t payload = size_class == kUnpooled ? bytes : kClassBytes[size_class];
    block.reset(new (std::nothrow) std::byte[kHeader + payload]);
    if (!block)
      return nullptr;
  }
  new (block.get()) BlockHeader{size_class, bytes};
  std::byte* payload = block.release() + kHeader;
  // The frame buffer every session keeps for its whole life is this large;
  // frames touch its first bytes only, unless they are large themselves.
  // Memory the allocator had used before would stay resident all the same:
  // an idle connection holds only the pages its frames touched.
  if (bytes >= kReleaseFrom)
    ReleasePages(payload, bytes);
  return payload;
}

void Free(void* payload, void*) {
  if (payload == nullptr)
    return;
  BlockHeader* header = HeaderOf(payload);
  std::uint32_t size_class = header->size_class;
  Block block(reinterpret_cast<std::byte*>(header));
  if (size_class != kUnpooled)
    GiveSpare(size_class, std::move(block));
  // A block not kept is freed here.
}

void* AllocateZeroed(std::size_t count, std::size_t size, void* user) {
  if (size != 0 && count > SIZE_MAX / size)
    return nullptr;
  void* p = Allocate(count * size, user);
  if (p != nullptr)
    std::memset(p, 0, count * size);
  return p;
}

void* Reallocate(void* payload, std::size_t bytes, void* user) {
  if (payload == nullptr)
    return Allocate(bytes, user);
  if (bytes == 0) {
    Free(payload, user);
    return nullptr;
  }
  BlockHeader* header = HeaderOf(payload);
  if (header->size_class != kUnpooled && bytes <= kClassBytes[header->size_class]) {
    header->bytes = bytes;
    return payload;
  }
  void* moved = Allocate(bytes, user);
  if (moved == nullptr)
    return nullptr;
  std::memcpy(moved, payload, std::min(bytes, header->bytes));
  Free(payload, user);
  return moved;
}

nghttp2_mem memory = {nullptr, &Allocate, &Free, &AllocateZeroed, &Reallocate};

}  // namespace

nghttp2_mem* Http2SessionMemory() {
  return &memory;
}

}  // namespace ostrel
