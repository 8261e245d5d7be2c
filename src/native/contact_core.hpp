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

#include "core.hpp"
#include "interrupt.hpp"
// quarnel's runs of equal labels, by the path from here: the helpers' include paths do not
// name quarnel's directory.
#include "../../quarnel/labelScan.hpp"
#include "label_runs.hpp"
#include "run_sums.hpp"
#include "simd.hpp"
#include "slot_map.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <numeric>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace grainkit {
namespace contacts {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;

// One block of a label volume of unsigned T (uint8, uint16, uint32 or uint64; a signed volume
// read as the unsigned type of its width). Rows are contiguous along x; sz and sy are the
// strides of z and y in elements. The block's own voxels are [0, oz) x [0, oy) x [0, ox); the rest
// of its extents (nz, ny, nx), at most one more on each axis, is halo. (z0, y0, x0) is the global
// index of its voxel (0, 0, 0).
//
// With a sample mask (SampleMask, run_sums.hpp: of the extents (nz, ny, nx) and a halo), voxels
// outside it read as background: only pairs of voxels both inside count, and the grains' sums
// hold their voxels inside.
template <class T>
struct BlockOf {
  const T* data;
  std::size_t nz, ny, nx;
  std::ptrdiff_t sz, sy;
  std::size_t oz, oy, ox;
  u64 z0, y0, x0;
  const SampleMask* mask = nullptr;
  // With a mask, where the own voxels go masked (0 outside), if anywhere: the block's voxel
  // (0, 0, 0) and the strides of z and y in elements. The pass writes them once it meets a
  // label outside (MaskFound::wrote), the rows before as they are (they hold none).
  u32* out = nullptr;
  std::ptrdiff_t osz = 0, osy = 0;
};
using Block = BlockOf<u32>;

// What the pass over a mask finds besides the sums: the sorted labels of the own voxels that the
// mask's boundary cuts (outside, or inside with a face neighbour outside) and whether an own
// voxel outside holds a label.
struct MaskFound {
  std::vector<u32> cut;
  bool outside = false;
  bool wrote = false;  // the own voxels, masked, are in Block::out
};

// Per label pair (lower, higher), sorted by pair:
//   counts: touching voxel pairs across a face normal to z, to y and to x, across an edge and
//           across a corner;
//   mid:    sums of (p + q) over the touching voxel pairs (p, q), global voxel indices (z, y, x),
//           that is twice the sum of their midpoints;
//   vec:    sums of q - p with p the voxel of the lower label, (z, y, x).
// mid and vec are left empty when geometry is not asked for.
// Columns of PairSums::counts: faces normal to z, y and x, edges, corners.
constexpr std::size_t kCounts = 5;

struct PairSums {
  std::vector<u32> pairs;   // (m, 2)
  std::vector<u64> counts;  // (m, kCounts)
  std::vector<u64> mid;     // (m, 3)
  std::vector<i64> vec;     // (m, 3)
};

// Per-label sums of the own voxels, sorted by label (run_sums.hpp): what chunk_sums gives.
using GrainSums = LabelSums;

namespace detail {

// Corner k of a cube is at offset (k >> 2 & 1, k >> 1 & 1, k & 1) in (z, y, x).
struct CubePair {
  int i, j, kind;  // kind: 0, 1, 2 a face normal to z, y, x; 3 an edge; 4 a corner
};
constexpr CubePair kPairs[13] = {
    {0, 1, 2}, {0, 2, 1}, {0, 4, 0},                        // faces: x, y, z
    {0, 3, 3}, {0, 5, 3}, {0, 6, 3}, {1, 2, 3}, {1, 4, 3},  // edges
    {2, 4, 3}, {0, 7, 4}, {1, 6, 4}, {2, 5, 4}, {3, 4, 4},  // ... and corners
};

// The four rows of the cubes of one (z, y): (z, y), (z, y + 1), (z + 1, y), (z + 1, y + 1); a
// row beyond the block is a row of zeros.
struct Rows {
  const u32* r[4];
};

// The summaries (twoLabels) of the row pairs (z, y) and (z, y + 1) of a cube row, per voxel.
struct Summary {
  const u32 *lo0, *hi0, *lo1, *hi1;
};

// Whether a cube holds two different labels, neither background, from a summary of its corners
// that two halves of it combine: lo, the least of v - 1 (modulo 2^32: background is the largest
// value), and hi, the largest v. Its nonzero labels are lo + 1 .. hi; it holds two exactly when
// lo + 1 != hi (all background: lo + 1 wraps to 0 = hi). A cube row's summary is that of the two
// rows (z, y) and (z + 1, y) per voxel, combined over x and x + 1 and over y and y + 1: each
// pair of rows is summarised once, for the cube rows y - 1 and y.
inline bool twoLabels(u32 lo, u32 hi) {
  return lo + 1 != hi;
}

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

// The positions of the set bits of an 8-bit mask, in increasing order, then zeros.
inline const std::array<std::uint8_t, 8>* bitPositions() {
  static const std::array<std::array<std::uint8_t, 8>, 256> t = [] {
    std::array<std::array<std::uint8_t, 8>, 256> r{};
    for (unsigned m = 0; m < 256; ++m) {
      unsigned n = 0;
      for (unsigned k = 0; k < 8; ++k) {
        if (m >> k & 1) r[m][n++] = std::uint8_t(k);
      }
    }
    return r;
  }();
  return t.data();
}

// The functions of each vector path:
// summarise(a, b, n, lo, hi): the summaries (twoLabels) of the voxel pairs a[x], b[x], x < n.
// cubes8(s, x): bit k flags cube x + k (two labels besides background); reads x .. x + 8 of the
// summaries.
// ends8(row, x): bit k marks where a run of equal labels ends (row[x + k] != row[x + k + 1]).
// compress(mask, x, out): out[0 .. popcount(mask)) = x + the positions of mask's bits, in order;
// writes out[0 .. 8).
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
  static void compress(unsigned mask, std::size_t x, u32* out) {
    const std::uint8_t* at = bitPositions()[mask].data();
    for (int k = 0; k < 8; ++k) out[k] = u32(x + at[k]);
  }
  static void summarise(const u32* a, const u32* b, std::size_t n, u32* lo, u32* hi) {
    for (std::size_t x = 0; x < n; ++x) {
      lo[x] = std::min(a[x] - 1, b[x] - 1);
      hi[x] = std::max(a[x], b[x]);
    }
  }
  static unsigned cubes8(const Summary& s, std::size_t x) {
    unsigned f = 0;
    for (unsigned k = 0; k < 8; ++k) {
      const std::size_t i = x + k;
      const u32 lo = std::min(std::min(s.lo0[i], s.lo0[i + 1]), std::min(s.lo1[i], s.lo1[i + 1]));
      const u32 hi = std::max(std::max(s.hi0[i], s.hi0[i + 1]), std::max(s.hi1[i], s.hi1[i + 1]));
      f |= unsigned(twoLabels(lo, hi)) << k;
    }
    return f;
  }
  static unsigned ends8(const u32* r, std::size_t x) {
    unsigned f = 0;
    for (unsigned k = 0; k < 8; ++k) f |= unsigned(r[x + k] != r[x + k + 1]) << k;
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
  GK_AVX2 static void compress(unsigned mask, std::size_t x, u32* out) {
    const __m128i at =
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bitPositions()[mask].data()));
    const __m256i v = _mm256_add_epi32(_mm256_cvtepu8_epi32(at), _mm256_set1_epi32(int(x)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
  GK_AVX2 static __m256i load(const u32* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  GK_AVX2 static void summarise(const u32* a, const u32* b, std::size_t n, u32* lo, u32* hi) {
    const __m256i one = _mm256_set1_epi32(1);
    std::size_t x = 0;
    for (; x + 8 <= n; x += 8) {
      const __m256i va = load(a + x), vb = load(b + x);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(lo + x),
                          _mm256_min_epu32(_mm256_sub_epi32(va, one), _mm256_sub_epi32(vb, one)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(hi + x), _mm256_max_epu32(va, vb));
    }
    for (; x < n; ++x) {
      lo[x] = std::min(a[x] - 1, b[x] - 1);
      hi[x] = std::max(a[x], b[x]);
    }
  }
  GK_AVX2 static unsigned cubes8(const Summary& s, std::size_t x) {
    const __m256i lo = _mm256_min_epu32(_mm256_min_epu32(load(s.lo0 + x), load(s.lo0 + x + 1)),
                                        _mm256_min_epu32(load(s.lo1 + x), load(s.lo1 + x + 1)));
    const __m256i hi = _mm256_max_epu32(_mm256_max_epu32(load(s.hi0 + x), load(s.hi0 + x + 1)),
                                        _mm256_max_epu32(load(s.hi1 + x), load(s.hi1 + x + 1)));
    const __m256i one = _mm256_cmpeq_epi32(_mm256_add_epi32(lo, _mm256_set1_epi32(1)), hi);
    return ~unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(one))) & 0xFFu;
  }
  GK_AVX2 static unsigned ends8(const u32* r, std::size_t x) {
    const __m256i same = _mm256_cmpeq_epi32(load(r + x), load(r + x + 1));
    return ~unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(same))) & 0xFFu;
  }
};
#undef GK_AVX2
#endif

