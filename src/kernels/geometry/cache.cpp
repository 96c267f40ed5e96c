/*
 * Keeps built point and segment sets, each with its hierarchy, in two process-wide caches, so that
 * repeated calls with the same coordinates skip the build. A lookup hashes the coordinates and
 * then compares them bit for bit with the sets under that key; a miss builds a set and offers it
 * to the cache. Each cache has its own lock and entry count, but both draw on one byte total, so
 * an insert may require the other cache to be emptied. Eviction drops a cache's whole map at once,
 * and callers holding a shared pointer keep their set alive regardless.
 */
#include "kernels/geometry/cache.hpp"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace corvane::geometry {
namespace {

// Bytes listed by both caches together.
std::atomic<std::size_t> listed_bytes{0};

// Counts capacity, not size, because spare room is allocated memory too.
template <class V>
std::size_t vector_bytes(const V& v) {
  return v.capacity() * sizeof(typename V::value_type);
}

std::size_t flat_bytes(const FlatBvh& flat) {
  return vector_bytes(flat.box_min) + vector_bytes(flat.box_max) + vector_bytes(flat.first) +
         vector_bytes(flat.second) + vector_bytes(flat.order);
}

std::size_t read_byte_limit() {
  const char* text = std::getenv("CORVANE_GEOMETRY_CACHE_BYTES");
  if (!text || !*text) return kGeometryCacheDefaultBytes;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // Trailing text such as the M in 64M selects the default. The minus sign is tested separately
  // because strtoull accepts it and wraps the result to a huge number. A limit of 0 is valid and
  // keeps every set out of the caches.
  if (*end != '\0' || text[0] == '-') return kGeometryCacheDefaultBytes;
  return static_cast<std::size_t>(v);
}

// A key maps to a list because different coordinates can hash alike. The mutex guards the map,
// entries_ and bytes_: lookups share it, while insert and clear hold it alone.
template <class Set>
class Cache {
 public:
  // The first listed entry under `key` whose coordinates match bit for bit, or null.
  template <class Match>
  std::shared_ptr<const Set> find(GeometryKey key, Match&& match) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(key);
    if (it == map_.end()) return nullptr;
    for (const auto& entry : it->second) {
      // The comparison runs under the shared lock, so it delays inserts but not other lookups. The
      // returned copy of the pointer keeps the set alive once the lock is gone.
      if (match(*entry)) return entry;
    }
    return nullptr;
  }

  // Lists `set` unless it alone passes the byte bound; false when the bytes stay over the bound after
  // this cache was emptied (the other cache must be emptied too).
  bool insert(GeometryKey key, std::shared_ptr<const Set> set, std::size_t bytes) {
    const std::size_t limit = geometry_cache_byte_limit();
    // Emptying the caches could not make room for such a set, so they are left alone; the caller
    // still uses the set it built.
    if (bytes > limit) return true;
    Map dropped;  // released after the lock, so large sets are not freed while others wait
    std::unique_lock lock(mutex_);
    // With a limit of 100, 30 bytes here, 60 in the other cache and 20 new, the sum of 110 empties
    // this cache and 80 then fits. Had the other held 90, the sum would still be 110: the set is
    // listed all the same and false is returned.
    if (entries_ >= kGeometryCacheCapacity || listed_bytes.load() + bytes > limit) {
      dropped.swap(map_);
      entries_ = 0;
      // Takes off only this cache's share, leaving the other's in the total. The total is atomic
      // because the two caches change it under different mutexes.
      listed_bytes -= bytes_;
      bytes_ = 0;
    }
    const bool fits = listed_bytes.load() + bytes <= limit;
    map_[key].push_back(std::move(set));
    ++entries_;
    bytes_ += bytes;
    listed_bytes += bytes;
    lock.unlock();
    return fits;
  }

  // Called for the other cache only after insert has released its own lock, so no thread holds
  // both mutexes and two opposite inserts cannot deadlock.
  void clear() {
    Map dropped;
    std::unique_lock lock(mutex_);
    dropped.swap(map_);
    entries_ = 0;
    listed_bytes -= bytes_;
    bytes_ = 0;
    lock.unlock();
  }

  std::size_t entries() const {
    std::shared_lock lock(mutex_);
    return entries_;
  }

 private:
  using Map = std::unordered_map<GeometryKey, std::vector<std::shared_ptr<const Set>>>;
  mutable std::shared_mutex mutex_;
  Map map_;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;  // this cache's share of listed_bytes
};

// Created on first use and never destroyed, so no call can outlive it during process exit.
Cache<PointSet>& point_cache() {
  static auto* cache = new Cache<PointSet>();
  return *cache;
}

Cache<SegmentSet>& segment_cache() {
  static auto* cache = new Cache<SegmentSet>();
  return *cache;
}

// Bits rather than ==, so that a NaN matches itself and -0.0 stays distinct from 0.0. Widening to
// double lets float and double inputs of equal value share a set.
template <class T>
bool same_bits(T c, double kept) {
  return std::bit_cast<std::uint64_t>(static_cast<double>(c)) == std::bit_cast<std::uint64_t>(kept);
}

template <class T>
bool same_points(std::span<const T> coords, const std::vector<Point2>& points) {
  if (coords.size() != 2 * points.size()) return false;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (!same_bits(coords[2 * i], points[i].x) || !same_bits(coords[2 * i + 1], points[i].y)) return false;
  }
  return true;
}

