// The bounding-volume hierarchy and the geometry cache.

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "kernels/geometry/bvh.hpp"
#include "kernels/geometry/cache.hpp"
#include "math/hypot.hpp"

namespace corvane {
namespace {

using namespace geometry;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Linear scan that serves as the reference for the tree searches. The strict comparison keeps the
// lowest index among equal distances. The second clause accepts a first point at infinite
// distance, which is not less than the initial infinity. A NaN distance fails both comparisons, so
// such a point is never chosen.
NearestHit brute_nearest_point(const std::vector<Point2>& pts, double qx, double qy) {
  NearestHit best{false, 0, kInf};
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const double d = point_dist2(pts[i], qx, qy);
    if (d < best.dist2 || (!best.found && d == best.dist2)) best = {true, i, d};
  }
  return best;
}

std::vector<Point2> random_points(std::mt19937_64& gen, std::size_t n, double grid) {
  std::uniform_real_distribution<double> u(-10, 10);
  std::vector<Point2> pts(n);
  for (auto& p : pts) {
    p = {u(gen), u(gen)};
    // Snapping forces duplicates: with grid 5 each coordinate is one of -10, -5, 0, 5 and 10, so
    // 500 points share at most 25 positions.
    if (grid > 0) p = {std::round(p.x / grid) * grid, std::round(p.y / grid) * grid};
  }
  return pts;
}

TEST(PlanarHypot, MatchesTheLibraryBitForBit) {
  // Operands of every scale the fast path takes and the edges where it hands over to the library.
  std::mt19937_64 gen(17);
  std::uniform_real_distribution<double> u(-1, 1);
  long mismatches = 0;
  for (int i = 0; i < 4000000; ++i) {
    double x = u(gen), y = u(gen);
    // Remainder 0 keeps both operands in [-1, 1). The others shrink y by up to 2^39, scale both by
    // exponents from -350 to 349, use whole numbers up to 1000 in size, and make y nearly equal to
    // x.
    switch (i % 5) {
      case 1: y = std::ldexp(y, -int(gen() % 40)); break;
      case 2: x = std::ldexp(x, int(gen() % 700) - 350), y = std::ldexp(y, int(gen() % 700) - 350); break;
      case 3: x = std::round(x * 1000), y = std::round(y * 1000); break;
      case 4: y = x * (1 + u(gen) * 1e-9); break;
    }
    // Bits are compared because == would accept 0.0 for -0.0 and reject a NaN that matches.
    if (std::bit_cast<std::uint64_t>(planar_hypot(x, y)) != std::bit_cast<std::uint64_t>(corvane::math::hypot(x, y)))
      ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
  for (double v : {0.0, -0.0, kInf, -kInf, kNaN, 1e308, 5e-324}) {
    EXPECT_EQ(std::bit_cast<std::uint64_t>(planar_hypot(v, 1.5)), std::bit_cast<std::uint64_t>(corvane::math::hypot(v, 1.5)));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(planar_hypot(kNaN, v)), std::bit_cast<std::uint64_t>(corvane::math::hypot(kNaN, v)));
  }
}

TEST(PlanarHypot, RowsMatchTheLibraryInEveryLane) {
  std::mt19937_64 gen(23);
  std::uniform_real_distribution<double> u(-1, 1);
  const std::size_t m = 20001;  // odd: the last point takes the scalar tail
  // Points are interleaved, x at 2j and y at 2j + 1, the layout hypot_row is given.
  std::vector<double> p(2 * m);
  for (std::size_t j = 0; j < m; ++j) {
    p[2 * j] = std::ldexp(u(gen), int(gen() % 40) - 20);
    p[2 * j + 1] = std::ldexp(u(gen), int(gen() % 40) - 20);
  }
  const double specials[] = {kNaN, kInf, -kInf, 0.0, 1e300, 1e-310, 0.25};
  // Points 100 to 106 get a special x and keep their random y, so they sit among ordinary
  // neighbours. The last value, 0.25, equals the query's x and makes that difference zero.
  for (std::size_t k = 0; k < 7; ++k) p[2 * (100 + k)] = specials[k];
  p[2 * 200] = 0.25, p[2 * 200 + 1] = 0.5;  // coincides with the query
  p[2 * 201] = 0.25 + 1e-12, p[2 * 201 + 1] = 0.5;  // ratio beyond 2^26
  std::vector<double> out(m);
  hypot_row(0.25, 0.5, p.data(), m, out.data());
  // Floats near 0.25 are about 3e-8 apart, so 0.25 + 1e-12 rounds back to 0.25 and point 201 also
  // coincides with the query in this row.
  std::vector<float> p32(p.begin(), p.end()), out32(m);
  hypot_row(0.25, 0.5, p32.data(), m, out32.data());
  for (std::size_t j = 0; j < m; ++j) {
    const double want = corvane::math::hypot(0.25 - p[2 * j], 0.5 - p[2 * j + 1]);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(out[j]), std::bit_cast<std::uint64_t>(want)) << j;
    // The float row must equal the double computation rounded once at the end: coordinates are
    // widened before the subtraction, not subtracted as floats.
    const float want32 = static_cast<float>(
        corvane::math::hypot(0.25 - double(p32[2 * j]), 0.5 - double(p32[2 * j + 1])));
    ASSERT_EQ(std::bit_cast<std::uint32_t>(out32[j]), std::bit_cast<std::uint32_t>(want32)) << j;
  }
}

