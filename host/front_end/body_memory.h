// The memory that the bodies of the requests in flight may take: the
// large bodies (BodyUse::kLarge) all together within one total, and the
// small forms that need no credential (BodyUse::kForm) apart, within a total
// of their own and a number in flight per address group, so that forms whose
// bodies never come can take neither the API's room nor other addresses'.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace vorn::serve {

// Thread-safe.
class BodyMemory {
 public:
  BodyMemory(size_t large_total, size_t form_total, size_t forms_per_group)
      : large_total_(large_total), form_total_(form_total), forms_per_group_(forms_per_group) {}
  BodyMemory(const BodyMemory&) = delete;
  BodyMemory& operator=(const BodyMemory&) = delete;

  // What one body holds; it gives it back when it ends. Move-only; an empty
  // lease holds nothing.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept
        : memory_(std::exchange(other.memory_, nullptr)),
          size_(other.size_),
          form_(other.form_),
          group_(std::move(other.group_)) {}
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Return(); }

    explicit operator bool() const { return memory_ != nullptr; }
    void Return();

   private:
    friend class BodyMemory;
    Lease(BodyMemory* memory, size_t size, bool form, std::string group)
        : memory_(memory), size_(size), form_(form), group_(std::move(group)) {}

    BodyMemory* memory_ = nullptr;
    size_t size_ = 0;
    bool form_ = false;  // of the forms' memory
    std::string group_;  // of a form's body
  };

  // `size` of the large bodies' memory; an empty lease when that would go
  // beyond its total. The memory must outlive the lease.
  [[nodiscard]] Lease TakeLarge(size_t size);
  // `size` of the forms' memory for a body from address group `group`; an
  // empty lease beyond the forms' total or beyond their number
  // in flight from `group`.
  [[nodiscard]] Lease TakeForm(size_t size, const std::string& group);

  // How much of the large bodies' memory was given back since its peak
  // (what ended bodies may have left free in the heap); ResetPeak() starts
  // a new peak at what is held now.
  size_t FreedSincePeak() const;
  void ResetPeak();

 private:
  void Give(size_t size, bool form, const std::string& group);

  const size_t large_total_;
  const size_t form_total_;
  const size_t forms_per_group_;
  mutable std::mutex mu_;
  size_t large_ = 0;       // guarded by mu_
  size_t large_peak_ = 0;  // guarded by mu_
  size_t form_ = 0;        // guarded by mu_
  std::unordered_map<std::string, size_t> forms_of_group_;  // bodies in flight; guarded by mu_
};

}  // namespace vorn::serve
