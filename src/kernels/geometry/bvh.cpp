/*
 * Builds the hierarchy by recursive median splits and answers nearest-item queries on its
 * flattened form. Builder permutes an index array in place, so that each node covers one
 * contiguous run of order positions, and bvh_flatten then spreads the nodes over parallel arrays.
 * The nearest template walks those arrays with a fixed-size stack; the exported queries are its
 * instantiations for points or segments, in item or leaf order. A query must be given the same
 * items the hierarchy was built from, in the arrangement its function expects.
 */
#include "kernels/geometry/bvh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace corvane::geometry {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Starts inverted, so the first number on an axis becomes both bounds. An axis that receives no
// number stays at +inf and -inf.
struct Box {
  double min_x = kInf, min_y = kInf, max_x = -kInf, max_y = -kInf;

  // NaN fails both comparisons, so NaN coordinates never widen a box.
  void add_x(double v) {
    if (v < min_x) min_x = v;
    // Not an else branch: a first value of 5 has to set both the minimum and the maximum.
    if (v > max_x) max_x = v;
  }
  void add_y(double v) {
    if (v < min_y) min_y = v;
    if (v > max_y) max_y = v;
  }
};

void add_item(Box& box, const Point2& p) {
  box.add_x(p.x);
  box.add_y(p.y);
}

void add_item(Box& box, const Segment2& s) {
  box.add_x(s.ax);
  box.add_x(s.bx);
  box.add_y(s.ay);
  box.add_y(s.by);
}

// Per-coordinate (hi + lo) * 0.5 of the item's own box; NaN when the coordinate is NaN throughout.
template <class Item>
std::array<double, 2> centroid(const Item& item) {
  Box box;
  add_item(box, item);
  // An axis without numbers gives -inf + inf, which is NaN.
  return {(box.max_x + box.min_x) * 0.5, (box.max_y + box.min_y) * 0.5};
}

// Orders centroid coordinates with NaN above every number. A plain less-than is not a strict weak
// order once NaN appears, and selection with such a comparator may run past its range.
bool centroid_less(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a < b;
}

// Nodes are appended without clearing, so run expects an output that holds none yet.
template <class Item>
class Builder {
 public:
  Builder(std::span<const Item> items, Bvh& out) : items_(items), out_(out) {}

  void run() {
    const std::size_t n = items_.size();
    out_.order.resize(n);
    for (std::size_t i = 0; i < n; ++i) out_.order[i] = i;
    // A split happens only above 8 items, so its halves hold at least 4 each; the node count stays
    // below 2n and the vector need not grow.
    out_.nodes.reserve(n == 0 ? 2 : 2 * n);
    if (n == 0) {
      // The search always reads node 0, so an empty set still needs a root; its zero count makes
      // the query report nothing found.
      out_.nodes.push_back(BvhNode{BvhNode::kLeaf, 0, 0, kInf, kInf, -kInf, -kInf});
      return;
    }
    centroids_.resize(n);
    for (std::size_t i = 0; i < n; ++i) centroids_[i] = centroid(items_[i]);
    build(0, n);
  }

 private:
  // Builds the subtree over order positions [s, e) and returns its node index.
  std::size_t build(std::size_t s, std::size_t e) {
    Box box;
    for (std::size_t p = s; p < e; ++p) add_item(box, items_[out_.order[p]]);
    const std::size_t c = e - s;
    if (c <= kBvhLeafSize) {
      out_.nodes.push_back(
          BvhNode{BvhNode::kLeaf, s, c, box.min_x, box.min_y, box.max_x, box.max_y});
      return out_.nodes.size() - 1;
    }
    // Splits the wider axis, x on a tie. An axis holding only NaN has width -inf and loses to one
    // with numbers.
    const int axis = (box.max_x - box.min_x) >= (box.max_y - box.min_y) ? 0 : 1;
    const std::size_t h = c / 2;
    auto* order = out_.order.data();
    // Splitting by count rather than by position keeps the depth logarithmic even when all
    // centroids coincide: 17 items become 8 and 9, and the 9 become 4 and 5. The halves are
    // partitioned, not sorted.
    std::nth_element(order + s, order + s + h, order + e, [&](std::uint64_t a, std::uint64_t b) {
      return centroid_less(centroids_[a][axis], centroids_[b][axis]);
    });
    // The slot is taken before the children are built, which puts the parent first in pre-order.
    // It is filled by index afterwards, when both child indices are known.
    const std::size_t self = out_.nodes.size();
    out_.nodes.emplace_back();
    const std::size_t left = build(s, s + h);
    const std::size_t right = build(s + h, e);
    out_.nodes[self] =
        BvhNode{BvhNode::kInternal, left, right, box.min_x, box.min_y, box.max_x, box.max_y};
    return self;
  }

  std::span<const Item> items_;
  Bvh& out_;
  std::vector<std::array<double, 2>> centroids_;
};

