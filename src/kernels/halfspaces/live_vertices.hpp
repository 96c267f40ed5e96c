#pragma once
// The vertices on a cut polytope's surface. Every cut reads each of them (its side of the plane), so
// they are kept packed: their indices and, beside them, their coordinates in three arrays a vector loop
// streams through, rather than in the vertex records. A vertex leaves by the last one moving into its
// place, so a cut costs the vertices it removes and makes, not the surface's size. Readers see the
// vertices in increasing index order (the order they were made in), rebuilt when first asked after a
// change from a bit per vertex index, a word of 64 indices at a time.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "kernels/halfspaces/store.hpp"

namespace corvane::halfspaces {

class LiveVertices {
 public:
  void clear() {
    ids_.clear();
    x_.clear();
    y_.clear();
    z_.clear();
    place_.clear();
    bits_.clear();
    stale_ = true;
  }
  // Room for `more` vertices added, of indices below `index_bound`.
  void reserve_more(std::size_t more, std::size_t index_bound) {
    ids_.reserve_more(more);
    x_.reserve_more(more);
    y_.reserve_more(more);
    z_.reserve_more(more);
    if (index_bound > place_.size()) {
      place_.reserve_more(index_bound - place_.size());
      while (place_.size() < index_bound) place_.push(-1);
      const std::size_t words = (index_bound + 63) / 64;
      bits_.reserve_more(words - std::min(words, bits_.size()));
      while (bits_.size() < words) bits_.push(0);
    }
  }
  // Vertex q (an index below reserve_more's bound) at p, in room made before.
  void add(std::int32_t q, const std::array<double, 3>& p) {
    place_[static_cast<std::size_t>(q)] = static_cast<std::int32_t>(ids_.size());
    bits_[static_cast<std::size_t>(q) / 64] |= std::uint64_t{1} << (q % 64);
    ids_.push(q);
    x_.push(p[0]);
    y_.push(p[1]);
    z_.push(p[2]);
    stale_ = true;
  }
  // Vertex q (live) leaves; the last one takes its place.
  void remove(std::int32_t q) {
    const auto k = static_cast<std::size_t>(place_[static_cast<std::size_t>(q)]);
    const std::size_t last = ids_.size() - 1;
    const std::int32_t moved = ids_[last];
    ids_[k] = moved;
    x_[k] = x_[last];
    y_[k] = y_[last];
    z_[k] = z_[last];
    place_[static_cast<std::size_t>(moved)] = static_cast<std::int32_t>(k);
    place_[static_cast<std::size_t>(q)] = -1;
    bits_[static_cast<std::size_t>(q) / 64] &= ~(std::uint64_t{1} << (q % 64));
    ids_.shrink_to(last);
    x_.shrink_to(last);
    y_.shrink_to(last);
    z_.shrink_to(last);
    stale_ = true;
  }

  std::size_t size() const { return ids_.size(); }
  bool empty() const { return ids_.empty(); }
  // Packed, in no particular order: entry k is vertex ids()[k] at (xs()[k], ys()[k], zs()[k]).
  const std::int32_t* ids() const { return ids_.data(); }
  const double* xs() const { return x_.data(); }
  const double* ys() const { return y_.data(); }
  const double* zs() const { return z_.data(); }

  // In increasing index order.
  std::int32_t operator[](std::size_t k) const { return ordered()[k]; }
  const std::int32_t* begin() const { return ordered().begin(); }
  const std::int32_t* end() const { return ordered().end(); }

 private:
  const Store<std::int32_t>& ordered() const {
    if (stale_) {
      sorted_.clear();
      sorted_.reserve_more(ids_.size());
      for (std::size_t w = 0; w < bits_.size(); ++w)
        for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1)
          sorted_.push(static_cast<std::int32_t>(64 * w + static_cast<std::size_t>(std::countr_zero(word))));
      stale_ = false;
    }
    return sorted_;
  }

  Store<std::int32_t> ids_;
  Store<double> x_, y_, z_;
  Store<std::int32_t> place_;  // per vertex index, its entry, or -1 when not live
  Store<std::uint64_t> bits_;  // bit q % 64 of word q / 64: vertex q is live
  mutable Store<std::int32_t> sorted_;
  mutable bool stale_ = true;
};

}  // namespace corvane::halfspaces
