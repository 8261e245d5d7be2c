// Scanning a label volume by runs: a run is a maximal stretch of equal labels along x within one
// (z, y) row. The per-label kernels do O(1) or O(run) work per run instead of per voxel, and
// visit the voxels of every label in C order (z, then y, then x), the order their sums depend on.
// Everything here runs on the calling thread.
#pragma once

#include "core.hpp"
#include "interrupt.hpp"
#include "kernels.hpp"
#include "simd.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quarnel {

#if defined(__x86_64__) || defined(__i386__)
// Lanes of eight labels that a table of M entries maps (1 <= a < M, M >= 2), given
// last = M - 1 with its sign bit flipped: a - 1 < M - 1 as unsigned numbers is a signed
// comparison once both sign bits are flipped.
__attribute__((target("avx2"))) inline __attribute__((always_inline)) __m256i
mappedLanes(__m256i a, __m256i last) {
  const __m256i key =
      _mm256_xor_si256(_mm256_sub_epi32(a, _mm256_set1_epi32(1)), _mm256_set1_epi32(INT32_MIN));
  return _mm256_cmpgt_epi32(last, key);
}

__attribute__((target("avx2"))) inline __m256i mappedLast(std::uint64_t M) {
  return _mm256_set1_epi32(static_cast<int>(std::uint32_t(M - 1) ^ 0x80000000u));
}
#endif

// One row of a bounding-box table: inclusive ranges, zmin first.
struct Box {
  std::uint16_t z0, z1, y0, y1, x0, x1;
  bool scanned() const { return z0 <= z1 && y0 <= y1 && x0 <= x1; }
  std::uint64_t voxels() const {
    return scanned() ? std::uint64_t(z1 - z0 + 1) * (y1 - y0 + 1) * (x1 - x0 + 1) : 0;
  }
};
static_assert(sizeof(Box) == 6 * sizeof(std::uint16_t), "a Box is one table row");

// Run starts of one row of n labels: bit p % 64 of starts[p / 64] is set when p == 0 or
// row[p] != row[p - 1]. Built with vector compares (AVX2 where the processor has it), so finding
// runs costs no branch per run; one row is at most 65536 labels wide.
namespace detail {
constexpr std::size_t kMaxRow = 65536;
using RunStartsFn = void (*)(const std::uint32_t*, std::size_t, std::uint64_t*);

inline void runStartsTail(const std::uint32_t* row, std::size_t p, std::size_t n,
                          std::uint64_t* starts) {
  for (; p < n; ++p) {
    if (p == 0 || row[p] != row[p - 1]) starts[p >> 6] |= std::uint64_t(1) << (p & 63);
  }
}

// differ(row, q) gives the 8 run-start bits of row[q..q+8). Each 64-bit word is gathered in a
// register and stored once: or-ing chunks into memory would chain every chunk to the last.
// starts must be zeroed.
template <class Differ>
inline __attribute__((always_inline)) void runStartsWith(Differ differ, const std::uint32_t* row,
                                                         std::size_t n, std::uint64_t* starts) {
  const std::size_t whole = n & ~std::size_t(7);
  std::size_t q = 0;
  for (; q + 64 <= whole; q += 64) {
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < 64; k += 8) word |= differ(row, q + k) << k;
    starts[q >> 6] = word;
  }
  std::uint64_t word = 0;
  for (std::size_t k = 0; q + k < whole; k += 8) word |= differ(row, q + k) << k;
  if (q < whole) starts[q >> 6] = word;
  runStartsTail(row, whole, n, starts);
  starts[0] |= 1;
}

#if defined(__x86_64__) || defined(__i386__)
// The first chunk compares with itself shifted by one lane, so nothing before row[0] is read.
__attribute__((target("avx2"))) inline __attribute__((always_inline)) std::uint64_t differAvx2(
    const std::uint32_t* row, std::size_t q) {
  const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + q));
  const __m256i prev =
      q ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + q - 1))
        : _mm256_permutevar8x32_epi32(cur, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
  const __m256i same = _mm256_cmpeq_epi32(cur, prev);
  return ~unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(same))) & 0xFFu;
}

__attribute__((target("avx2"))) inline void runStartsAvx2(const std::uint32_t* row, std::size_t n,
                                                          std::uint64_t* starts) {
  runStartsWith(differAvx2, row, n, starts);
}

inline __attribute__((always_inline)) std::uint64_t differSse2(const std::uint32_t* row,
                                                               std::size_t q) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + q));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + q + 4));
  const __m128i prevLo =
      q ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + q - 1)) : _mm_slli_si128(lo, 4);
  const __m128i prevHi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + q + 3));
  const unsigned sameLo = unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(lo, prevLo))));
  const unsigned sameHi = unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(hi, prevHi))));
  return ~(sameLo | (sameHi << 4)) & 0xFFu;
}
#endif

#if defined(__x86_64__) || defined(__i386__)
inline void runStartsSse2(const std::uint32_t* row, std::size_t n, std::uint64_t* starts) {
  runStartsWith(differSse2, row, n, starts);
}
#endif

inline void runStartsScalar(const std::uint32_t* row, std::size_t n, std::uint64_t* starts) {
  runStartsTail(row, 0, n, starts);
  starts[0] |= 1;
}

