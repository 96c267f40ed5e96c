#pragma once
// ReservedArray<T>: a growable array of plain records that grows only when room is reserved ahead
// (`reserve_more`, once per step), so a hot loop writes its elements at their places with no growth
// code between. With std::vector the loop's push_back carries that code, and in the portable build the
// wider instruction-set copies of a kernel call the baseline's out-of-line copy of it (an inline
// function every copy emits keeps one body) for every element.
//
// Nothing checks an index or the reserved room in the timed builds; the sanitized build
// (CORVANE_SANITIZED) checks every access and append and stops the process at the first one out of
// bounds, where a write past the room would otherwise land in the allocator's memory unreported.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace corvane {

#if defined(CORVANE_SANITIZED)
inline constexpr bool kCheckedReservedArrays = true;
#else
inline constexpr bool kCheckedReservedArrays = false;
#endif

// Stops the process where `at` is not below `bound`, in the sanitized build; nothing elsewhere.
inline void check_reserved(std::size_t at, std::size_t bound) {
  if constexpr (kCheckedReservedArrays) {
    if (at >= bound) [[unlikely]] {
      std::fprintf(stderr, "ReservedArray: index %zu past its bound %zu\n", at, bound);
      std::abort();
    }
  }
}

template <class T>
class ReservedArray {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  ReservedArray() = default;
  ReservedArray(ReservedArray&& other) noexcept
      : data_(std::move(other.data_)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  ReservedArray& operator=(ReservedArray&& other) noexcept {
    ReservedArray(std::move(other)).swap(*this);
    return *this;
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  T& operator[](std::size_t k) {
    check_reserved(k, size_);
    return data_[k];
  }
  const T& operator[](std::size_t k) const {
    check_reserved(k, size_);
    return data_[k];
  }
  T* begin() { return data_.get(); }
  T* end() { return data_.get() + size_; }
  const T* begin() const { return data_.get(); }
  const T* end() const { return data_.get() + size_; }

  void clear() { size_ = 0; }
  // Room for `more` elements past the size.
  void reserve_more(std::size_t more) {
    if (more > capacity_ - size_) grow(size_ + more);
  }
  // Appends x, in room made before.
  void push(const T& x) {
    check_reserved(size_, capacity_);
    data_[size_++] = x;
  }
  // Appends an element, in room made before, for the caller to fill in place (a record built aside
  // and copied in reads back its fields' separate writes as one: a stall on every record).
  T& append() {
    check_reserved(size_, capacity_);
    return data_[size_++];
  }
  // n copies of x.
  void assign(std::size_t n, const T& x) {
    size_ = 0;
    reserve_more(n);
    std::fill_n(data_.get(), n, x);
    size_ = n;
  }
  // Keeps the first n (n <= size).
  void shrink_to(std::size_t n) {
    check_reserved(n, size_ + 1);
    size_ = n;
  }
  void swap(ReservedArray& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  // Raw storage: the records are plain (implicit-lifetime) types, created by the writes into it.
  struct Release {
    void operator()(T* p) const { ::operator delete(static_cast<void*>(p)); }
  };

  [[gnu::noinline]] void grow(std::size_t need) {
    // (first about a kilobyte: a block the allocator keeps at hand per thread)
    const std::size_t capacity = std::max({need, 2 * capacity_, std::max<std::size_t>(2, 1024 / sizeof(T))});
    std::unique_ptr<T[], Release> data(static_cast<T*>(::operator new(capacity * sizeof(T))));
    if (size_ != 0) std::memcpy(static_cast<void*>(data.get()), data_.get(), size_ * sizeof(T));
    data_ = std::move(data);
    capacity_ = capacity;
  }

  std::unique_ptr<T[], Release> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

}  // namespace corvane
