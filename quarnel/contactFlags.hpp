// The flag pass shared by labelContacts and grainkit's per-chunk contacts: which voxels of a
// row have a diagonal neighbour of another label, as bits, with a portable and an AVX2 path.
// Plain C++; each path's functions are meant to be inlined into a function per path (see Path).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quarnel {
namespace contactFlags {

// The centre row (z, y) and the four rows that hold its diagonal neighbours, in the order in
// which they are examined: (z-1, y-1), (z-1, y+1), (z+1, y-1), (z+1, y+1).
struct Rows {
  const std::uint32_t* c;
  const std::uint32_t* n[4];
  std::uint32_t lastOk;  // the largest label that indexes the tables
};

// Voxel x needs a closer look when it is labelled and either has a labelled diagonal neighbour
// of another label or a label too large for the tables (which the close look reports).
inline bool flagged(const Rows& r, std::size_t x) {
  const std::uint32_t a = r.c[x];
  if (a == 0) return false;
  if (a > r.lastOk) return true;
  for (const std::uint32_t* n : r.n) {
    if ((n[x - 1] != 0 && n[x - 1] != a) || (n[x + 1] != 0 && n[x + 1] != a)) return true;
  }
  return false;
}

// Each path gives, for processors with and without AVX2:
// - flag8(r, x): the flags of voxels x .. x + 7 (reading x - 1 .. x + 8) as 8 bits;
// - around(r, x, a, nb): nb[k] = diagonal neighbour k of voxel x in the order they are examined,
//   and the bit mask of those foreign to a (neither 0 nor a), without a branch;
// - alike(nb, b): the bit mask of the neighbours equal to b.
struct SerialPath {
  static std::uint64_t flag8(const Rows& r, std::size_t x) {
    std::uint64_t f = 0;
    for (std::size_t k = 0; k < 8; ++k) f |= std::uint64_t(flagged(r, x + k)) << k;
    return f;
  }
  static unsigned around(const Rows& r, std::size_t x, std::uint32_t a, std::uint32_t* nb) {
    unsigned foreign = 0;
    for (int k = 0; k < 8; ++k) {
      nb[k] = r.n[k >> 1][(k & 1) ? x + 1 : x - 1];
      foreign |= unsigned((nb[k] != 0) & (nb[k] != a)) << k;
    }
    return foreign;
  }
  static unsigned alike(const std::uint32_t* nb, std::uint32_t b) {
    unsigned same = 0;
    for (int k = 0; k < 8; ++k) same |= unsigned(nb[k] == b) << k;
    return same;
  }
};

#if defined(__x86_64__) || defined(__i386__)
#define QUARNEL_AVX2 __attribute__((target("avx2"))) inline __attribute__((always_inline))
struct Avx2Path {
  // A lane is clear when every neighbour b is 0 or a, that is when min(b, b ^ a) is 0 as
  // unsigned numbers: or-ing those minima over the eight neighbours leaves the lanes with a
  // foreign one nonzero, in three operations per neighbour.
  QUARNEL_AVX2 static std::uint64_t flag8(const Rows& r, std::size_t x) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.c + x));
    if (_mm256_testz_si256(a, a)) return 0;  // background, half of a packing
    __m256i foreign = zero;
    for (const std::uint32_t* n : r.n) {
      for (std::size_t at : {x - 1, x + 1}) {
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n + at));
        foreign = _mm256_or_si256(foreign, _mm256_min_epu32(b, _mm256_xor_si256(b, a)));
      }
    }
    // a > lastOk as unsigned numbers, compared as signed after flipping the sign bits
    const __m256i bias = _mm256_set1_epi32(INT32_MIN);
    const __m256i big = _mm256_cmpgt_epi32(
        _mm256_xor_si256(a, bias), _mm256_set1_epi32(static_cast<int>(r.lastOk ^ 0x80000000u)));
    const __m256i calm = _mm256_andnot_si256(big, _mm256_cmpeq_epi32(foreign, zero));
    const __m256i skip = _mm256_or_si256(calm, _mm256_cmpeq_epi32(a, zero));
    return ~unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(skip))) & 0xFFu;
  }
  // Neighbours x - 1 and x + 1 of each row are lanes 0 and 2 of a load of x - 1 .. x + 1 (masked:
  // x + 2 can be past the end of the volume).
  QUARNEL_AVX2 static unsigned around(const Rows& r, std::size_t x, std::uint32_t a,
                                      std::uint32_t* nb) {
    const __m128i three = _mm_setr_epi32(-1, -1, -1, 0);
    __m128 m[4];
    for (int i = 0; i < 4; ++i) {
      m[i] =
          _mm_castsi128_ps(_mm_maskload_epi32(reinterpret_cast<const int*>(r.n[i] + x - 1), three));
    }
    const __m256i v =
        _mm256_castps_si256(_mm256_set_m128(_mm_shuffle_ps(m[2], m[3], _MM_SHUFFLE(2, 0, 2, 0)),
                                            _mm_shuffle_ps(m[0], m[1], _MM_SHUFFLE(2, 0, 2, 0))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(nb), v);
    const __m256i calm = _mm256_or_si256(_mm256_cmpeq_epi32(v, _mm256_setzero_si256()),
                                         _mm256_cmpeq_epi32(v, _mm256_set1_epi32(int(a))));
    return ~unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(calm))) & 0xFFu;
  }
  QUARNEL_AVX2 static unsigned alike(const std::uint32_t* nb, std::uint32_t b) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(nb));
    return unsigned(
        _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(v, _mm256_set1_epi32(int(b))))));
  }
};
#undef QUARNEL_AVX2
#endif

// A path's functions travel as pointers into the code that they specialise, which is inlined
// into a function per path: a direct call from a function without the AVX2 target could not
// inline them, through the pointers the compiler inlines them once they are constants.
struct Path {
  std::uint64_t (*flag8)(const Rows&, std::size_t);
  unsigned (*around)(const Rows&, std::size_t, std::uint32_t, std::uint32_t*);
  unsigned (*alike)(const std::uint32_t*, std::uint32_t);
};

template <class P>
constexpr Path pathOf() {
  return {P::flag8, P::around, P::alike};
}

// bits[(x - 1) / 64] bit (x - 1) % 64 = flagged(x) for x in 1 .. nx - 2, nx >= 3. Words are
// gathered in a register and stored whole; the last few voxels of a row come from one more block
// that overlaps the one before.
inline __attribute__((always_inline)) void flagsWith(const Path& P, const Rows& r, std::size_t nx,
                                                     std::uint64_t* bits) {
  const std::size_t m = nx - 2;
  const std::size_t whole = m & ~std::size_t(7);
  std::size_t j = 0;
  for (; j + 64 <= whole; j += 64) {
    std::uint64_t word = 0;
#pragma GCC unroll 8  // each block's early return otherwise keeps the loop rolled
    for (std::size_t k = 0; k < 64; k += 8) word |= P.flag8(r, j + k + 1) << k;
    bits[j >> 6] = word;
  }
  if (j == m) return;
  std::uint64_t word = 0;
  std::size_t k = 0;
  for (; j + k < whole; k += 8) word |= P.flag8(r, j + k + 1) << k;
  if (j + k < m) {
    if (m >= 8) {
      const std::size_t back = j + k + 8 - m;  // voxels already done at the start of the block
      word |= (P.flag8(r, m - 8 + 1) >> back) << k;
    } else {
      for (; k < m; ++k) word |= std::uint64_t(flagged(r, k + 1)) << k;
    }
  }
  bits[j >> 6] = word;
}

}  // namespace contactFlags
}  // namespace quarnel
