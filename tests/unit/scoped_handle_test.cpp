// The handle owners close exactly once and the seam override restores what it replaced.
#include "base/scoped_handle.h"
#include "base/seam.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

namespace {

bool HandleIsOpen(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != 0;
}

// Owners close on scope exit, on reset and not after release; moves hand over ownership.
TEST(ScopedHandle, ClosesOnceAndMovesOwnership) {
  HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(raw, nullptr);
  {
    base::ScopedHandle a(raw);
    base::ScopedHandle b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_TRUE(b.valid());
    EXPECT_TRUE(HandleIsOpen(raw));
  }
  EXPECT_FALSE(HandleIsOpen(raw));

  HANDLE kept = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    base::ScopedHandle c(kept);
    EXPECT_EQ(c.release(), kept);
  }
  EXPECT_TRUE(HandleIsOpen(kept));
  base::ScopedHandle d(kept);
  d.reset();
  EXPECT_FALSE(HandleIsOpen(kept));

  // Both "none" values of the Windows calls count as empty.
  EXPECT_FALSE(base::ScopedHandle(INVALID_HANDLE_VALUE).valid());
  EXPECT_FALSE(base::ScopedHandle().valid());
}

struct CountingTraits {
  static inline int closed = 0;
  static int Invalid() noexcept { return -1; }
  static bool IsValid(int v) noexcept { return v >= 0; }
  static void Close(int) noexcept { ++closed; }
};

// put() hands a slot to an out-parameter call and closes what was held before; empty values
// are never closed.
TEST(ScopedHandle, PutClosesWhatWasHeld) {
  CountingTraits::closed = 0;
  {
    base::ScopedResource<int, CountingTraits> r(5);
    *r.put() = 6;
    EXPECT_EQ(CountingTraits::closed, 1);
    EXPECT_EQ(r.get(), 6);
    *r.put() = -1;
    EXPECT_EQ(CountingTraits::closed, 2);
  }
  EXPECT_EQ(CountingTraits::closed, 2);

  base::ScopedRegKey key;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_READ, key.put()), ERROR_SUCCESS);
  EXPECT_TRUE(key.valid());
}

base::Seam<std::function<int()>> g_answer([] { return 1; });

// Overrides nest and each restores exactly what it replaced, in reverse order.
TEST(Seam, OverridesNestAndRestore) {
  EXPECT_EQ(g_answer.Get()(), 1);
  {
    auto outer = g_answer.Override([] { return 2; });
    EXPECT_EQ(g_answer.Get()(), 2);
    {
      auto inner = g_answer.Override([] { return 3; });
      EXPECT_EQ(g_answer.Get()(), 3);
    }
    EXPECT_EQ(g_answer.Get()(), 2);
  }
  EXPECT_EQ(g_answer.Get()(), 1);
}

// Readers on other threads always see a whole value, never a torn swap.
TEST(Seam, ReadersSeeWholeValuesWhileOverridden) {
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      int v = g_answer.Get()();
      if (v != 1 && v != 4) ++bad;
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto o = g_answer.Override([] { return 4; });
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
