#pragma once
// The vertices on a cut polytope's surface. Every cut reads each of them (its side of the plane), so
// they are kept packed, in blocks of 16 whose coordinates lie in three runs a vector loop streams
// through, rather than in the vertex records. A vertex leaves by the last one moving into its place,
// so a cut costs the vertices it removes and makes, not the surface's size. Readers see the vertices in
// increasing index order (the order they were made in), rebuilt when first asked after a change.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/reserved_array.hpp"

namespace corvane::halfspaces {

// 16 live vertices: entry j is vertex id[j] at (x[j], y[j], z[j]).
struct LiveBlock {
  static constexpr std::size_t kSize = 16;
  double x[kSize], y[kSize], z[kSize];
  std::int32_t id[kSize];
};

class LiveVertices {
 public:
  void clear() {
    blocks_.clear();
    count_ = 0;
    place_.clear();
    stale_ = true;
  }
  // Room for `more` vertices added, of indices below `index_bound`.
  void reserve_more(std::size_t more, std::size_t index_bound) {
    const std::size_t blocks = (count_ + more + LiveBlock::kSize - 1) / LiveBlock::kSize;
    if (blocks > blocks_.size()) blocks_.reserve_more(blocks - blocks_.size());
    if (index_bound > place_.size()) {
      place_.reserve_more(index_bound - place_.size());
      while (place_.size() < index_bound) place_.push(-1);
    }
  }
  // Vertex q (an index below reserve_more's bound) at p, in room made before.
  void add(std::int32_t q, const std::array<double, 3>& p) {
    const std::size_t k = count_++;
    if (k % LiveBlock::kSize == 0) blocks_.push(LiveBlock{});
    LiveBlock& b = blocks_[k / LiveBlock::kSize];
    const std::size_t j = k % LiveBlock::kSize;
    b.x[j] = p[0], b.y[j] = p[1], b.z[j] = p[2], b.id[j] = q;
    place_[static_cast<std::size_t>(q)] = static_cast<std::int32_t>(k);
    stale_ = true;
  }
  // Vertex q (live) leaves; the last one takes its place.
  void remove(std::int32_t q) {
    const auto k = static_cast<std::size_t>(place_[static_cast<std::size_t>(q)]);
    const std::size_t last = --count_;
    LiveBlock &to = blocks_[k / LiveBlock::kSize], &from = blocks_[last / LiveBlock::kSize];
    const std::size_t j = k % LiveBlock::kSize, i = last % LiveBlock::kSize;
    to.x[j] = from.x[i], to.y[j] = from.y[i], to.z[j] = from.z[i], to.id[j] = from.id[i];
    place_[static_cast<std::size_t>(to.id[j])] = static_cast<std::int32_t>(k);
    place_[static_cast<std::size_t>(q)] = -1;
    if (i == 0) blocks_.shrink_to(last / LiveBlock::kSize);
    stale_ = true;
  }

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Packed, in no particular order: entries k = 16 b + j, the last block filled to size() % 16.
  const LiveBlock* blocks() const { return blocks_.data(); }

  // In increasing index order.
  std::int32_t operator[](std::size_t k) const { return ordered()[k]; }
  const std::int32_t* begin() const { return ordered().begin(); }
  const std::int32_t* end() const { return ordered().end(); }

 private:
  const ReservedArray<std::int32_t>& ordered() const {
    if (stale_) {
      sorted_.clear();
      sorted_.reserve_more(count_);
      for (std::size_t q = 0; q < place_.size(); ++q)
        if (place_[q] >= 0) sorted_.push(static_cast<std::int32_t>(q));
      stale_ = false;
    }
    return sorted_;
  }

  ReservedArray<LiveBlock> blocks_;
  std::size_t count_ = 0;
  ReservedArray<std::int32_t> place_;  // per vertex index, its entry, or -1 when not live
  mutable ReservedArray<std::int32_t> sorted_;
  mutable bool stale_ = true;
};

}  // namespace corvane::halfspaces
