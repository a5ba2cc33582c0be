/*
 * Keeps count of bytes lent against two separate totals and allocates nothing itself: a request
 * that fits is booked and gets a Lease, one that doesn't gets an empty Lease at once, and Return()
 * books the size back through Give().
 */
#include "front_end/body_memory.h"

#include <algorithm>

namespace vorn::serve {

BodyMemory::Lease& BodyMemory::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // What this lease held goes back first; overwritten, it would stay booked.
    Return();
    memory_ = std::exchange(other.memory_, nullptr);
    size_ = other.size_;
    form_ = other.form_;
    group_ = std::move(other.group_);
  }
  return *this;
}

void BodyMemory::Lease::Return() {
  // Clearing memory_ makes a second Return() do nothing.
  if (memory_ != nullptr) std::exchange(memory_, nullptr)->Give(size_, form_, group_);
}

BodyMemory::Lease BodyMemory::TakeLarge(size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  // With 100 in total and 70 lent, 30 fits and 31 doesn't.
  if (size > large_total_ - large_) return Lease();
  large_ += size;
  large_peak_ = std::max(large_peak_, large_);
  return Lease(this, size, false, std::string());
}

BodyMemory::Lease BodyMemory::TakeForm(size_t size, const std::string& group) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = forms_of_group_.find(group);
  const size_t of_group = it != forms_of_group_.end() ? it->second : 0;
  // The group's limit counts leases, not bytes.
  if (size > form_total_ - form_ || of_group >= forms_per_group_) return Lease();
  ++forms_of_group_[group];
  form_ += size;
  return Lease(this, size, true, group);
}

void BodyMemory::Give(size_t size, bool form, const std::string& group) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!form) {
    large_ -= size;
    return;
  }
  form_ -= size;
  auto it = forms_of_group_.find(group);
  // Groups without open leases leave the map, so it doesn't grow with every name seen.
  if (it != forms_of_group_.end() && --it->second == 0) forms_of_group_.erase(it);
}

size_t BodyMemory::FreedSincePeak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return large_peak_ - large_;
}

void BodyMemory::ResetPeak() {
  std::lock_guard<std::mutex> lock(mu_);
  large_peak_ = large_;
}

}  // namespace vorn::serve