TEST(Bvh, LeafSizeAndSplit) {
  // Eight points stay in one root leaf, whose second field holds the item count; the ninth point
  // below forces a root with two children.
  std::vector<Point2> eight(8, Point2{1, 1});
  Bvh b8 = bvh_build_points(eight);
  ASSERT_EQ(b8.nodes.size(), 1u);
  EXPECT_EQ(b8.nodes[0].second, 8u);
  std::vector<Point2> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({double(i), 0.0});
  Bvh b9 = bvh_build_points(nine);
  ASSERT_EQ(b9.nodes.size(), 3u);
  EXPECT_EQ(b9.nodes[0].kind, BvhNode::kInternal);
  EXPECT_EQ(b9.nodes[1].second, 4u);  // left leaf: floor(9 / 2)
  EXPECT_EQ(b9.nodes[2].second, 5u);
  EXPECT_EQ(b9.nodes[1].max_x, 3.0);  // split on x, the wider extent
  std::vector<Point2> tall;
  for (int i = 0; i < 9; ++i) tall.push_back({0.0, double(i)});
  Bvh bt = bvh_build_points(tall);
  // The same layout turned onto y. The left box must end at y = 3, the fourth lowest value, which
  // a split on x, where all nine tie, would not ensure.
  EXPECT_EQ(bt.nodes[1].max_y, 3.0);
  EXPECT_EQ(bt.nodes[1].max_x, 0.0);
}

TEST(Bvh, NearestPointIsTheSmallestDistanceThenIndex) {
  std::mt19937_64 gen(3);
  for (double grid : {0.0, 1.0, 5.0}) {  // coarse grids make many duplicate points and ties
    auto pts = random_points(gen, 500, grid);
    FlatBvh flat = bvh_flatten(bvh_build_points(pts));
    auto leaf_pts = bvh_leaf_order(std::span<const Point2>(pts), flat);
    for (int k = 0; k < 400; ++k) {
      std::uniform_real_distribution<double> u(-12, 12);
      double qx = u(gen), qy = u(gen);
      // On whole-number queries and points, equal distances are exactly equal: (5, 0) and (3, 4)
      // are both at squared distance 25 from the origin. The index then has to break the tie.
      if (grid > 0) qx = std::round(qx), qy = std::round(qy);
      NearestHit got = bvh_nearest_point(pts, flat, qx, qy);
      NearestHit want = brute_nearest_point(pts, qx, qy);
      NearestHit leaf = bvh_nearest_point_leaf_order(leaf_pts, flat, qx, qy);
      // The search over the reordered copy must still report the index in the original order, not
      // the position within the leaves.
      ASSERT_EQ(leaf.index, got.index);
      ASSERT_EQ(leaf.dist2, got.dist2);
      ASSERT_TRUE(got.found);
      ASSERT_EQ(got.index, want.index);
      ASSERT_EQ(got.dist2, want.dist2);
    }
  }
}

