// The last handle of a channel frees the shared state, and the state holds
// the lock that the handle took to say goodbye. The lock must be released
// before the state is freed: otherwise the unlock writes into freed memory,
// which under a race is memory another thread already reuses.
//
// To see that write without a sanitizer, this binary's global operator
// delete can hold freed blocks back, filled with a pattern, while a test
// watches; a block whose pattern changed was written after it was freed.

#include "hosket_api/async_engine.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace ae = hosket_api::async_engine;

namespace {

// Zero, so that a lock word in a freed block still reads as a plain free lock.
constexpr unsigned char kFreedPattern = 0;

struct HeldBlock {
  unsigned char* p;
  std::size_t n;
};

// Only the watching thread holds blocks back; every other free is a free.
thread_local std::vector<HeldBlock>* held = nullptr;

void release(void* p) {
  if (!p) return;
  if (!held) {
    std::free(p);
    return;
  }
  auto* list = std::exchange(held, nullptr);  // the list's own growth frees normally
  const std::size_t n = ::malloc_usable_size(p);
  std::memset(p, kFreedPattern, n);
  list->push_back({static_cast<unsigned char*>(p), n});
  held = list;
}

// Runs `body` with frees held back and returns how many freed blocks were
// written after their free.
template <class F>
int blocks_written_after_free(F body) {
  std::vector<HeldBlock> list;
  list.reserve(64);
  held = &list;
  body();
  held = nullptr;
  int written = 0;
  for (auto& b : list) {
    for (std::size_t i = 0; i < b.n; ++i) {
      if (b.p[i] != kFreedPattern) {
        ++written;
        break;
      }
    }
    std::free(b.p);
  }
  return written;
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

TEST(ChannelReleaseTest, LastHandleFreesTheStateOnlyAfterItsLock) {
  // Each case drops the receiver first, so that a sender is the last handle.
  EXPECT_EQ(blocks_written_after_free([] {
              auto [tx, rx] = ae::channel<int>(1);
              { auto gone = std::move(rx); }
              { auto gone = std::move(tx); }
            }),
            0)
      << "bounded channel sender";
  EXPECT_EQ(blocks_written_after_free([] {
              auto [tx, rx] = ae::oneshot_channel<int>();
              { auto gone = std::move(rx); }
              { auto gone = std::move(tx); }
            }),
            0)
      << "one-shot sender";
  EXPECT_EQ(blocks_written_after_free([] {
              ae::broadcast::BroadcastSender<int> tx(1);
              { auto gone = tx.subscribe(); }
              { auto gone = std::move(tx); }
            }),
            0)
      << "broadcast sender";
}