// Depth-first walk, nearer child first, pruning boxes farther than the best item so far. A box at
// exactly the best distance is still visited so that a smaller index at an equal distance is found.
// `items` in item order, or (kLeafOrder) rearranged so that order position p holds item order[p].
template <class Item, bool kLeafOrder>
NearestHit nearest(std::span<const Item> items, const FlatBvh& bvh, double qx, double qy) {
  double best = kInf;
  std::uint64_t best_index = std::numeric_limits<std::uint64_t>::max();
  bool found = false;
  std::uint64_t stack[kBvhStackSize];
  std::size_t depth = 0;
  stack[depth++] = 0;
  while (depth > 0) {
    // Taking one node and pushing two needs a free slot beforehand: from 128 entries the depth
    // would go to 127 and then 129. Leaves push nothing, so only an internal node gives up,
    // reporting no hit.
    const bool was_full = depth == kBvhStackSize;
    const std::uint64_t node = stack[--depth];
    // A NaN query coordinate adds no gap to the box distance, so nothing is pruned; the item
    // distances are then NaN and no item is accepted.
    if (bvh_box_dist2(bvh, node, qx, qy) > best) continue;
    const std::int64_t second = bvh.second[node];
    if (second < 0) {
      const std::uint64_t count = ~static_cast<std::uint64_t>(second);
      const std::uint64_t first = bvh.first[node];
      for (std::uint64_t p = first; p < first + count; ++p) {
        const std::uint64_t index = bvh.order[p];
        // Only the place the item is read from depends on the layout; the index reported is the
        // original one in both.
        const Item& item = items[kLeafOrder ? p : index];
        double d;
        if constexpr (std::is_same_v<Item, Point2>) {
          d = point_dist2(item, qx, qy);
        } else {
          d = segment_dist2(item, qx, qy);
        }
        // Since best starts at infinity and best_index at the maximum, an item at infinite
        // distance can still be found through the tie test. NaN fails both tests.
        if (d < best || (d == best && index < best_index)) {
          best = d;
          best_index = index;
          found = true;
        }
      }
      continue;
    }
    if (was_full) return NearestHit{};
    const std::uint64_t left = bvh.first[node];
    const std::uint64_t right = static_cast<std::uint64_t>(second);
    const double dl = bvh_box_dist2(bvh, left, qx, qy);
    const double dr = bvh_box_dist2(bvh, right, qx, qy);
    // The child pushed last is visited first. With dl = 4 and dr = 1 the right child goes first,
    // and if it brings best below 4 the left one is dropped when popped.
    if (dl <= dr) {
      stack[depth++] = right;
      stack[depth++] = left;
    } else {
      stack[depth++] = left;
      stack[depth++] = right;
    }
  }
  if (!found) return NearestHit{};
  return NearestHit{true, best_index, best};
}

}  // namespace

Bvh bvh_build_points(std::span<const Point2> points) {
  Bvh bvh;
  Builder<Point2>(points, bvh).run();
  return bvh;
}

Bvh bvh_build_segments(std::span<const Segment2> segments) {
  Bvh bvh;
  Builder<Segment2>(segments, bvh).run();
  return bvh;
}

FlatBvh bvh_flatten(Bvh bvh) {
  FlatBvh flat;
  const std::size_t n = bvh.nodes.size();
  flat.box_min.resize(n);
  flat.box_max.resize(n);
  flat.first.resize(n);
  flat.second.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const BvhNode& node = bvh.nodes[i];
    flat.box_min[i] = {node.min_x, node.min_y};
    flat.box_max[i] = {node.max_x, node.max_y};
    flat.first[i] = node.first;
    // NOT rather than negation, so that an empty leaf is marked too: a count of 0 becomes -1 and a
    // count of 5 becomes -6.
    flat.second[i] = node.kind == BvhNode::kInternal ? static_cast<std::int64_t>(node.second)
                                                     : static_cast<std::int64_t>(~node.second);
  }
  flat.order = std::move(bvh.order);
  return flat;
}

NearestHit bvh_nearest_point(std::span<const Point2> points, const FlatBvh& bvh, double qx,
                             double qy) {
  return nearest<Point2, false>(points, bvh, qx, qy);
}

NearestHit bvh_nearest_segment(std::span<const Segment2> segments, const FlatBvh& bvh, double qx,
                               double qy) {
  return nearest<Segment2, false>(segments, bvh, qx, qy);
}

template <class Item>
std::vector<Item> bvh_leaf_order(std::span<const Item> items, const FlatBvh& bvh) {
  std::vector<Item> out(bvh.order.size());
  for (std::size_t p = 0; p < out.size(); ++p) out[p] = items[bvh.order[p]];
  return out;
}

// The template body is visible only in this file, so each item type used elsewhere must be
// instantiated here.
template std::vector<Point2> bvh_leaf_order(std::span<const Point2>, const FlatBvh&);
template std::vector<Segment2> bvh_leaf_order(std::span<const Segment2>, const FlatBvh&);

// Items left in their original order would be measured under the wrong indices here.
NearestHit bvh_nearest_point_leaf_order(std::span<const Point2> leaf_points, const FlatBvh& bvh,
                                        double qx, double qy) {
  return nearest<Point2, true>(leaf_points, bvh, qx, qy);
}

NearestHit bvh_nearest_segment_leaf_order(std::span<const Segment2> leaf_segments,
                                          const FlatBvh& bvh, double qx, double qy) {
  return nearest<Segment2, true>(leaf_segments, bvh, qx, qy);
}

}  // namespace corvane::geometry
