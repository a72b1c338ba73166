#include "server/buffer_pool.h"

#include <vector>

namespace ostrel {
namespace {

// Blocks kept for reuse per thread; beyond this they go back to malloc.
constexpr std::size_t kMaxCached = 256;

struct FreeList {
  std::vector<char*> blocks;
  ~FreeList() {
    for (char* b : blocks)
      delete[] b;
  }
};
thread_local FreeList free_list;

}  // namespace

char* BufferPool::Acquire() {
  if (!free_list.blocks.empty()) {
    char* b = free_list.blocks.back();
    free_list.blocks.pop_back();
    return b;
  }
  return new char[kIoBufferSize];
}

void BufferPool::Release(char* block) {
  if (block == nullptr)
    return;
  if (free_list.blocks.size() < kMaxCached) {
    free_list.blocks.push_back(block);
  } else {
    delete[] block;
  }
}

}  // namespace ostrel