// Per-label sums from runs of the own voxels.
class GrainAccumulator {
 public:
  // Runs of at most `longest` voxels.
  explicit GrainAccumulator(std::size_t longest) : sums_(longest) { sums_.add(0, 0, 0); }

  // The run of label a over global voxels (gz, gy, xa .. xb); background runs (a = 0), when
  // given, go to slot 0, which no table shows.
  inline __attribute__((always_inline)) void run(u32 a, u64 gz, u64 gy, u64 xa, u64 xb) {
    Recent& r = recent_[std::size_t(u32(a * 0x9E3779B9u) >> 23)];
    const std::size_t k = r.key == a ? r.slot : miss(a, gz, gy, r);
    sums_.run(k, gz, gy, xa, xb);
  }

  // Rows sorted by label, background left out.
  GrainSums finish() const { return sums_.finish(1); }

 private:
  // Labels met lately, direct-mapped: a row's runs change label at every run.
  struct Recent {
    u32 key = 0;
    std::size_t slot = 0;
  };

  // The slot of a label that the cache in front of the map did not hold.
  __attribute__((noinline)) std::size_t miss(u32 a, u64 gz, u64 gy, Recent& r) {
    std::size_t k = 0;
    if (a != 0) {
      bool created = false;
      k = map_.find(a, created) + 1;
      if (created) sums_.add(a, gz, gy);
    }
    r.key = a;
    r.slot = k;
    return k;
  }

  RunSums sums_;
  SlotMap<u32> map_;
  std::array<Recent, 512> recent_{};
};

