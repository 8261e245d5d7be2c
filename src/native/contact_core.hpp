// Per-block contact sums of a label volume: for every pair of labels whose voxels touch in the
// 26-neighbourhood, exact integer sums over the touching voxel pairs, from which grainkit finishes
// areas, centres and normals. Plain C++ on raw pointers; no Python.
//
// Each voxel pair is counted once, by the 2x2x2 cube whose lowest corner is the componentwise
// minimum of the two voxels. A cube at m holds 13 such pairs (two corners whose offsets from m
// share no axis): 3 across a face, 6 across an edge, 4 across a corner. A block therefore counts
// the cubes whose lowest corner it owns and reads one more plane, row and voxel on the high side
// of every axis (its halo); a halo that is missing (the end of the volume) reads as background.
// Summed over the blocks of any partition of the volume, the sums are those of the whole volume.
//
// The same pass adds the per-label sums of the block's own voxels (count, first and second
// moments, box), the numbers grainkit._chunksums.chunk_sums gives, from the runs of equal labels
// that the vector compares of the contact test find on the way.
#pragma once

#include "interrupt.hpp"
#include "simd.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace grainkit {
namespace contacts {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;

// One block of a uint32 label volume. Rows are contiguous along x; sz and sy are the strides of z
// and y in elements. The block's own voxels are [0, oz) x [0, oy) x [0, ox); the rest of its
// extents (nz, ny, nx), at most one more on each axis, is halo. (z0, y0, x0) is the global index
// of its voxel (0, 0, 0).
struct Block {
  const u32* data;
  std::size_t nz, ny, nx;
  std::ptrdiff_t sz, sy;
  std::size_t oz, oy, ox;
  u64 z0, y0, x0;
};

// Per label pair (lower, higher), sorted by pair:
//   counts: touching voxel pairs across a face, an edge and a corner;
//   mid:    sums of (p + q) over the touching voxel pairs (p, q), global voxel indices (z, y, x),
//           that is twice the sum of their midpoints;
//   vec:    sums of q - p with p the voxel of the lower label, (z, y, x).
// mid and vec are left empty when geometry is not asked for.
struct PairSums {
  std::vector<u32> pairs;   // (m, 2)
  std::vector<u64> counts;  // (m, 3)
  std::vector<u64> mid;     // (m, 3)
  std::vector<i64> vec;     // (m, 3)
};

// Per-label sums of the own voxels, sorted by label: count, first moments (z, y, x), second
// moments (zz, yy, xx, zy, zx, yx) and the inclusive box (zmin, zmax, ymin, ymax, xmin, xmax), in
// global voxel indices. Coordinates are non-negative, so unsigned sums are exact up to 2^64.
struct GrainSums {
  std::vector<u32> labels;
  std::vector<u64> count, first, second;
  std::vector<i64> box;
};

namespace detail {

// Corner k of a cube is at offset (k >> 2 & 1, k >> 1 & 1, k & 1) in (z, y, x).
struct CubePair {
  int i, j, kind;  // kind: 0 face, 1 edge, 2 corner
};
constexpr CubePair kPairs[13] = {
    {0, 1, 0}, {0, 2, 0}, {0, 4, 0},                        // faces: x, y, z
    {0, 3, 1}, {0, 5, 1}, {0, 6, 1}, {1, 2, 1}, {1, 4, 1},  // edges
    {2, 4, 1}, {0, 7, 2}, {1, 6, 2}, {2, 5, 2}, {3, 4, 2},  // ... and corners
};

// Open-addressing map from a nonzero key (a label, a label pair) to a dense slot, sized by the
// keys present.
template <class Key>
class SlotMap {
 public:
  SlotMap() : keys_(256, 0), slots_(256, 0) {}

  std::size_t find(Key key, bool& created) {
    // A small direct-mapped cache in front of the table: the keys met near one voxel are few,
    // and the table of a block with thousands of keys lies beyond the first-level cache.
    Recent& r = recent_[std::size_t(u64(key) * 0x9E3779B97F4A7C15ull >> 55)];
    if (r.key == key) {
      created = false;
      return r.slot;
    }
    const std::size_t slot = lookup(key, created);
    r.key = key;
    r.slot = slot;
    return slot;
  }