TEST(Bvh, NearestSegmentDistanceIsTheMinimum) {
  std::mt19937_64 gen(5);
  std::uniform_real_distribution<double> u(-10, 10), len(-1, 1);
  std::vector<Segment2> segs(300);
  for (auto& s : segs) {
    const double ax = u(gen), ay = u(gen);
    s = {ax, ay, ax + len(gen), ay + len(gen)};
  }
  segs[7] = {1, 1, 1, 1};  // zero length
  FlatBvh flat = bvh_flatten(bvh_build_segments(segs));
  auto leaf_segs = bvh_leaf_order(std::span<const Segment2>(segs), flat);
  for (int k = 0; k < 400; ++k) {
    const double qx = u(gen), qy = u(gen);
    NearestHit got = bvh_nearest_segment(segs, flat, qx, qy);
    NearestHit leaf = bvh_nearest_segment_leaf_order(leaf_segs, flat, qx, qy);
    ASSERT_EQ(leaf.index, got.index);
    ASSERT_EQ(leaf.dist2, got.dist2);
    double best = kInf;
    for (const auto& s : segs) best = std::min(best, segment_dist2(s, qx, qy));
    ASSERT_TRUE(got.found);
    ASSERT_EQ(got.dist2, best);
    // The index is checked through its distance only, so this test does not fix which of several
    // equally near segments wins. The two searches must still agree with each other.
    ASSERT_EQ(segment_dist2(segs[got.index], qx, qy), best);
  }
}

TEST(Bvh, SegmentParameter) {
  const Segment2 s{0, 0, 2, 0};
  // The query projects to x = 1 on a segment of length 2, giving 0.5. The next two project to -1.5
  // and 4.5 and are clamped to the ends.
  EXPECT_EQ(segment_parameter(s, 1, 5), 0.5);
  EXPECT_EQ(segment_parameter(s, -3, 1), 0.0);
  EXPECT_EQ(segment_parameter(s, 9, 1), 1.0);
  EXPECT_EQ(segment_parameter({3, 4, 3, 4}, 0, 0), 0.0);  // zero length acts as its start point
  EXPECT_EQ(segment_dist2({3, 4, 3, 4}, 0, 0), 25.0);
  // NaN has to pass through the clamp instead of turning into 0 or 1.
  EXPECT_TRUE(std::isnan(segment_parameter(s, kNaN, 0)));
}

TEST(Bvh, EmptyNaNAndInfiniteSets) {
  std::vector<Point2> none;
  FlatBvh empty = bvh_flatten(bvh_build_points(none));
  // An empty set still flattens to one node, marked by -1, so a root exists even without items.
  ASSERT_EQ(empty.second.size(), 1u);
  EXPECT_EQ(empty.second[0], -1);
  EXPECT_FALSE(bvh_nearest_point(none, empty, 0, 0).found);

  std::vector<Point2> nans(20, Point2{kNaN, kNaN});
  FlatBvh fn = bvh_flatten(bvh_build_points(nans));
  EXPECT_FALSE(bvh_nearest_point(nans, fn, 0, 0).found);

  // Infinity counts as a distance, unlike NaN: the search must report a hit although nothing is
  // less than its starting infinity, and the lowest of the twenty tied indices wins.
  std::vector<Point2> far(20, Point2{kInf, 0});
  FlatBvh ff = bvh_flatten(bvh_build_points(far));
  NearestHit hit = bvh_nearest_point(far, ff, 0, 0);
  EXPECT_TRUE(hit.found);
  EXPECT_EQ(hit.index, 0u);
  EXPECT_EQ(hit.dist2, kInf);

  std::vector<Point2> pts{{0, 0}, {1, 1}};
  FlatBvh fp = bvh_flatten(bvh_build_points(pts));
  EXPECT_FALSE(bvh_nearest_point(pts, fp, kNaN, 0).found);
}

