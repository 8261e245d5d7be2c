// Runs of equal labels along x for label volumes of any unsigned width (uint8, uint16, uint32,
// uint64), and what a label type may hold, for grainkit's per-grain sums. A signed volume is
// read as the unsigned type of its width: its negative labels are the values above the largest
// signed one, which LabelRange refuses. Plain C++; no Python.
#pragma once

#include "core.hpp"
// quarnel's runs of equal uint32 labels (AVX2 where the processor has it), by the path from
// here: the helpers' include paths do not name quarnel's directory.
#include "../../quarnel/labelScan.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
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
// holds (n + 63) / 64 words, zeroed.
template <class T>
inline void runStarts(const T* row, std::size_t n, std::uint64_t* starts) {
  std::size_t p = 1;
#if defined(__SSE2__)
  // 16 bytes a compare, each with the same bytes one label before it.
  constexpr std::size_t L = 16 / sizeof(T);
  const auto same = [&](std::size_t q) -> std::uint64_t {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + q));
    const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + q - 1));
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
  };
  // Words of 64 labels from p = 64 on are gathered in a register and stored once; the first
  // word starts at label 1 (nothing before row[0] is read).
  for (; p < 64 && p < n; ++p) starts[0] |= std::uint64_t(row[p] != row[p - 1]) << p;
  const std::size_t mask = (std::size_t(1) << L) - 1;
  for (; p + 64 <= n; p += 64) {
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < 64; k += L) word |= (~same(p + k) & mask) << k;
    starts[p >> 6] = word;
  }
#endif
  for (; p < n; ++p) starts[p >> 6] |= std::uint64_t(row[p] != row[p - 1]) << (p & 63);
  starts[0] |= 1;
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
    std::uint64_t starts[runs::kPiece / 64];
    for (std::size_t base = 0; base < n; base += runs::kPiece) {
      const T* piece = row + base;
      const std::size_t len = std::min(n - base, runs::kPiece);
      const std::size_t words = (len + 63) / 64;
      std::fill(starts, starts + words, std::uint64_t(0));
      runs::runStarts(piece, len, starts);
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
