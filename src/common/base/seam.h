#pragma once
// A replaceable piece of behaviour (a clock, a sleep, a machine probe) with a default.
// Tests replace it through a scoped override, so no test can leak its fake into the next:
//
//   auto restore = g_sleep.Override([](auto) {});
//
// Reading takes a copy under a lock, so a seam can be swapped while other threads call it.

#include <mutex>
#include <utility>

namespace base {

template <typename T>
class Seam {
 public:
  explicit Seam(T value = T{}) : value_(std::move(value)) {}
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

  T Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }

  class [[nodiscard]] ScopedOverride {
   public:
    ScopedOverride(Seam& seam, T value) : seam_(&seam), saved_(seam.Swap(std::move(value))) {}
    ~ScopedOverride() {
      if (seam_) seam_->Swap(std::move(saved_));
    }
    ScopedOverride(ScopedOverride&& other) noexcept
        : seam_(std::exchange(other.seam_, nullptr)), saved_(std::move(other.saved_)) {}
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;
    ScopedOverride& operator=(ScopedOverride&&) = delete;

   private:
    Seam* seam_;
    T saved_;
  };

  ScopedOverride Override(T value) { return ScopedOverride(*this, std::move(value)); }

 private:
  T Swap(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

  mutable std::mutex mutex_;
  T value_;
};

}  // namespace base