TEST(Bvh, NaNCoordinatesKeepEveryItem) {
  // Half the centroids NaN on each axis: selection must stay within its range and keep a permutation.
  std::mt19937_64 gen(9);
  auto pts = random_points(gen, 1000, 0.0);
  // The strides give 500 points a NaN x and 334 a NaN y, 167 of them both, which leaves 333 points
  // that can be nearest.
  for (std::size_t i = 0; i < pts.size(); i += 2) pts[i].x = kNaN;
  for (std::size_t i = 0; i < pts.size(); i += 3) pts[i].y = kNaN;
  Bvh bvh = bvh_build_points(pts);
  // A lost index would show as 0 and a repeated one as 2.
  std::vector<int> seen(pts.size(), 0);
  for (auto i : bvh.order) ++seen[i];
  for (int s : seen) ASSERT_EQ(s, 1);
  FlatBvh flat = bvh_flatten(bvh);
  for (int k = 0; k < 200; ++k) {
    NearestHit got = bvh_nearest_point(pts, flat, k * 0.1 - 10, 3.0);
    NearestHit want = brute_nearest_point(pts, k * 0.1 - 10, 3.0);
    ASSERT_EQ(got.found, want.found);
    ASSERT_EQ(got.index, want.index);
  }
}

// The seed and count fix the values, so a test can rebuild a set exactly. Tests that need a fresh
// set use seeds of their own, since cached sets can outlast the test that made them.
std::vector<double> coords_of(std::size_t seed, std::size_t n) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> c(n);
  for (auto& v : c) v = static_cast<float>(u(gen));  // exactly representable in f32
  return c;
}

TEST(GeometryCache, HitsAreSharedAcrossElementTypes) {
  auto c = coords_of(101, 40);
  std::vector<float> c32(c.begin(), c.end());
  auto a = point_set_get_or_build(std::span<const double>(c));
  auto b = point_set_get_or_build(std::span<const double>(c));
  auto f = point_set_get_or_build(std::span<const float>(c32));
  // Equal pointers show one shared object, not merely equal contents.
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.get(), f.get());
  auto ring = segment_set_get_or_build(std::span<const double>(c), 20, true);
  auto ring32 = segment_set_get_or_build(std::span<const float>(c32), 20, true);
  // The same 40 numbers are read as 20 ring vertices or as 10 separate segments of four
  // coordinates, so the coordinates alone must not decide a match.
  auto list = segment_set_get_or_build(std::span<const double>(c), 10, false);
  EXPECT_EQ(ring.get(), ring32.get());
  EXPECT_NE(static_cast<const void*>(ring.get()), static_cast<const void*>(list.get()));
  EXPECT_TRUE(ring->closed);
  EXPECT_FALSE(list->closed);
  ASSERT_EQ(ring->segments.size(), 20u);
  EXPECT_EQ(ring->segments[19].bx, c[0]);  // the last edge closes the ring
  EXPECT_EQ(list->segments.size(), 10u);
}

TEST(GeometryCache, SignedZeroIsADifferentSet) {
  std::vector<double> plus{0.0, 1.0, 2.0, 3.0};
  std::vector<double> minus{-0.0, 1.0, 2.0, 3.0};
  auto a = point_set_get_or_build(std::span<const double>(plus));
  auto b = point_set_get_or_build(std::span<const double>(minus));
  // The two zeros compare equal as numbers, so this holds only if sets are told apart by their
  // bits.
  EXPECT_NE(a.get(), b.get());
  EXPECT_NE(geometry_key(std::span<const double>(plus), kPointSetSeed),
            geometry_key(std::span<const double>(minus), kPointSetSeed));
}

