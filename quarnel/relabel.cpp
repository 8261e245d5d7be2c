// relabel(labels, labelMap): in place, every voxel whose label a has 1 <= a < M (M entries in
// labelMap) becomes labelMap[a]; background and labels beyond the map are left alone. Each voxel
// is looked up once with the label it holds on entry, so chains (3 -> 5, 5 -> 7) are not followed.
// One pass over the flat volume in memory order, on the calling thread.
#include "core.hpp"
#include "kernels.hpp"
#include "labelScan.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quarnel {

namespace {
using MapFn = void (*)(std::uint32_t*, std::size_t, const std::uint32_t*, std::uint64_t);

// One voxel after another, storing only what changes. This is also the order that decides the
// result when labelMap lies inside labels, where a store can change a later lookup.
void relabelSerial(std::uint32_t* p, std::size_t n, const std::uint32_t* map, std::uint64_t M) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t a = p[i];
    if (std::uint64_t(a) - 1 < M - 1) {  // 1 <= a < M, with M >= 2
      const std::uint32_t b = map[a];
      if (b != a) p[i] = b;
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen labels at a time: masked gathers fetch the entries of the mapped lanes, and the block
// is stored only when a label changes, so background and unchanged stretches stay clean in cache
// and are never written back. One test per sixteen labels instead of eight halves the branches
// that a packing's alternation of grain and background gets wrong. The gather's indices are
// signed, hence M <= 2^31.
__attribute__((target("avx2"))) void relabelAvx2(std::uint32_t* p, std::size_t n,
                                                 const std::uint32_t* map, std::uint64_t M) {
  const __m256i last = mappedLast(M);
  const int* base = reinterpret_cast<const int*>(map);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    auto* at = reinterpret_cast<__m256i*>(p + i);
    const __m256i a0 = _mm256_loadu_si256(at), a1 = _mm256_loadu_si256(at + 1);
    const __m256i m0 = mappedLanes(a0, last), m1 = mappedLanes(a1, last);
    const __m256i any = _mm256_or_si256(m0, m1);
    if (_mm256_testz_si256(any, any)) continue;
    const __m256i b0 = _mm256_mask_i32gather_epi32(a0, base, a0, m0, 4);
    const __m256i b1 = _mm256_mask_i32gather_epi32(a1, base, a1, m1, 4);
    const __m256i same = _mm256_and_si256(_mm256_cmpeq_epi32(a0, b0), _mm256_cmpeq_epi32(a1, b1));
    if (_mm256_movemask_epi8(same) == -1) continue;
    _mm256_storeu_si256(at, b0);
    _mm256_storeu_si256(at + 1, b1);
  }
  relabelSerial(p + i, n - i, map, M);
}
#endif

MapFn pickRelabel() {
#if defined(__x86_64__) || defined(__i386__)
  if (qs::simd::allows(qs::simd::Level::avx2)) return relabelAvx2;
#endif
  return relabelSerial;
}
}  // namespace

void relabel(std::uint32_t* labels, std::size_t n, const std::uint32_t* labelMap, std::size_t M) {
  static const MapFn vectorised = pickRelabel();
  // A map of 2^32 entries or more reaches every label.
  const std::uint64_t entries = std::min<std::uint64_t>(M, std::uint64_t(1) << 32);
  if (entries < 2 || n == 0) return;  // no label is mapped
  const bool vectorOk =
      entries <= (std::uint64_t(1) << 31) &&
      !qs::overlaps(labels, n * sizeof(std::uint32_t), labelMap, M * sizeof(std::uint32_t));
  (vectorOk ? vectorised : relabelSerial)(labels, n, labelMap, entries);
}

}  // namespace quarnel