 private:
  std::size_t lookup(Key key, bool& created) {
    std::size_t mask = keys_.size() - 1;
    std::size_t h = hash(key) & mask;
    while (true) {
      if (keys_[h] == key) {
        created = false;
        return slots_[h];
      }
      if (keys_[h] == 0) break;
      h = (h + 1) & mask;
    }
    created = true;
    const std::size_t slot = used_++;
    keys_[h] = key;
    slots_[h] = slot;
    if (2 * used_ > keys_.size()) grow();
    return slot;
  }

  static std::size_t hash(Key key) {
    u64 k = u64(key);
    k ^= k >> 29;  // the lower label of a pair key into the bits the multiplication mixes
    return std::size_t((k * 0x9E3779B97F4A7C15ull) >> 17);
  }

  void grow() {
    std::vector<Key> keys(2 * keys_.size(), 0);
    std::vector<std::size_t> slots(keys.size(), 0);
    const std::size_t mask = keys.size() - 1;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == 0) continue;
      std::size_t h = hash(keys_[i]) & mask;
      while (keys[h] != 0) h = (h + 1) & mask;
      keys[h] = keys_[i];
      slots[h] = slots_[i];
    }
    keys_.swap(keys);
    slots_.swap(slots);
  }

  struct Recent {
    Key key = 0;
    std::size_t slot = 0;
  };
  std::array<Recent, 512> recent_{};
  std::vector<Key> keys_;
  std::vector<std::size_t> slots_;
  std::size_t used_ = 0;
};

// The four rows of the cubes of one (z, y): (z, y), (z, y + 1), (z + 1, y), (z + 1, y + 1); a
// row beyond the block is a row of zeros.
struct Rows {
  const u32* r[4];
};

// Whether cube x holds two different labels, neither background: with m the largest of its
// eight labels, min(v, v ^ m) is 0 exactly when v is 0 or m.
inline bool cubeFlag(const Rows& R, std::size_t x) {
  u32 m = 0;
  for (const u32* r : R.r) m = std::max(m, std::max(r[x], r[x + 1]));
  u32 f = 0;
  for (const u32* r : R.r) f |= std::min(r[x], r[x] ^ m) | std::min(r[x + 1], r[x + 1] ^ m);
  return f != 0;
}

// flag8(R, x): bits 0-7 flag cubes x .. x + 7 (cubeFlag), bits 8-15 mark the voxels of the first
// row where a run of equal labels ends (row[x + k] != row[x + k + 1]). Reads x .. x + 8 of each row.
// Sum of 3^k over the bits k of an 8-bit mask.
inline const std::uint16_t* pow3Sums() {
  static const std::array<std::uint16_t, 256> t = [] {
    std::array<std::uint16_t, 256> r{};
    for (unsigned m = 0; m < 256; ++m) {
      unsigned v = 0;
      for (int k = 7; k >= 0; --k) v = 3 * v + ((m >> k) & 1);
      r[m] = std::uint16_t(v);
    }
    return r;
  }();
  return t.data();
}

// classify(R, x, lo, hi): for cube x with two labels lo < hi and background only, the index
// sum t_k 3^k of its corners (t_k = 1 for lo, 2 for hi, 0 for background); -1 for a cube with a
// third label.
struct SerialFlags {
  static int classify(const Rows& R, std::size_t x, u32& lo, u32& hi) {
    u32 c[8];
    for (int k = 0; k < 4; ++k) {
      c[2 * k] = R.r[k][x];
      c[2 * k + 1] = R.r[k][x + 1];
    }
    hi = 0;
    for (u32 v : c) hi = std::max(hi, v);
    lo = 0;
    for (u32 v : c) lo = std::max(lo, v == hi ? 0u : v);
    unsigned idx = 0, third = 0;
    for (int k = 7; k >= 0; --k) {
      idx = 3 * idx + unsigned(c[k] == lo) + 2 * unsigned(c[k] == hi);
      third |= unsigned((c[k] != 0) & (c[k] != lo) & (c[k] != hi));
    }
    return third ? -1 : int(idx);
  }
  static unsigned flag8(const Rows& R, std::size_t x) {
    unsigned f = 0;
    for (unsigned k = 0; k < 8; ++k) {
      f |= unsigned(cubeFlag(R, x + k)) << k;
      f |= unsigned(R.r[0][x + k] != R.r[0][x + k + 1]) << (8 + k);
    }
    return f;
  }
};