TEST(GeometryCache, SixtyFifthEntryClearsTheMap) {
  auto first_coords = coords_of(5000, 6);
  auto held = point_set_get_or_build(std::span<const double>(first_coords));
  std::size_t seed = 6000;
  // Earlier tests may have left entries, so the loop fills up to the capacity instead of adding a
  // fixed number.
  while (point_cache_entries() < kGeometryCacheCapacity) {
    auto c = coords_of(seed++, 6);
    point_set_get_or_build(std::span<const double>(c));
  }
  auto c = coords_of(seed++, 6);
  point_set_get_or_build(std::span<const double>(c));
  // Going past the capacity drops everything and keeps just the newest set.
  EXPECT_EQ(point_cache_entries(), 1u);
  // The dropped entry stays valid for its holder; a new lookup builds it again.
  EXPECT_EQ(held->points.size(), 3u);
  auto again = point_set_get_or_build(std::span<const double>(first_coords));
  // The old object is still held, so the rebuilt one cannot reuse its address and the comparison
  // is meaningful.
  EXPECT_NE(again.get(), held.get());
  ASSERT_EQ(again->points.size(), held->points.size());
  for (std::size_t i = 0; i < held->points.size(); ++i) {
    EXPECT_EQ(again->points[i].x, held->points[i].x);
    EXPECT_EQ(again->points[i].y, held->points[i].y);
  }
}

// A set is found again only by the same bits of every coordinate it was built from: a ring's vertices,
// a list's start and end points, a point set's points; f32 and f64 callers share the entry.
TEST(GeometryCache, EveryCoordinateTakesPartInTheMatch) {
  struct Case {
    std::size_t per_item;
    bool closed;
    bool points;
  };
  // The seeds come out as 9103, 9104 and 9102, so the ring and the point set, both ten coordinates
  // long, do not use the same numbers.
  for (const Case k : {Case{2, true, false}, Case{4, false, false}, Case{2, false, true}}) {
    const std::size_t items = 5;
    std::vector<double> c = coords_of(9100 + k.per_item + k.closed, k.per_item * items);
    for (double& v : c) v = static_cast<double>(static_cast<float>(v));  // exact in f32 too
    // Returning shared_ptr<const void> lets one lambda serve both kinds of set while still
    // comparing object addresses.
    auto get = [&](const auto& coords) -> std::shared_ptr<const void> {
      using T = typename std::decay_t<decltype(coords)>::value_type;
      const std::span<const T> s(coords);
      if (k.points) return point_set_get_or_build(s);
      return segment_set_get_or_build(s, items, k.closed);
    };
    const auto held = get(c);  // kept alive, so no later set can take its address
    EXPECT_EQ(get(c), held);
    EXPECT_EQ(get(std::vector<float>(c.begin(), c.end())), held);
    for (std::size_t j = 0; j < c.size(); ++j) {
      std::vector<double> other = c;
      // One step upward is the smallest possible change, and each position gets its turn, so a
      // match that skipped or rounded any coordinate would return the held set.
      other[j] = std::nextafter(other[j], 10.0);
      EXPECT_NE(get(other), held) << "coordinate " << j;
    }
  }
}

TEST(GeometryCache, ConcurrentUseMatchesUncachedAnswers) {
  // Threads look up overlapping sets (more than the capacity, so clears happen while others hold
  // entries) and check every answer against a hierarchy built privately.
  constexpr int kSets = 80;
  std::vector<std::vector<double>> sets;
  // Sets hold 20 to 99 points, so no two have the same size.
  for (int s = 0; s < kSets; ++s) sets.push_back(coords_of(7000 + s, 2 * (20 + s)));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    // The thread number is copied because the loop variable changes; the other captures are
    // references that stay valid until the joins below.
    threads.emplace_back([&, t] {
      std::mt19937_64 gen(t);
      for (int round = 0; round < 300; ++round) {
        const auto& c = sets[gen() % kSets];
        // Holding the pointer for the whole round keeps the hierarchy alive if another thread's
        // insertion clears the map.
        auto set = point_set_get_or_build(std::span<const double>(c));
        // The expected answer comes from the raw coordinates, not from set->points, so receiving
        // another set's entry would be noticed.
        std::vector<Point2> pts;
        for (std::size_t i = 0; i < c.size(); i += 2) pts.push_back({c[i], c[i + 1]});
        const double qx = (gen() % 1000) / 500.0 - 1, qy = (gen() % 1000) / 500.0 - 1;
        NearestHit got = bvh_nearest_point(set->points, set->flat, qx, qy);
        NearestHit want = brute_nearest_point(pts, qx, qy);
        if (got.index != want.index || got.dist2 != want.dist2) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace corvane
