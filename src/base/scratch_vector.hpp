#pragma once
// ScratchVector<T>: a std::vector whose resize leaves new elements of a trivial type unset, for
// scratch that every use writes before it reads. A kernel's buffer made a range of work at a time is
// otherwise zeroed first, one more pass over it (a third of the traffic of a buffer written once and
// read once).

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane {

template <class T>
struct UninitializedAllocator : std::allocator<T> {
  static_assert(std::is_trivially_default_constructible_v<T>);
  using value_type = T;
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  // a value-initialising resize: nothing written
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using ScratchVector = std::vector<T, UninitializedAllocator<T>>;

}  // namespace corvane