#if defined(__x86_64__) || defined(__i386__)
#define GK_AVX2 __attribute__((target("avx2"))) inline __attribute__((always_inline))
struct Avx2Flags {
  // The eight corners in one register; the largest label and the next are broadcast by three
  // steps of shuffles and maxima each.
  GK_AVX2 static __m256i broadcastMax(__m256i v) {
    __m256i m = _mm256_max_epu32(v, _mm256_permute2x128_si256(v, v, 1));
    m = _mm256_max_epu32(m, _mm256_shuffle_epi32(m, 0x4E));
    return _mm256_max_epu32(m, _mm256_shuffle_epi32(m, 0xB1));
  }
  GK_AVX2 static int classify(const Rows& R, std::size_t x, u32& lo, u32& hi) {
    const auto pair = [&](int k) {
      return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(R.r[k] + x));
    };
    const __m256i v = _mm256_set_m128i(_mm_unpacklo_epi64(pair(2), pair(3)),
                                       _mm_unpacklo_epi64(pair(0), pair(1)));
    const __m256i h = broadcastMax(v);
    const __m256i isHi = _mm256_cmpeq_epi32(v, h);
    const __m256i l = broadcastMax(_mm256_andnot_si256(isHi, v));
    const __m256i isLo = _mm256_cmpeq_epi32(v, l);
    const __m256i isZero = _mm256_cmpeq_epi32(v, _mm256_setzero_si256());
    const unsigned H = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(isHi)));
    const unsigned L = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(isLo)));
    const unsigned Z = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(isZero)));
    hi = u32(_mm256_extract_epi32(h, 0));
    lo = u32(_mm256_extract_epi32(l, 0));
    if ((H | L | Z) != 0xFFu) return -1;
    const std::uint16_t* p3 = pow3Sums();
    return int(p3[L & ~Z]) + 2 * int(p3[H]);
  }
  GK_AVX2 static unsigned flag8(const Rows& R, std::size_t x) {
    __m256i v[8];
    for (int k = 0; k < 4; ++k) {
      v[2 * k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(R.r[k] + x));
      v[2 * k + 1] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(R.r[k] + x + 1));
    }
    const unsigned same = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(
        _mm256_cmpeq_epi32(v[0], v[1]))));
    __m256i m = v[0];
    for (int k = 1; k < 8; ++k) m = _mm256_max_epu32(m, v[k]);
    __m256i f = _mm256_setzero_si256();
    for (int k = 0; k < 8; ++k) {
      f = _mm256_or_si256(f, _mm256_min_epu32(v[k], _mm256_xor_si256(v[k], m)));
    }
    const __m256i calm = _mm256_cmpeq_epi32(f, _mm256_setzero_si256());
    const unsigned flags = ~unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(calm))) & 0xFFu;
    return flags | ((~same & 0xFFu) << 8);
  }
};
#undef GK_AVX2
#endif

// Sum of x and of x^2 for x in 0 .. n, in closed form.
inline u64 sumTo(u64 n) {
  return n * (n + 1) / 2;
}
inline u64 sumSqTo(u64 n) {
  // n (n + 1) (2n + 1) / 6 with the divisions done where they are exact.
  u64 a = n, b = n + 1, c = 2 * n + 1;
  if (a % 2 == 0)
    a /= 2;
  else
    b /= 2;
  if (a % 3 == 0)
    a /= 3;
  else if (b % 3 == 0)
    b /= 3;
  else
    c /= 3;
  return a * b * c;
}

// Per-label sums from runs of the own voxels.
class GrainAccumulator {
 public:
  explicit GrainAccumulator(GrainSums& out) : s_(out) {}