// What the 13 pairs of a cube add when it holds at most two labels besides background, the
// lower one (1) and the higher one (2): corner k holds t_k in {0, 1, 2}, the cube is entry
// sum t_k 3^k. n: touching pairs across a face (normal to z, y, x), an edge and a corner; mid: the
// sum of the two
// corners' offsets from the cube's lowest corner over those pairs; vec: the sum of their offsets
// from the lower label's corner to the higher's.
struct CubeEntry {
  std::uint8_t n[kCounts];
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

using Summarise = void (*)(const u32*, const u32*, std::size_t, u32*, u32*);
using Cubes8 = unsigned (*)(const Summary&, std::size_t);
using Ends8 = unsigned (*)(const u32*, std::size_t);
using Compress = void (*)(unsigned, std::size_t, u32*);
using Classify = int (*)(const Rows&, std::size_t, u32&, u32&);

template <bool Geometry>
class Accumulator {
 public:
  explicit Accumulator(PairSums& out) : out_(out) {}

  // The 13 pairs of the cube whose lowest corner is the global voxel (gz, gy, gx).
  inline __attribute__((always_inline)) void cube(Classify classify, const Rows& R, std::size_t x,
                                                  u64 gz, u64 gy, u64 gx) {
    // Most cubes on a contact hold two labels (and background): one look-up of a table entry.
    u32 lo = 0, hi = 0;
    const int idx = classify(R, x, lo, hi);
    if (idx >= 0 && lo != 0) {
      const CubeEntry& e = table_[idx];
      const std::size_t k = slot((u64(lo) << 32) | hi);
      Slot& d = slots_[k];
      u64* n = d.counts;
      for (std::size_t c = 0; c < kCounts; ++c) n[c] += e.n[c];
      if (Geometry) {
        const u64 pairs = u64(e.n[0]) + e.n[1] + e.n[2] + e.n[3] + e.n[4];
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
    out_.counts.resize(kCounts * n);
    if (Geometry) {
      out_.mid.resize(3 * n);
      out_.vec.resize(3 * n);
    }
    for (std::size_t r = 0; r < n; ++r) {
      const std::size_t k = order[r];
      out_.pairs[2 * r] = u32(keys_[k] >> 32);
      out_.pairs[2 * r + 1] = u32(keys_[k]);
      std::copy_n(slots_[k].counts, kCounts, &out_.counts[kCounts * r]);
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

  // The slot of a pair key, through the map's cache of recent keys (a look-up of the last key
  // first was slower: consecutive cubes of a row often change pair).
  inline __attribute__((always_inline)) std::size_t slot(u64 key) {
    bool created = false;
    const std::size_t k = map_.find(key, created);
    if (created) {
      keys_.push_back(key);
      slots_.emplace_back();
    }
    return k;
  }

  PairSums& out_;
  const CubeEntry* table_ = cubeTable();
  CachedSlotMap<u64> map_;
  // The sums of one pair together: a cube's update touches one or two cache lines.
  struct Slot {
    u64 counts[kCounts] = {0, 0, 0, 0, 0};
    u64 mid[3] = {0, 0, 0};
    i64 vec[3] = {0, 0, 0};
  };
  std::vector<u64> keys_;
  std::vector<Slot> slots_;
};

// The scan, specialised per geometry and, through a constant pointer to its flag function, per
// path: a flag function with the AVX2 target can be inlined only into a function with that
// target, which a template argument would not give it.

// The rows of a block as a masked scan reads them: a row inside everywhere, or without a label
// outside, as it is; another masked into a row of its own, once: the rows of two planes are
// kept (the scan of plane z reads planes z and z + 1), allocated when first needed. Finding
// whether a row holds a label outside also gives, for the block's own rows, the labels outside
// (all cut) and whether there are any.
class MaskedRows {
 public:
  template <class T>
  MaskedRows(const MaskRows& rows, const BlockOf<T>& b, LabelSet& cut, bool& outside)
      : rows_(rows),
        ny_(b.ny),
        stride_(b.nx + 16),
        oz_(b.oz),
        oy_(b.oy),
        ox_(b.ox),
        clean_(b.nz * b.ny, kUnknown),
        heldZ_(2 * b.ny, -1),
        cut_(cut),
        outside_(outside) {}

  // Row (z, y) of the block, whose labels as given are `labels`.
  inline __attribute__((always_inline)) const u32* get(const u32* labels, std::size_t z,
                                                       std::size_t y) {
    if (rows_.full(std::ptrdiff_t(z), std::ptrdiff_t(y))) return labels;
    return clean(labels, z, y) ? labels : kept(labels, z, y);
  }

  // A row without a label outside is its own masked row (labels 0 outside the sample).
  bool clean(const u32* labels, std::size_t z, std::size_t y) {
    std::uint8_t& c = clean_[z * ny_ + y];
    if (c == kUnknown) c = find(labels, z, y) ? 1 : 0;
    return c != 0;
  }

 private:
  bool find(const u32* labels, std::size_t z, std::size_t y) {
    const bool own = z < oz_ && y < oy_;
    bool none = true;
    rows_.outsideRuns(std::ptrdiff_t(z), std::ptrdiff_t(y), [&](std::size_t a, std::size_t e) {
      if (!MaskRows::orOf(labels + a, e - a)) return;
      none = false;
      e = std::min(e, ox_);
      if (!own || a >= e || !MaskRows::orOf(labels + a, e - a)) return;
      outside_ = true;
      quarnel::forEachRun(labels + a, e - a, [&](u32 l, std::size_t, std::size_t) { cut_.add(l); });
    });
    return none;
  }

  __attribute__((noinline)) const u32* kept(const u32* labels, std::size_t z, std::size_t y) {
    if (planes_.empty()) planes_.assign(2 * ny_ * stride_, 0);
    const std::size_t slot = (z & 1) * ny_ + y;
    u32* row = planes_.data() + slot * stride_;
    if (heldZ_[slot] != std::ptrdiff_t(z)) {
      rows_.masked(labels, std::ptrdiff_t(z), std::ptrdiff_t(y), row);
      heldZ_[slot] = std::ptrdiff_t(z);
    }
    return row;
  }

  static constexpr std::uint8_t kUnknown = 2;
  const MaskRows& rows_;
  std::size_t ny_, stride_, oz_, oy_, ox_;
  std::vector<std::uint8_t> clean_;    // per row of the block: 1 no label outside, 0 some
  std::vector<std::ptrdiff_t> heldZ_;  // per kept row: the plane it holds
  std::vector<u32> planes_;
  LabelSet& cut_;
  bool& outside_;
};

// The rows of a block as the scan reads them: uint32 labels. Those of another width are
// narrowed once into rows of two planes (the scan of plane z reads planes z and z + 1), and
// every row is checked once against the labels its type may hold (a signed volume's negative
// labels, labels above 2^32 - 1): a label the tables cannot hold is refused, not wrapped round.
template <class T>
class Narrowed {
 public:
  Narrowed(const BlockOf<T>& b, const LabelRange& range)
      : ny_(b.ny), nx_(b.nx), stride_(b.nx + 16), range_(range), heldZ_(2 * b.ny, -1) {
    if (!passThrough()) planes_.assign(2 * ny_ * stride_, 0);
  }

  // Row (z, y) of the block as uint32 labels, from `given` (the row as the block holds it).
  inline __attribute__((always_inline)) const u32* get(const T* given, std::size_t z,
                                                       std::size_t y) {
    if constexpr (std::is_same_v<T, u32>) {
      if (range_.top == std::numeric_limits<u32>::max()) return given;
    }
    const std::size_t slot = (z & 1) * ny_ + y;
    u32* row = passThrough() ? nullptr : planes_.data() + slot * stride_;
    if (heldZ_[slot] != std::ptrdiff_t(z)) {
      T most = 0;
      for (std::size_t x = 0; x < nx_; ++x) most = given[x] > most ? given[x] : most;
      if (!range_.holds(most)) refuse(given);
      if (row) std::copy_n(given, nx_, row);
      heldZ_[slot] = std::ptrdiff_t(z);
    }
    return row ? row : reinterpret_cast<const u32*>(given);
  }

 private:
  static constexpr bool passThrough() { return std::is_same_v<T, u32>; }

  // The first label of the row beyond the range, by the caller's value.
  __attribute__((noinline)) void refuse(const T* given) const {
    for (std::size_t x = 0; x < nx_; ++x) {
      if (!range_.holds(given[x])) range_.refuse(given[x]);
    }
  }

  std::size_t ny_, nx_, stride_;
  LabelRange range_;
  std::vector<std::ptrdiff_t> heldZ_;  // per row kept: the plane it holds
  std::vector<u32> planes_;
};

template <bool Geometry, class L>
inline __attribute__((always_inline)) bool scan(Summarise summarise, Cubes8 cubes8, Ends8 ends8,
                                                Compress compress, Classify classify,
                                                const BlockOf<L>& b, const LabelRange& range,
                                                PairSums& out, GrainSums& grains, MaskFound* found,
                                                qs::Interrupt& stop) {
  Accumulator<Geometry> acc(out);
  GrainAccumulator per(b.ox);
  // Rows beyond the block read as zeros, one more voxel than a row, plus a vector's worth.
  const std::vector<u32> zeros(b.nx + 16, 0);
  const std::size_t ox = b.oz && b.oy ? b.ox : 0;
  std::optional<MaskRows> maskRows;
  std::optional<MaskedRows> masked;
  LabelSet cut;
  bool outside = false, writing = false;
  if (b.mask && ox) {
    maskRows.emplace(*b.mask, 0, std::ptrdiff_t(b.nz));
    masked.emplace(*maskRows, b, cut, outside);
  }
  // The rows as the block holds them, and as uint32 labels.
  // Lambdas inlined into the scan, whose vector target (AVX2) they then share.
  const auto held = [&](std::size_t z, std::size_t y) __attribute__((always_inline)) {
    return b.data + std::ptrdiff_t(z) * b.sz + std::ptrdiff_t(y) * b.sy;
  };
  Narrowed<L> narrowed(b, range);
  const auto given = [&](std::size_t z, std::size_t y)
                         __attribute__((always_inline)) { return narrowed.get(held(z, y), z, y); };
  const auto row = [&](std::size_t z, std::size_t y) __attribute__((always_inline)) -> const u32* {
    if (z >= b.nz || y >= b.ny) return zeros.data();
    return masked ? masked->get(given(z, y), z, y) : given(z, y);
  };
  // The last cube of a row, when the block has no voxel x + 1 there (no halo along x), is
  // classified from copies of its rows padded with zeros.
  std::vector<u32> tail(4 * 16, 0);
  // The summaries of the row pairs of the cube rows y and y + 1 (twoLabels); beyond the rows'
  // end, those of background, which the last cubes of a row without a halo read.
  const std::size_t width = b.nx + 16;
  std::vector<u32> sums(4 * width, 0);
  u32 *lo0 = sums.data(), *hi0 = lo0 + width, *lo1 = hi0 + width, *hi1 = lo1 + width;
  std::fill(lo0, hi0, ~u32(0));
  std::fill(lo1, hi1, ~u32(0));
  // A row's flagged cubes and run ends, gathered without a branch per bit and then handled in
  // order: the branches of a loop over the bits of each flag word are not predictable.
  std::vector<u32> cubes(b.nx + 16), ends(b.nx + 16);
  for (std::size_t z = 0; z < b.oz && ox; ++z) {
    if (stop.requested(b.oy * ox)) return false;
    const u64 gz = b.z0 + z;
    summarise(row(z, 0), row(z + 1, 0), b.nx, lo1, hi1);
    for (std::size_t y = 0; y < b.oy; ++y) {
      const u64 gy = b.y0 + y;
      if (z + 1 < b.nz && y + 3 < b.ny) {
        // The rows of plane z + 1 are read first a row ahead of plane z's, and the masked rows
        // read a row's voxels outside first, out of the order of its cache lines: fetched
        // ahead, they cost no wait.
        const char* next = reinterpret_cast<const char*>(held(z + 1, y + 3));
        for (std::size_t k = 0; k < b.nx * sizeof(L); k += 64) __builtin_prefetch(next + k);
      }
      const Rows R{{row(z, y), row(z, y + 1), row(z + 1, y), row(z + 1, y + 1)}};
      if (b.out && masked) {
        if (!writing && R.r[0] != given(z, y)) {
          writing = true;
          for (std::size_t zz = 0; zz <= z; ++zz) {
            for (std::size_t yy = 0; yy < (zz == z ? y : b.oy); ++yy) {
              std::copy_n(held(zz, yy), ox,
                          b.out + std::ptrdiff_t(zz) * b.osz + std::ptrdiff_t(yy) * b.osy);
            }
          }
        }
        if (writing) {
          std::copy_n(R.r[0], ox, b.out + std::ptrdiff_t(z) * b.osz + std::ptrdiff_t(y) * b.osy);
        }
      }
      std::swap(lo0, lo1);
      std::swap(hi0, hi1);
      summarise(R.r[1], R.r[3], b.nx, lo1, hi1);
      const Summary S{lo0, hi0, lo1, hi1};
      std::size_t nCubes = 0, nEnds = 0;
      for (std::size_t x = 0; x < ox; x += 8) {
        const unsigned keep = ox - x >= 8 ? 0xFFu : (1u << (ox - x)) - 1;
        const unsigned f = cubes8(S, x) & keep;
        compress(f, x, &cubes[nCubes]);
        nCubes += unsigned(__builtin_popcount(f));
      }
      // Run ends at x < ox - 1 (the row's last run ends with the own voxels); ends8 reads up to
      // x + 8, which must lie in the block's row.
      std::size_t x = 0;
      for (; x + 8 < b.nx && x + 8 < ox; x += 8) {
        const unsigned f = ends8(R.r[0], x);
        compress(f, x, &ends[nEnds]);
        nEnds += unsigned(__builtin_popcount(f));
      }
      for (; x + 1 < ox; ++x) {
        if (R.r[0][x] != R.r[0][x + 1]) ends[nEnds++] = u32(x);
      }
      for (std::size_t i = 0; i < nCubes; ++i) {
        const std::size_t xx = cubes[i];
        if (xx + 1 < b.nx) {
          acc.cube(classify, R, xx, gz, gy, b.x0 + xx);
          continue;
        }
        Rows T;
        for (int k = 0; k < 4; ++k) {
          u32* t = &tail[16 * std::size_t(k)];
          t[0] = R.r[k][xx];
          T.r[k] = t;
        }
        acc.cube(classify, T, 0, gz, gy, b.x0 + xx);
      }
      // The row's last run ends with the own voxels.
      if (nEnds == 0 || ends[nEnds - 1] != ox - 1) ends[nEnds++] = u32(ox - 1);
      std::size_t start = 0;
      for (std::size_t i = 0; i < nEnds; ++i) {
        const std::size_t xe = ends[i];
        // Background runs are left out: their sums (slot 0) are never shown, and the branch
        // costs less than their update.
        if (R.r[0][xe]) per.run(R.r[0][xe], gz, gy, b.x0 + start, b.x0 + xe);
        start = xe + 1;
      }
      if (maskRows && !maskRows->calm(std::ptrdiff_t(z), std::ptrdiff_t(y))) {
        const u32* labels = given(z, y);
        // The labels outside are known (MaskedRows): the voxels inside next to one are left.
        cutOfRow(*maskRows, std::ptrdiff_t(z), std::ptrdiff_t(y), labels, ox, false, cut, outside,
                 [](const u32* r, std::size_t n, auto&& f) { quarnel::forEachRun(r, n, f); });
      }
    }
  }
  acc.finish();
  grains = per.finish();
  if (found) {
    found->cut = cut.sorted();
    found->outside = outside;
    found->wrote = writing;
  }
  return true;
}

template <bool Geometry, class T>
bool scanSerial(const BlockOf<T>& b, const LabelRange& range, PairSums& out, GrainSums& grains,
                MaskFound* found, qs::Interrupt& stop) {
  return scan<Geometry>(SerialFlags::summarise, SerialFlags::cubes8, SerialFlags::ends8,
                        SerialFlags::compress, SerialFlags::classify, b, range, out, grains, found,
                        stop);
}

#if defined(__x86_64__) || defined(__i386__)
template <bool Geometry, class T>
__attribute__((target("avx2"))) bool scanAvx2(const BlockOf<T>& b, const LabelRange& range,
                                              PairSums& out, GrainSums& grains, MaskFound* found,
                                              qs::Interrupt& stop) {
  return scan<Geometry>(Avx2Flags::summarise, Avx2Flags::cubes8, Avx2Flags::ends8,
                        Avx2Flags::compress, Avx2Flags::classify, b, range, out, grains, found,
                        stop);
}
#endif

}  // namespace detail

// One table of pair sums, sorted by pair: a view of PairSums or of arrays given by a caller.
struct PairTable {
  const u32* pairs;   // (rows, 2)
  const u64* counts;  // (rows, kCounts)
  const u64* mid;     // (rows, 3), or null without geometry
  const i64* vec;     // (rows, 3), or null without geometry
  std::size_t rows;
};

inline PairTable tableOf(const PairSums& s) {
  return {s.pairs.data(), s.counts.data(), s.mid.empty() ? nullptr : s.mid.data(),
          s.vec.empty() ? nullptr : s.vec.data(), s.pairs.size() / 2};
}

// Several pair tables merged by pair (the combine step of grainkit.contacts), sums added; the
// result is sorted by pair. Integer addition is associative, so any order of merges gives the
// same sums. Refuses, naming `fn`, a table that is not sorted by pair (each pair once).
inline void mergePairTables(const char* fn, const std::vector<PairTable>& tables, bool geometry,
                            PairSums& out) {
  const auto key = [](const PairTable& t, std::size_t r) {
    return (u64(t.pairs[2 * r]) << 32) | t.pairs[2 * r + 1];
  };
  std::size_t total = 0;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    total += tables[t].rows;
    for (std::size_t r = 1; r < tables[t].rows; ++r) {
      if (key(tables[t], r - 1) >= key(tables[t], r)) {
        qs::failValue(qs::cat(fn, ": table ", t, " must be sorted by pair, each pair once; row ", r,
                              " is not"));
      }
    }
  }
  out.pairs.reserve(2 * total);
  out.counts.reserve(kCounts * total);
  if (geometry) {
    out.mid.reserve(3 * total);
    out.vec.reserve(3 * total);
  }
  // A k-way merge on a heap of (next key, table): n log k, whatever the number of tables.
  std::vector<std::pair<u64, std::size_t>> heap;
  std::vector<std::size_t> next(tables.size(), 0);
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (tables[t].rows) heap.emplace_back(key(tables[t], 0), t);
  }
  const auto later = [](const auto& a, const auto& b) { return a > b; };
  std::make_heap(heap.begin(), heap.end(), later);
  u64 last = 0;  // no pair: labels are nonzero
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const auto [k, t] = heap.back();
    const PairTable& T = tables[t];
    const std::size_t r = next[t]++;
    if (next[t] < T.rows) {
      heap.back() = {key(T, next[t]), t};
      std::push_heap(heap.begin(), heap.end(), later);
    } else {
      heap.pop_back();
    }
    if (k != last) {
      out.pairs.insert(out.pairs.end(), {T.pairs[2 * r], T.pairs[2 * r + 1]});
      out.counts.insert(out.counts.end(), T.counts + kCounts * r, T.counts + kCounts * (r + 1));
      if (geometry) {
        out.mid.insert(out.mid.end(), T.mid + 3 * r, T.mid + 3 * r + 3);
        out.vec.insert(out.vec.end(), T.vec + 3 * r, T.vec + 3 * r + 3);
      }
      last = k;
      continue;
    }
    const std::size_t o = out.pairs.size() / 2 - 1;
    for (std::size_t c = 0; c < kCounts; ++c)
      out.counts[kCounts * o + c] += T.counts[kCounts * r + c];
    if (geometry) {
      for (int a = 0; a < 3; ++a) {
        out.mid[3 * o + a] += T.mid[3 * r + a];
        out.vec[3 * o + a] += T.vec[3 * r + a];
      }
    }
  }
}

// Per-label sums of several blocks merged by label, as grainkit's merge_sums merges them: counts
// and moments added, boxes widened. Each table sorted by label; so is the result.
inline void mergeGrainTables(const std::vector<const GrainSums*>& tables, GrainSums& out) {
  std::vector<std::pair<u32, std::size_t>> heap;
  std::vector<std::size_t> next(tables.size(), 0);
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (!tables[t]->labels.empty()) heap.emplace_back(tables[t]->labels[0], t);
  }
  const auto later = [](const auto& a, const auto& b) { return a > b; };
  std::make_heap(heap.begin(), heap.end(), later);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const auto [label, t] = heap.back();
    const GrainSums& T = *tables[t];
    const std::size_t r = next[t]++;
    if (next[t] < T.labels.size()) {
      heap.back() = {T.labels[next[t]], t};
      std::push_heap(heap.begin(), heap.end(), later);
    } else {
      heap.pop_back();
    }
    if (out.labels.empty() || out.labels.back() != label) {
      out.labels.push_back(label);
      out.count.push_back(T.count[r]);
      out.first.insert(out.first.end(), &T.first[3 * r], &T.first[3 * r] + 3);
      out.second.insert(out.second.end(), &T.second[6 * r], &T.second[6 * r] + 6);
      out.box.insert(out.box.end(), &T.box[6 * r], &T.box[6 * r] + 6);
      continue;
    }
    const std::size_t o = out.labels.size() - 1;
    out.count[o] += T.count[r];
    for (int a = 0; a < 3; ++a) out.first[3 * o + a] += T.first[3 * r + a];
    for (int a = 0; a < 6; ++a) out.second[6 * o + a] += T.second[6 * r + a];
    for (int a = 0; a < 3; ++a) {
      out.box[6 * o + 2 * a] = std::min(out.box[6 * o + 2 * a], T.box[6 * r + 2 * a]);
      out.box[6 * o + 2 * a + 1] = std::max(out.box[6 * o + 2 * a + 1], T.box[6 * r + 2 * a + 1]);
    }
  }
}