// A ring's coordinates are the start points of its segments; a list's are each segment's four.
template <class T>
bool same_segments(std::span<const T> coords, const std::vector<Segment2>& segments, bool closed) {
  // Eight coordinates are four segments of a ring but two of a list.
  const std::size_t per = closed ? 2 : 4;
  if (coords.size() != per * segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment2& s = segments[i];
    const T* c = coords.data() + per * i;
    if (!same_bits(c[0], s.ax) || !same_bits(c[1], s.ay)) return false;
    // A ring's end points need no test: each is the start point of the next segment, which is
    // compared in its own turn.
    if (!closed && (!same_bits(c[2], s.bx) || !same_bits(c[3], s.by))) return false;
  }
  return true;
}

}  // namespace

template <class T>
GeometryKey geometry_key(std::span<const T> coords, GeometryKey seed) {
  // The length and the seed enter first, and each step multiplies after the xor, so the key
  // depends on the order of the coordinates. Unsigned overflow simply wraps.
  GeometryKey h = static_cast<GeometryKey>(coords.size()) ^ seed;
  for (const T c : coords) {
    h = (h ^ std::bit_cast<std::uint64_t>(static_cast<double>(c))) * 0x100000001b3ull;
  }
  return h;
}

template <class T>
std::shared_ptr<const PointSet> point_set_get_or_build(std::span<const T> coords) {
  const GeometryKey key = geometry_key(coords, kPointSetSeed);
  if (auto hit = point_cache().find(
          key, [&](const PointSet& set) { return same_points(coords, set.points); })) {
    return hit;
  }
  // No lock is held during the build, so callers that miss together each build and list a set;
  // later lookups return the one listed first.
  auto set = std::make_shared<PointSet>();
  const std::size_t n = coords.size() / 2;
  set->points.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    set->points[i] = Point2{static_cast<double>(coords[2 * i]), static_cast<double>(coords[2 * i + 1])};
  }
  set->flat = bvh_flatten(bvh_build_points(set->points));
  // Needs the flattened order, so it has to follow the line above.
  set->leaf_points = bvh_leaf_order(std::span<const Point2>(set->points), set->flat);
  // Made const before listing: from then on other threads read the set without a lock, so it must
  // be complete and stay unchanged.
  std::shared_ptr<const PointSet> shared = std::move(set);
  point_cache_insert(key, shared);
  return shared;
}

// The coordinates must hold 2 * count numbers for a ring and 4 * count for a list.
template <class T>
std::shared_ptr<const SegmentSet> segment_set_get_or_build(std::span<const T> coords,
                                                           std::size_t count, bool closed) {
  const GeometryKey key = geometry_key(coords, closed ? kRingSeed : kSegmentListSeed);
  if (auto hit = segment_cache().find(key, [&](const SegmentSet& set) {
        // The seed already depends on closed, but keys can collide, so the kind is compared as
        // well.
        return set.closed == closed && same_segments(coords, set.segments, closed);
      })) {
    return hit;
  }
  auto set = std::make_shared<SegmentSet>();
  set->closed = closed;
  auto c = [&](std::size_t k) { return static_cast<double>(coords[k]); };
  set->segments.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (closed) {
      // The last segment returns to the first vertex: three vertices give 0-1, 1-2 and 2-0. A
      // single vertex gives one zero-length segment.
      const std::size_t j = i + 1 == count ? 0 : i + 1;
      set->segments[i] = Segment2{c(2 * i), c(2 * i + 1), c(2 * j), c(2 * j + 1)};
    } else {
      set->segments[i] = Segment2{c(4 * i), c(4 * i + 1), c(4 * i + 2), c(4 * i + 3)};
    }
  }
  set->flat = bvh_flatten(bvh_build_segments(set->segments));
  set->leaf_segments = bvh_leaf_order(std::span<const Segment2>(set->segments), set->flat);
  std::shared_ptr<const SegmentSet> shared = std::move(set);
  segment_cache_insert(key, shared);
  return shared;
}

void point_cache_insert(GeometryKey key, std::shared_ptr<const PointSet> set) {
  // Measured first, because the insert call moves the pointer away.
  const std::size_t bytes = held_bytes(*set);
  if (!point_cache().insert(key, std::move(set), bytes)) segment_cache().clear();
}

void segment_cache_insert(GeometryKey key, std::shared_ptr<const SegmentSet> set) {
  const std::size_t bytes = held_bytes(*set);
  if (!segment_cache().insert(key, std::move(set), bytes)) point_cache().clear();
}

std::size_t point_cache_entries() { return point_cache().entries(); }
std::size_t segment_cache_entries() { return segment_cache().entries(); }
std::size_t geometry_cache_bytes() { return listed_bytes.load(); }

std::size_t geometry_cache_byte_limit() {
  // The environment is read once, on the first call; later changes to the variable have no effect.
  static const std::size_t limit = read_byte_limit();
  return limit;
}

// A vector added to the set must be added here too, or the byte limit would undercount it.
std::size_t held_bytes(const PointSet& set) {
  return sizeof(PointSet) + vector_bytes(set.points) + vector_bytes(set.leaf_points) + flat_bytes(set.flat);
}

std::size_t held_bytes(const SegmentSet& set) {
  return sizeof(SegmentSet) + vector_bytes(set.segments) + vector_bytes(set.leaf_segments) +
         flat_bytes(set.flat);
}

template GeometryKey geometry_key<float>(std::span<const float>, GeometryKey);
template GeometryKey geometry_key<double>(std::span<const double>, GeometryKey);
template std::shared_ptr<const PointSet> point_set_get_or_build<float>(std::span<const float>);
template std::shared_ptr<const PointSet> point_set_get_or_build<double>(std::span<const double>);
template std::shared_ptr<const SegmentSet> segment_set_get_or_build<float>(std::span<const float>,
                                                                           std::size_t, bool);
template std::shared_ptr<const SegmentSet> segment_set_get_or_build<double>(
    std::span<const double>, std::size_t, bool);

}  // namespace corvane::geometry