  // The run of label a (nonzero) over global voxels (gz, gy, xa .. xb).
  void run(u32 a, u64 gz, u64 gy, u64 xa, u64 xb) {
    std::size_t k = lastSlot_;
    if (a != lastLabel_) {
      bool created = false;
      k = map_.find(a, created);
      if (created) {
        s_.labels.push_back(a);
        s_.count.push_back(0);
        s_.first.insert(s_.first.end(), 3, 0);
        s_.second.insert(s_.second.end(), 6, 0);
        s_.box.insert(s_.box.end(), {i64(gz), i64(gz), i64(gy), i64(gy), INT64_MAX, INT64_MIN});
      }
      lastLabel_ = a;
      lastSlot_ = k;
    }
    // Sums of x and x^2 over xa .. xb from those of i and i^2 over 0 .. n - 1: no branch on the
    // parity of the bounds, which no predictor guesses.
    const u64 n = xb - xa + 1;
    u64 sx, sxx;
    if (n < (u64(1) << 20)) {  // (n - 1) n (2n - 1) well within 64 bits
      const u64 t1 = n * (n - 1) / 2, t2 = (n - 1) * n * (2 * n - 1) / 6;
      sx = n * xa + t1;
      sxx = n * xa * xa + 2 * xa * t1 + t2;
    } else {
      sx = sumTo(xb) - (xa ? sumTo(xa - 1) : 0);
      sxx = sumSqTo(xb) - (xa ? sumSqTo(xa - 1) : 0);
    }
    s_.count[k] += n;
    u64* f = &s_.first[3 * k];
    f[0] += gz * n;
    f[1] += gy * n;
    f[2] += sx;
    u64* q = &s_.second[6 * k];
    q[0] += gz * gz * n;
    q[1] += gy * gy * n;
    q[2] += sxx;
    q[3] += gz * gy * n;
    q[4] += gz * sx;
    q[5] += gy * sx;
    i64* b = &s_.box[6 * k];
    b[0] = std::min(b[0], i64(gz));
    b[1] = std::max(b[1], i64(gz));
    b[2] = std::min(b[2], i64(gy));
    b[3] = std::max(b[3], i64(gy));
    b[4] = std::min(b[4], i64(xa));
    b[5] = std::max(b[5], i64(xb));
  }

  // Rows sorted by label.
  void finish() {
    const std::size_t n = s_.labels.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(),
              [&](std::size_t i, std::size_t j) { return s_.labels[i] < s_.labels[j]; });
    GrainSums t;
    t.labels.resize(n);
    t.count.resize(n);
    t.first.resize(3 * n);
    t.second.resize(6 * n);
    t.box.resize(6 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = order[i];
      t.labels[i] = s_.labels[k];
      t.count[i] = s_.count[k];
      std::copy_n(&s_.first[3 * k], 3, &t.first[3 * i]);
      std::copy_n(&s_.second[6 * k], 6, &t.second[6 * i]);
      std::copy_n(&s_.box[6 * k], 6, &t.box[6 * i]);
    }
    s_ = std::move(t);
  }

 private:
  GrainSums& s_;
  SlotMap<u32> map_;
  u32 lastLabel_ = 0;
  std::size_t lastSlot_ = 0;
};

// What the 13 pairs of a cube add when it holds at most two labels besides background, the
// lower one (1) and the higher one (2): corner k holds t_k in {0, 1, 2}, the cube is entry
// sum t_k 3^k. n: touching pairs across a face, an edge and a corner; mid: the sum of the two
// corners' offsets from the cube's lowest corner over those pairs; vec: the sum of their offsets
// from the lower label's corner to the higher's.
struct CubeEntry {
  std::uint8_t n[3];
  std::uint8_t mid[3];
  std::int8_t vec[3];
};

inline const CubeEntry* cubeTable() {
  static const std::vector<CubeEntry> table = [] {
    std::vector<CubeEntry> t(6561);
    for (int idx = 0; idx < 6561; ++idx) {
      int c[8];
      for (int k = 0, r = idx; k < 8; ++k, r /= 3) c[k] = r % 3;
      CubeEntry e{};
      for (const CubePair& p : kPairs) {
        if (c[p.i] * c[p.j] != 2) continue;  // one corner of each label
        const int s = c[p.i] == 1 ? 1 : -1;
        e.n[p.kind] += 1;
        for (int a = 0; a < 3; ++a) {
          const int bi = (p.i >> (2 - a)) & 1, bj = (p.j >> (2 - a)) & 1;
          e.mid[a] = std::uint8_t(e.mid[a] + bi + bj);
          e.vec[a] = std::int8_t(e.vec[a] + s * (bj - bi));
        }
      }
      t[std::size_t(idx)] = e;
    }
    return t;
  }();
  return table.data();
}

using Flag8 = unsigned (*)(const Rows&, std::size_t);
using Classify = int (*)(const Rows&, std::size_t, u32&, u32&);

template <bool Geometry>
class Accumulator {
 public:
  explicit Accumulator(PairSums& out) : out_(out) {}