// The contacts of one connectivity and their geometry, finished from merged sums: the only step
// that divides. Rows in pair order.
struct Finished {
  std::vector<u32> pairs;                                    // (c, 2)
  std::vector<double> area, centre, normal, branch, length;  // (c,), (c, 3) x 3, (c,)
};

// sums: merged PairSums (with geometry); the grains' sorted labels, voxel counts and first
// moments (n, 3 per row); connectivity 6, 18 or 26; spacing the voxel size (dz, dy, dx).
// Refuses, naming `fn`, unsorted labels and a pair with a label that is not among them.
//
// A face normal to axis a has the area of the voxel's other two sides. The normal is the sum of
// the offsets over the touching voxel pairs, in voxels, divided by the spacing per axis: for
// the pairs across a plane of unit normal n, each physical offset d occurs in proportion to
// d . n, and the 26 offsets' second moment is 18 diag(spacing^2), so the sum of physical
// offsets is proportional to diag(spacing^2) n. Cubic voxels skip the division, which changes
// no direction.
inline void finishPairs(const char* fn, const u32* pairs, const u64* counts, const u64* mid,
                        const i64* vec, std::size_t rows, const u32* label, const u64* voxels,
                        const u64* first, std::size_t grains, int connectivity,
                        const double spacing[3], Finished& out) {
  for (std::size_t i = 1; i < grains; ++i) {
    if (label[i - 1] >= label[i]) {
      qs::failValue(qs::cat(fn, ": label must be sorted, each label once; entry ", i, " is not"));
    }
  }
  constexpr std::size_t kNone = ~std::size_t(0);
  // Label -> row: a direct table where the labels are dense enough, else a binary search.
  const u64 top = grains ? label[grains - 1] : 0;
  const bool dense = top < 16 * u64(grains) + 65536;
  std::vector<std::size_t> rowOf(dense ? std::size_t(top) + 1 : 0, kNone);
  if (dense) {
    for (std::size_t i = 0; i < grains; ++i) rowOf[label[i]] = i;
  }
  const auto find = [&](u32 l) -> std::size_t {
    if (dense) return l <= top ? rowOf[l] : kNone;
    const u32* at = std::lower_bound(label, label + grains, l);
    return at != label + grains && *at == l ? std::size_t(at - label) : kNone;
  };
  const double* s = spacing;
  const bool cubic = s[0] == s[1] && s[1] == s[2];
  const double faceArea[3] = {s[1] * s[2], s[0] * s[2], s[0] * s[1]};
  // measure's centroids, to the bit: the same sums, the same operations; once per grain, not
  // once per pair and end.
  std::vector<double> centroids(3 * grains);
  for (std::size_t g = 0; g < grains; ++g) {
    for (int a = 0; a < 3; ++a) {
      centroids[3 * g + std::size_t(a)] =
          double(first[3 * g + std::size_t(a)]) / double(voxels[g]) * s[a];
    }
  }
  const auto centroid = [&](std::size_t g, int a) { return centroids[3 * g + std::size_t(a)]; };
  out.pairs.reserve(2 * rows);
  out.area.reserve(rows);
  out.length.reserve(rows);
  for (auto* v : {&out.centre, &out.normal, &out.branch}) v->reserve(3 * rows);
  for (std::size_t r = 0; r < rows; ++r) {
    const u64* n = counts + kCounts * r;
    const u64 faces = n[0] + n[1] + n[2];
    const bool keep = connectivity == 6    ? faces > 0
                      : connectivity == 18 ? (faces > 0 || n[3] > 0)
                                           : true;
    if (!keep) continue;
    const std::size_t ga = find(pairs[2 * r]), gb = find(pairs[2 * r + 1]);
    if (ga == kNone || gb == kNone) {
      qs::failValue(qs::cat(fn, ": pair (", pairs[2 * r], ", ", pairs[2 * r + 1],
                            ") has a label without grain sums"));
    }
    out.pairs.insert(out.pairs.end(), {pairs[2 * r], pairs[2 * r + 1]});
    out.area.push_back(cubic ? double(faces) * faceArea[0]
                             : double(n[0]) * faceArea[0] + double(n[1]) * faceArea[1] +
                                   double(n[2]) * faceArea[2]);
    const double total = double(faces + n[3] + n[4]);
    double v[3], b[3];
    for (int a = 0; a < 3; ++a) {
      out.centre.push_back(double(mid[3 * r + a]) / (2 * total) * s[a]);
      v[a] = cubic ? double(vec[3 * r + a]) : double(vec[3 * r + a]) / s[a];
      b[a] = centroid(gb, a) - centroid(ga, a);
      out.branch.push_back(b[a]);
    }
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int a = 0; a < 3; ++a) {
      out.normal.push_back(len > 0 ? v[a] / len : std::numeric_limits<double>::quiet_NaN());
    }
    out.length.push_back(std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]));
  }
}

