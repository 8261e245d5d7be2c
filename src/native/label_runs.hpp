// Runs of equal labels along x for label volumes of any unsigned width (uint8, uint16, uint32,
// uint64), and what a label type may hold, for grainkit's per-grain sums. A signed volume is
// read as the unsigned type of its width: its negative labels are the values above the largest
// signed one, which LabelRange refuses. Plain C++; no Python.
#pragma once

#include "core.hpp"
#include "simd.hpp"
// quarnel's runs of equal uint32 labels (AVX2 where the processor has it), by the path from
// here: the helpers' include paths do not name quarnel's directory.
#include "../../quarnel/labelScan.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace grainkit {

// The labels a volume of unsigned type T may hold as the per-grain sums read it: at most `top`
// (the tables give labels as uint32; a signed volume's negative values lie above its largest
// signed one). `fn` and `name` name the function and the parameter in what is refused.
struct LabelRange {
  std::uint64_t top = std::numeric_limits<std::uint32_t>::max();
  bool isSigned = false;  // the volume's values are the two's complement of `bits` bits
  int bits = 32;
  const char* fn = "";
  const char* name = "labels";

  // What a volume of unsigned type T (its values viewed so when signed) may hold.
  template <class T>
  static LabelRange of(bool isSigned, const char* fn, const char* name) {
    static_assert(std::is_unsigned_v<T>, "labels are read as unsigned numbers");
    constexpr int bits = int(8 * sizeof(T));
    const std::uint64_t widest = isSigned ? (std::uint64_t(1) << (bits - 1)) - 1
                                          : std::uint64_t(std::numeric_limits<T>::max());
    return {std::min<std::uint64_t>(widest, std::numeric_limits<std::uint32_t>::max()), isSigned,
            bits, fn, name};
  }

  bool holds(std::uint64_t label) const { return label <= top; }

  // Throws std::invalid_argument for a label beyond `top`, as the caller's value.
  [[noreturn]] void refuse(std::uint64_t label) const {
    if (isSigned && (bits == 64 || label >> (bits - 1))) {
      const std::int64_t value =
          bits == 64 ? std::int64_t(label) : std::int64_t(label) - (std::int64_t(1) << bits);
      if (value < 0)
        qs::failValue(qs::cat(fn, ": ", name, " must hold labels >= 0; got label ", value));
    }
    qs::failValue(qs::cat(fn, ": ", name, " must hold labels <= 2**32 - 1; got label ", label));
  }
};

namespace runs {

// Run starts of row[0, n): bit p of starts is set when p == 0 or row[p] != row[p - 1]. starts
// holds (n + 63) / 64 words, zeroed. same(row, q) gives the bits of the L labels from q that
// equal the label before them (q >= 1), first(row) those of the first 16 bytes (the first label
// compared with 0: nothing before row[0] is read), half(row, q) those of 16 bytes from q. Each
// word of 64 labels is gathered in a register and stored once.
template <class T, std::size_t L, class First, class Half, class Same>
inline __attribute__((always_inline)) void runStartsWith(First first, Half half, Same same,
                                                         const T* row, std::size_t n,
                                                         std::uint64_t* starts) {
  constexpr std::size_t H = 16 / sizeof(T);  // labels in 16 bytes
  constexpr auto bits = [](std::size_t lanes) {
    return lanes == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << lanes) - 1;
  };
  std::size_t p = 0;
  for (; p + 64 <= n; p += 64) {
    std::size_t k = 0;
    std::uint64_t word = 0;
    if (p == 0) {
      word = ~first(row) & bits(H);
      k = H;
    }
    for (; k + L <= 64; k += L) word |= (~same(row, p + k) & bits(L)) << k;
    for (; k < 64; k += H) word |= (~half(row, p + k) & bits(H)) << k;
    starts[p >> 6] = word;
  }
  for (p = std::max<std::size_t>(p, 1); p < n; ++p) {
    starts[p >> 6] |= std::uint64_t(row[p] != row[p - 1]) << (p & 63);
  }
  starts[0] |= 1;
}

template <class T>
void runStartsScalar(const T* row, std::size_t n, std::uint64_t* starts) {
  for (std::size_t p = 1; p < n; ++p) {
    starts[p >> 6] |= std::uint64_t(row[p] != row[p - 1]) << (p & 63);
  }
  starts[0] |= 1;
}