  // The 13 pairs of the cube whose lowest corner is the global voxel (gz, gy, gx).
  inline __attribute__((always_inline)) void cube(Classify classify, const Rows& R,
                                                  std::size_t x, u64 gz, u64 gy, u64 gx) {
    // Most cubes on a contact hold two labels (and background): one look-up of a table entry.
    u32 lo = 0, hi = 0;
    const int idx = classify(R, x, lo, hi);
    if (idx >= 0 && lo != 0) {
      const CubeEntry& e = table_[idx];
      const std::size_t k = slot((u64(lo) << 32) | hi);
      Slot& d = slots_[k];
      u64* n = d.counts;
      n[0] += e.n[0];
      n[1] += e.n[1];
      n[2] += e.n[2];
      if (Geometry) {
        const u64 pairs = u64(e.n[0]) + e.n[1] + e.n[2];
        u64* m = d.mid;
        m[0] += 2 * gz * pairs + e.mid[0];
        m[1] += 2 * gy * pairs + e.mid[1];
        m[2] += 2 * gx * pairs + e.mid[2];
        i64* v = d.vec;
        v[0] += e.vec[0];
        v[1] += e.vec[1];
        v[2] += e.vec[2];
      }
      return;
    }
    u32 c[8];
    for (int k = 0; k < 4; ++k) {
      c[2 * k] = R.r[k][x];
      c[2 * k + 1] = R.r[k][x + 1];
    }
#pragma GCC unroll 13
    for (const CubePair& p : kPairs) {
      const u32 a = c[p.i], b = c[p.j];
      if ((a != b) & (a != 0) & (b != 0)) add(a, b, p, gz, gy, gx);
    }
  }

  void finish() {
    const std::size_t n = keys_.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t(0));
    std::sort(order.begin(), order.end(),
              [&](std::size_t i, std::size_t j) { return keys_[i] < keys_[j]; });
    out_.pairs.resize(2 * n);
    out_.counts.resize(3 * n);
    if (Geometry) {
      out_.mid.resize(3 * n);
      out_.vec.resize(3 * n);
    }
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t k = order[r];
      out_.pairs[2 * r] = u32(keys_[k] >> 32);
      out_.pairs[2 * r + 1] = u32(keys_[k]);
      std::copy_n(slots_[k].counts, 3, &out_.counts[3 * r]);
      if (Geometry) {
        std::copy_n(slots_[k].mid, 3, &out_.mid[3 * r]);
        std::copy_n(slots_[k].vec, 3, &out_.vec[3 * r]);
      }
    }
  }

 private:
  inline __attribute__((always_inline)) void add(u32 a, u32 b, const CubePair& p, u64 gz, u64 gy,
                                                 u64 gx) {
    const std::size_t k = slot(a < b ? (u64(a) << 32) | b : (u64(b) << 32) | a);
    Slot& d = slots_[k];
    d.counts[p.kind] += 1;
    if (Geometry) {
      const int iz = p.i >> 2, iy = (p.i >> 1) & 1, ix = p.i & 1;
      const int jz = p.j >> 2, jy = (p.j >> 1) & 1, jx = p.j & 1;
      u64* m = d.mid;
      m[0] += 2 * gz + u64(iz + jz);
      m[1] += 2 * gy + u64(iy + jy);
      m[2] += 2 * gx + u64(ix + jx);
      const i64 s = a < b ? 1 : -1;
      i64* v = d.vec;
      v[0] += s * (jz - iz);
      v[1] += s * (jy - iy);
      v[2] += s * (jx - ix);
    }
  }

  // The slot of a pair key; the pair just seen answers most look-ups.
  inline __attribute__((always_inline)) std::size_t slot(u64 key) {
    if (key == lastKey_) return lastSlot_;
    bool created = false;
    const std::size_t k = map_.find(key, created);
    if (created) {
      keys_.push_back(key);
      slots_.emplace_back();
    }
    lastKey_ = key;
    lastSlot_ = k;
    return k;
  }

  PairSums& out_;
  const CubeEntry* table_ = cubeTable();
  SlotMap<u64> map_;
  u64 lastKey_ = 0;  // 0 is no pair: labels are nonzero
  std::size_t lastSlot_ = 0;
  // The sums of one pair together: a cube's update touches one or two cache lines.
  struct Slot {
    u64 counts[3] = {0, 0, 0};
    u64 mid[3] = {0, 0, 0};
    i64 vec[3] = {0, 0, 0};
  };
  std::vector<u64> keys_;
  std::vector<Slot> slots_;
};

// The scan, specialised per geometry and, through a constant pointer to its flag function, per
// path: a flag function with the AVX2 target can be inlined only into a function with that
// target, which a template argument would not give it.