// The contact sums of one block (PairSums) and the per-label sums of its own voxels (GrainSums).
// Returns false, with the sums incomplete, when `stop` asked to stop (polled once per plane).
// With a mask (b.mask), `found` (if given) receives what the pass finds of it. A label beyond
// `range` (of the block or its halo, inside the mask or not) is refused with
// std::invalid_argument.
template <class T>
inline bool contactSums(const BlockOf<T>& b, bool geometry, PairSums& out, GrainSums& grains,
                        qs::Interrupt& stop, MaskFound* found = nullptr,
                        const LabelRange& range = LabelRange::of<T>(false, "contact_sums",
                                                                    "block")) {
#if defined(__x86_64__) || defined(__i386__)
  if (qs::simd::allows(qs::simd::Level::avx2)) {
    return geometry ? detail::scanAvx2<true>(b, range, out, grains, found, stop)
                    : detail::scanAvx2<false>(b, range, out, grains, found, stop);
  }
#endif
  return geometry ? detail::scanSerial<true>(b, range, out, grains, found, stop)
                  : detail::scanSerial<false>(b, range, out, grains, found, stop);
}

// The contact sums and per-label sums of a whole volume (b: its own extents equal its extents,
// no halo), in z-slabs of `planes` planes on `threads` OpenMP threads (0: OpenMP's default),
// each slab reading the next plane as its halo, merged as the per-block sums of any partition
// merge: the same integers as one block. Returns false, with the sums incomplete, when `stop`
// asked to stop; only the calling thread (thread 0 of the team) polls it.
template <class T>
inline bool volumeContactSums(const BlockOf<T>& b, bool geometry, std::size_t planes, int threads,
                              PairSums& out, GrainSums& grains, qs::Interrupt& stop,
                              MaskFound* found = nullptr,
                              const LabelRange& range = LabelRange::of<T>(false, "contact_sums",
                                                                          "volume")) {
  planes = std::max<std::size_t>(planes, 1);
  const std::size_t slabs = b.oz ? (b.oz + planes - 1) / planes : 0;
  if (slabs <= 1) return contactSums(b, geometry, out, grains, stop, found, range);
  std::vector<PairSums> pairSums(slabs);
  std::vector<GrainSums> grainSums(slabs);
  std::vector<MaskFound> maskFound(slabs);
  std::vector<SampleMask> slabMasks(b.mask ? slabs : 0);
  const int team = int(std::min<std::size_t>(
      threads > 0 ? std::size_t(threads) : std::size_t(omp_get_max_threads()), slabs));
  std::atomic<bool> stopped{false};
  std::exception_ptr error;
  const qs::Interrupt::Poll pollFlag = [](void* flag) {
    return static_cast<std::atomic<bool>*>(flag)->load(std::memory_order_relaxed);
  };
#pragma omp parallel num_threads(team)
  {
    const bool caller = omp_get_thread_num() == 0;
    qs::Interrupt watch(pollFlag, &stopped);
#pragma omp for schedule(dynamic, 1)
    for (std::size_t k = 0; k < slabs; ++k) {
      if (stopped.load(std::memory_order_relaxed)) continue;
      const std::size_t z0 = k * planes, own = std::min(planes, b.oz - z0);
      BlockOf<T> slab = b;
      slab.data = b.data + std::ptrdiff_t(z0) * b.sz;
      slab.oz = own;
      slab.nz = std::min(own + 1, b.nz - z0);
      slab.z0 = b.z0 + z0;
      if (b.out) slab.out = b.out + std::ptrdiff_t(z0) * b.osz;
      if (b.mask) {
        // The slab's mask reads the planes next to it in the volume's as its halo.
        SampleMask& m = slabMasks[k];
        m = *b.mask;
        m.data = b.mask->data + std::ptrdiff_t(z0) * m.sz;
        m.nz = slab.nz;
        m.before[0] = z0 > 0 || b.mask->before[0];
        m.after[0] = z0 + slab.nz < b.nz || b.mask->after[0];
        slab.mask = &m;
      }
      try {
        const bool done = contactSums(slab, geometry, pairSums[k], grainSums[k],
                                      caller ? stop : watch, &maskFound[k], range);
        if (!done) stopped.store(true, std::memory_order_relaxed);
      } catch (...) {
#pragma omp critical(grainkit_contacts_error)
        if (!error) error = std::current_exception();
        stopped.store(true, std::memory_order_relaxed);
      }
    }
  }
  if (error) std::rethrow_exception(error);
  if (stopped.load() || stop.stopped()) return false;
  std::vector<PairTable> tables;
  std::vector<const GrainSums*> grainTables;
  for (std::size_t k = 0; k < slabs; ++k) {
    tables.push_back(tableOf(pairSums[k]));
    grainTables.push_back(&grainSums[k]);
  }
  mergePairTables("contact_sums", tables, geometry, out);
  mergeGrainTables(grainTables, grains);
  if (found && b.mask) {
    for (const MaskFound& f : maskFound) {
      found->cut.insert(found->cut.end(), f.cut.begin(), f.cut.end());
      found->outside = found->outside || f.outside;
      found->wrote = found->wrote || f.wrote;
    }
    if (b.out && found->wrote) {
      // The slabs without a label outside are their own masked voxels.
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
      for (std::size_t k = 0; k < slabs; ++k) {
        if (maskFound[k].wrote) continue;
        const std::size_t z0 = k * planes, own = std::min(planes, b.oz - z0);
        for (std::size_t z = z0; z < z0 + own; ++z) {
          for (std::size_t y = 0; y < b.oy; ++y) {
            std::copy_n(b.data + std::ptrdiff_t(z) * b.sz + std::ptrdiff_t(y) * b.sy, b.ox,
                        b.out + std::ptrdiff_t(z) * b.osz + std::ptrdiff_t(y) * b.osy);
          }
        }
      }
    }
    std::sort(found->cut.begin(), found->cut.end());
    found->cut.erase(std::unique(found->cut.begin(), found->cut.end()), found->cut.end());
  }
  return true;
}

}  // namespace contacts
}  // namespace grainkit