#if defined(__x86_64__) || defined(__i386__)
// The bits of the lanes of T where cur equals prev (16 bytes each).
template <class T>
inline __attribute__((always_inline)) std::uint64_t equalLanes(__m128i cur, __m128i prev) {
  if constexpr (sizeof(T) == 1) {
    return std::uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(cur, prev))));
  } else if constexpr (sizeof(T) == 2) {
    const __m128i e = _mm_cmpeq_epi16(cur, prev);
    return std::uint64_t(unsigned(_mm_movemask_epi8(_mm_packs_epi16(e, e))) & 0xFFu);
  } else if constexpr (sizeof(T) == 4) {
    return std::uint64_t(unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(cur, prev)))));
  } else {
    // Two 64-bit lanes: equal where both halves are.
    const __m128i e = _mm_cmpeq_epi32(cur, prev);
    const __m128i both = _mm_and_si128(e, _mm_shuffle_epi32(e, 0xB1));
    return std::uint64_t(unsigned(_mm_movemask_pd(_mm_castsi128_pd(both))));
  }
}

// 16 bytes from q, each label with the one before it.
template <class T>
inline __attribute__((always_inline)) std::uint64_t sameSse2(const T* row, std::size_t q) {
  return equalLanes<T>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + q)),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + q - 1)));
}

// The first 16 bytes, with themselves shifted by one label.
template <class T>
inline __attribute__((always_inline)) std::uint64_t firstSse2(const T* row) {
  const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
  return equalLanes<T>(cur, _mm_slli_si128(cur, sizeof(T)));
}

template <class T>
void runStartsSse2(const T* row, std::size_t n, std::uint64_t* starts) {
  runStartsWith<T, 16 / sizeof(T)>(firstSse2<T>, sameSse2<T>, sameSse2<T>, row, n, starts);
}

// 32 bytes a compare.
template <class T>
__attribute__((target("avx2"))) inline __attribute__((always_inline)) std::uint64_t sameAvx2(
    const T* row, std::size_t q) {
  const __m256i cur = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + q));
  const __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + q - 1));
  if constexpr (sizeof(T) == 1) {
    return std::uint64_t(unsigned(_mm256_movemask_epi8(_mm256_cmpeq_epi8(cur, prev))));
  } else if constexpr (sizeof(T) == 2) {
    // Packed within each 128-bit half: lanes 0-7 in bits 0-7, lanes 8-15 in bits 16-23.
    const __m256i e = _mm256_cmpeq_epi16(cur, prev);
    const unsigned m = unsigned(_mm256_movemask_epi8(_mm256_packs_epi16(e, e)));
    return std::uint64_t((m & 0xFFu) | ((m >> 8) & 0xFF00u));
  } else if constexpr (sizeof(T) == 4) {
    return std::uint64_t(
        unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(cur, prev)))));
  } else {
    return std::uint64_t(
        unsigned(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(cur, prev)))));
  }
}

template <class T>
__attribute__((target("avx2"))) void runStartsAvx2(const T* row, std::size_t n,
                                                   std::uint64_t* starts) {
  runStartsWith<T, 32 / sizeof(T)>(firstSse2<T>, sameSse2<T>, sameAvx2<T>, row, n, starts);
}
#endif

template <class T>
using RunStartsFn = void (*)(const T*, std::size_t, std::uint64_t*);

template <class T>
RunStartsFn<T> pickRunStarts() {
#if defined(__x86_64__) || defined(__i386__)
  if (qs::simd::allows(qs::simd::Level::avx2)) return runStartsAvx2<T>;
  if (qs::simd::allows(qs::simd::Level::sse2)) return runStartsSse2<T>;
#endif
  return runStartsScalar<T>;
}

constexpr std::size_t kPiece = 65536;

}  // namespace runs

// f(label, x0, x1) for every run of row[0, n), inclusive ends, in increasing x; a run longer
// than 65536 labels may come as adjacent pieces, which no sum or box tells apart.
template <class T, class F>
inline __attribute__((always_inline)) void forEachRun(const T* row, std::size_t n, F&& f) {
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    quarnel::forEachRun(row, n, f);
  } else {
    static const runs::RunStartsFn<T> runStarts = runs::pickRunStarts<T>();
    std::uint64_t starts[runs::kPiece / 64];
    for (std::size_t base = 0; base < n; base += runs::kPiece) {
      const T* piece = row + base;
      const std::size_t len = std::min(n - base, runs::kPiece);
      const std::size_t words = (len + 63) / 64;
      std::fill(starts, starts + words, std::uint64_t(0));
      runStarts(piece, len, starts);
      std::size_t begin = 0;
      T a = piece[0];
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
}

}  // namespace grainkit