inline RunStartsFn pickRunStarts() {
#if defined(__x86_64__) || defined(__i386__)
  if (qs::simd::allows(qs::simd::Level::avx2)) return runStartsAvx2;
  if (qs::simd::allows(qs::simd::Level::sse2)) return runStartsSse2;
#endif
  return runStartsScalar;
}
}  // namespace detail

// f(label, x0, x1) for every run of row[0..n), inclusive ends, in increasing x. A row longer than
// the start masks (65536 labels) is taken in pieces of that length, so a run that crosses a
// piece boundary is reported as two adjacent runs; every consumer sums or bounds over voxels,
// which a split does not change.
template <class F>
inline void forEachRun(const std::uint32_t* row, std::size_t n, F&& f) {
  static const detail::RunStartsFn runStarts = detail::pickRunStarts();
  std::uint64_t starts[detail::kMaxRow / 64];
  for (std::size_t base = 0; base < n; base += detail::kMaxRow) {
    const std::uint32_t* piece = row + base;
    const std::size_t len = std::min(n - base, detail::kMaxRow);
    const std::size_t words = (len + 63) / 64;
    std::fill(starts, starts + words, std::uint64_t(0));
    runStarts(piece, len, starts);
    std::size_t begin = 0;
    std::uint32_t a = piece[0];
    std::uint64_t m = starts[0] & ~std::uint64_t(1);
    for (std::size_t w = 0;;) {
      while (m) {
        const std::size_t p = (w << 6) + unsigned(__builtin_ctzll(m));
        m &= m - 1;
        f(a, base + begin, base + p - 1);
        begin = p;
        a = piece[p];
      }
      if (++w == words) break;
      m = starts[w];
    }
    f(a, base + begin, base + len - 1);
  }
}

// Checks every row r in [first, L) with selected(r) that would be scanned against the volume:
// a scanned row must lie inside it. Returns the voxel count of those boxes.
template <class Selected>
std::uint64_t checkBoxes(const char* fn, const Box* boxes, std::size_t first, std::size_t L,
                         const Volume& vol, Selected&& selected) {
  std::uint64_t total = 0;
  for (std::size_t r = first; r < L; ++r) {
    const Box& b = boxes[r];
    if (!b.scanned() || !selected(r)) continue;
    if (b.z1 >= vol.nz || b.y1 >= vol.ny || b.x1 >= vol.nx) {
      qs::failValue(qs::cat(fn, ": boxes row ", r, " = (", b.z0, ", ", b.z1, ", ", b.y0, ", ", b.y1,
                            ", ", b.x0, ", ", b.x1, ") reaches outside labels of shape (", vol.nz,
                            ", ", vol.ny, ", ", vol.nx, ")"));
    }
    total += b.voxels();
  }
  return total;
}

// f(r, z, y, x0, x1) for the runs of label r inside box r, for every selected row r in
// [first, L), each label's runs in C order. Boxes must have passed checkBoxes; boxVoxels is what
// it returned. When the boxes cover a small part of the volume they are scanned one by one;
// otherwise a single pass over the volume clips every run to its label's box, which gives the
// same runs in the same order per label without re-reading overlapping boxes. Returns false,
// with only part of the runs visited, when `stop` asks to stop (asked once per plane of a box or
// of the volume).
template <class Selected, class F>
bool forEachLabelRun(const Volume& vol, const Box* boxes, std::size_t first, std::size_t L,
                     std::uint64_t boxVoxels, Selected&& selected, qs::Interrupt& stop, F&& f) {
  if (boxVoxels < vol.voxels() / 4) {
    for (std::size_t r = first; r < L; ++r) {
      const Box& b = boxes[r];
      if (!b.scanned() || !selected(r)) continue;
      const std::uint32_t label = static_cast<std::uint32_t>(r);
      const std::uint64_t plane = std::uint64_t(b.y1 - b.y0 + 1) * (b.x1 - b.x0 + 1);
      for (std::size_t z = b.z0; z <= b.z1; ++z) {
        if (stop.requested(plane)) return false;
        for (std::size_t y = b.y0; y <= b.y1; ++y) {
          forEachRun(vol.row(z, y) + b.x0, std::size_t(b.x1 - b.x0) + 1,
                     [&](std::uint32_t a, std::size_t x0, std::size_t x1) {
                       if (a == label) f(r, z, y, x0 + b.x0, x1 + b.x0);
                     });
        }
      }
    }
    return true;
  }
  for (std::size_t z = 0; z < vol.nz; ++z) {
    if (stop.requested(vol.ny * vol.nx)) return false;
    for (std::size_t y = 0; y < vol.ny; ++y) {
      forEachRun(vol.row(z, y), vol.nx, [&](std::uint32_t a, std::size_t x0, std::size_t x1) {
        if (a < first || a >= L) return;
        const Box& b = boxes[a];
        if (z < b.z0 || z > b.z1 || y < b.y0 || y > b.y1) return;
        x0 = std::max<std::size_t>(x0, b.x0);
        x1 = std::min<std::size_t>(x1, b.x1);
        if (x0 > x1 || !selected(a)) return;
        f(std::size_t(a), z, y, x0, x1);
      });
    }
  }
  return true;
}

// A bounding-box table of rows of six (declared with six columns).
inline const Box* boxRows(const std::uint16_t* boxes) {
  return reinterpret_cast<const Box*>(boxes);
}

}  // namespace quarnel
