#pragma once
// The process-wide cache of built reference sets. A model usually queries the same reference points,
// segments or polygon ring at every evaluation; the cache keeps each set's items and hierarchy between
// calls, found again by the exact bit patterns of its coordinates (widened to f64, so f32 and f64
// callers share entries). A set keeps only what its queries and that comparison read: the items in
// input order (the coordinates as f64, bit for bit), the items in leaf order and the flat hierarchy;
// the pointer tree and the build's scratch are freed once the set is built. Each of the two caches holds at most 64 entries, and both together at most
// geometry_cache_byte_limit() bytes: an insertion that would pass either bound empties its map first
// (and, if the bytes are still over, the other cache's map); a set larger than the byte bound on its
// own is used by its call and never listed. Entries are immutable and shared; a call that still holds
// a dropped entry keeps using it.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kernels/geometry/bvh.hpp"

namespace corvane::geometry {

using GeometryKey = std::uint64_t;

inline constexpr GeometryKey kRingSeed = 0xf8adfad8588add86ull;
inline constexpr GeometryKey kSegmentListSeed = 0xf4a500da04af9cb8ull;
inline constexpr GeometryKey kPointSetSeed = 0xf8adb835a78af703ull;
inline constexpr std::size_t kGeometryCacheCapacity = 64;
// Default of the byte bound; the environment setting CORVANE_GEOMETRY_CACHE_BYTES (a byte count, read
// once per process) replaces it.
inline constexpr std::size_t kGeometryCacheDefaultBytes = std::size_t{1} << 30;

struct PointSet {
  std::vector<Point2> points;  // in input order: the coordinates the cache key was formed from
  FlatBvh flat;
  std::vector<Point2> leaf_points;  // points in leaf order, for queries
};

struct SegmentSet {
  // In input order; a ring's last segment joins its last vertex to its first. Segment i starts at
  // ring vertex i, so the segments hold every coordinate the cache key was formed from.
  std::vector<Segment2> segments;
  FlatBvh flat;
  std::vector<Segment2> leaf_segments;  // segments in leaf order, for queries
  bool closed = false;
};

// FNV-1a over the f64 bit patterns of the coordinates, started from (count XOR seed).
template <class T>
GeometryKey geometry_key(std::span<const T> coords, GeometryKey seed);

// The set of 2n reference coordinates (n >= 1), built on a miss.
template <class T>
std::shared_ptr<const PointSet> point_set_get_or_build(std::span<const T> coords);

// A closed ring of `count` vertices (2 count coordinates) or a list of `count` segments (4 count).
template <class T>
std::shared_ptr<const SegmentSet> segment_set_get_or_build(std::span<const T> coords,
                                                           std::size_t count, bool closed);

void point_cache_insert(GeometryKey key, std::shared_ptr<const PointSet> set);
void segment_cache_insert(GeometryKey key, std::shared_ptr<const SegmentSet> set);

// Entries currently listed by each cache, and the bytes both hold (for tests of the clearing rules).
std::size_t point_cache_entries();
std::size_t segment_cache_entries();
std::size_t geometry_cache_bytes();
std::size_t geometry_cache_byte_limit();

// Heap bytes held by one set (its vectors' capacities), as the byte bound counts them.
std::size_t held_bytes(const PointSet& set);
std::size_t held_bytes(const SegmentSet& set);

}  // namespace corvane::geometry