template <bool Geometry>
inline __attribute__((always_inline)) bool scan(Flag8 flag8, Classify classify, const Block& b,
                                                PairSums& out,
                                                GrainSums& grains, qs::Interrupt& stop) {
  Accumulator<Geometry> acc(out);
  GrainAccumulator per(grains);
  // Rows beyond the block read as zeros, one more voxel than a row, plus a vector's worth.
  const std::vector<u32> zeros(b.nx + 16, 0);
  const auto row = [&](std::size_t z, std::size_t y) -> const u32* {
    if (z >= b.nz || y >= b.ny) return zeros.data();
    return b.data + std::ptrdiff_t(z) * b.sz + std::ptrdiff_t(y) * b.sy;
  };
  // The last cubes of a row are taken from copies of its rows padded with zeros: the block has
  // no voxel x + 1 there when it has no halo along x.
  std::vector<u32> tail(4 * 16, 0);
  const std::size_t ox = b.oz && b.oy ? b.ox : 0;
  for (std::size_t z = 0; z < b.oz && ox; ++z) {
    if (stop.requested(b.oy * ox)) return false;
    const u64 gz = b.z0 + z;
    for (std::size_t y = 0; y < b.oy; ++y) {
      const u64 gy = b.y0 + y;
      const Rows R{{row(z, y), row(z, y + 1), row(z + 1, y), row(z + 1, y + 1)}};
      std::size_t start = 0;  // of the current run of the own row
      const auto runEnd = [&](std::size_t xe) {
        const u32 a = R.r[0][xe];
        if (a != 0) per.run(a, gz, gy, b.x0 + start, b.x0 + xe);
        start = xe + 1;
      };
      // Cubes x .. x + 7 read up to x + 8, which must lie in the block's rows.
      std::size_t x = 0;
      for (; x + 8 < b.nx && x + 8 <= ox; x += 8) {
        const unsigned f = flag8(R, x);
        for (unsigned m = f & 0xFFu; m; m &= m - 1) {
          const std::size_t xx = x + unsigned(__builtin_ctz(m));
          acc.cube(classify, R, xx, gz, gy, b.x0 + xx);
        }
        for (unsigned m = f >> 8; m; m &= m - 1) runEnd(x + unsigned(__builtin_ctz(m)));
      }
      if (x < ox) {
        const std::size_t n = ox - x;  // at most 8
        Rows T;
        for (int k = 0; k < 4; ++k) {
          u32* t = &tail[16 * std::size_t(k)];
          std::fill(t, t + 16, 0u);
          std::copy_n(R.r[k] + x, std::min(b.nx - x, n + 1), t);
          T.r[k] = t;
        }
        for (std::size_t i = 0; i < n; ++i) {
          if (cubeFlag(T, i)) acc.cube(classify, T, i, gz, gy, b.x0 + x + i);
          if (i + 1 < n && T.r[0][i] != T.r[0][i + 1]) runEnd(x + i);
        }
      }
      if (start < ox) runEnd(ox - 1);  // the row's last run ends with the own voxels
    }
  }
  acc.finish();
  per.finish();
  return true;
}

template <bool Geometry>
bool scanSerial(const Block& b, PairSums& out, GrainSums& grains, qs::Interrupt& stop) {
  return scan<Geometry>(SerialFlags::flag8, SerialFlags::classify, b, out, grains, stop);
}

#if defined(__x86_64__) || defined(__i386__)
template <bool Geometry>
__attribute__((target("avx2"))) bool scanAvx2(const Block& b, PairSums& out, GrainSums& grains,
                                              qs::Interrupt& stop) {
  return scan<Geometry>(Avx2Flags::flag8, Avx2Flags::classify, b, out, grains, stop);
}
#endif

}  // namespace detail

// The contact sums of one block (PairSums) and the per-label sums of its own voxels (GrainSums).
// Returns false, with the sums incomplete, when `stop` asked to stop (polled once per plane).
inline bool contactSums(const Block& b, bool geometry, PairSums& out, GrainSums& grains,
                        qs::Interrupt& stop) {
#if defined(__x86_64__) || defined(__i386__)
  if (qs::simd::allows(qs::simd::Level::avx2)) {
    return geometry ? detail::scanAvx2<true>(b, out, grains, stop)
                    : detail::scanAvx2<false>(b, out, grains, stop);
  }
#endif
  return geometry ? detail::scanSerial<true>(b, out, grains, stop)
                  : detail::scanSerial<false>(b, out, grains, stop);
}

}  // namespace contacts
}  // namespace grainkit
