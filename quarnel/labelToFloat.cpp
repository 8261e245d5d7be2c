// labelToFloat(labels, labelValues, valueVolume): valueVolume[i] = labelValues[labels[i]] for
// every voxel whose label a has 1 <= a < M (M entries in labelValues); the 32 bits are copied as
// they are, so NaN payloads and infinities arrive unchanged. Background and labels beyond the
// table leave valueVolume as the caller filled it. Flat indices in memory order, split into one
// contiguous block per thread of a single OpenMP region (runtime's default thread count); each
// output element is written by one thread only, so the result does not depend on the threads.
#include "core.hpp"
#include "kernels.hpp"
#include "labelScan.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace quarnel {

namespace {
// Values are moved as 32-bit patterns: a float load and store may quieten a signalling NaN.
using MapFn = void (*)(const std::uint32_t*, std::size_t, const std::uint32_t*, std::uint64_t,
                       std::uint32_t*);

void mapSerial(const std::uint32_t* lab, std::size_t n, const std::uint32_t* values,
               std::uint64_t M, std::uint32_t* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t a = lab[i];
    if (std::uint64_t(a) - 1 < M - 1) out[i] = values[a];  // 1 <= a < M, with M >= 2
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Sixteen voxels at a time: masked gathers and masked stores touch only mapped lanes, and a
// block without one (background) is skipped, so its output is not even read. Signed gather
// indices need M <= 2^31.
__attribute__((target("avx2"))) void mapAvx2(const std::uint32_t* lab, std::size_t n,
                                             const std::uint32_t* values, std::uint64_t M,
                                             std::uint32_t* out) {
  const __m256i last = mappedLast(M);
  const int* base = reinterpret_cast<const int*>(values);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const auto* at = reinterpret_cast<const __m256i*>(lab + i);
    const __m256i a0 = _mm256_loadu_si256(at), a1 = _mm256_loadu_si256(at + 1);
    const __m256i m0 = mappedLanes(a0, last), m1 = mappedLanes(a1, last);
    const __m256i any = _mm256_or_si256(m0, m1);
    if (_mm256_testz_si256(any, any)) continue;
    const __m256i zero = _mm256_setzero_si256();
    auto* to = reinterpret_cast<int*>(out + i);
    _mm256_maskstore_epi32(to, m0, _mm256_mask_i32gather_epi32(zero, base, a0, m0, 4));
    _mm256_maskstore_epi32(to + 8, m1, _mm256_mask_i32gather_epi32(zero, base, a1, m1, 4));
  }
  mapSerial(lab + i, n - i, values, M, out + i);
}
#endif

MapFn pickMap() {
#if defined(__x86_64__) || defined(__i386__)
  if (qs::simd::allows(qs::simd::Level::avx2)) return mapAvx2;
#endif
  return mapSerial;
}
}  // namespace

void labelToFloat(const std::uint32_t* labels, std::size_t n, const float* labelValues,
                  std::size_t M, float* valueVolume) {
  static const MapFn vectorised = pickMap();
  // A table of 2^32 entries or more reaches every label.
  const std::uint64_t entries = std::min<std::uint64_t>(M, std::uint64_t(1) << 32);
  if (entries < 2 || n == 0) return;  // no voxel is mapped
  const MapFn run = entries <= (std::uint64_t(1) << 31) ? vectorised : mapSerial;
  const auto* in = labels;
  const auto* table = reinterpret_cast<const std::uint32_t*>(labelValues);
  auto* dst = reinterpret_cast<std::uint32_t*>(valueVolume);

  // Static split in thread order, in blocks of 16 voxels (a cache line of output when the arrays
  // are aligned to 64 bytes), so that no two threads write the same line.
  constexpr std::size_t kBlock = 16;
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
#pragma omp parallel
  {
    const auto T = static_cast<std::size_t>(omp_get_num_threads());
    const auto t = static_cast<std::size_t>(omp_get_thread_num());
    const std::size_t q = blocks / T, r = blocks % T;
    const std::size_t b0 = t * q + std::min(t, r), b1 = b0 + q + (t < r ? 1 : 0);
    const std::size_t i0 = std::min(n, b0 * kBlock), i1 = std::min(n, b1 * kBlock);
    run(in + i0, i1 - i0, table, entries, dst + i0);
  }
}

}  // namespace quarnel
