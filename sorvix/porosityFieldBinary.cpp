// porosityFieldBinary(image, nodes, halfWidths, porosity): porosity[n] = mean pore value of the
// voxels counted in the cube of half width halfWidths[n] centred on node n = (z, y, x), clipped
// to the image. Values 0..100 count as they are, 101..254 as 100, and 255 is left out of the
// sum and of the count; a window with no counted voxel gives 0/0 = NaN. The sum and count are
// exact integers, so the result is float32(sum) / float32(count) whatever the visiting order.
// Window bounds are exact (64-bit), so any node position and half width is valid.
// Only porosity[0..N) is written, in node order; porosity must not share memory with an input
// (a window read after its node's result was written over a half width would be another one).
// Calling thread; an interrupt leaves the nodes from the one it stopped at unwritten.
#include "core.hpp"
#include "kernels.hpp"
#include "simd.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && defined(__x86_64__)
#define SORVIX_SSE2 1
#include <emmintrin.h>
#endif

namespace sorvix {

namespace {

constexpr std::uint8_t kLeftOut = 255;
constexpr std::uint8_t kFull = 100;

struct Tally {
  std::uint64_t sum = 0, count = 0;
};

#if defined(SORVIX_SSE2)
// 16 bytes of all-ones then 16 of zeros: loading at offset 16 - w masks the first w lanes.
alignas(16) constexpr std::uint8_t kLaneMask[32] = {255, 255, 255, 255, 255, 255, 255, 255,
                                                    255, 255, 255, 255, 255, 255, 255, 255};

// Per node the window's rows are added lane-wise into two 64-bit pairs (psadbw sums), read out
// once at the end. Rows are loaded 16 bytes at a time; a short tail is loaded whole when the
// 16 bytes stay inside the image and masked, else copied out first.
class RowTallySse2 {
 public:
  explicit RowTallySse2(const std::uint8_t* end) : end_(end) {}

  __attribute__((always_inline)) void add(const std::uint8_t* p, std::size_t w) {
    for (; w >= 16; p += 16, w -= 16) {
      addLanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8(-1));
    }
    if (w == 0) return;
    __m128i v;
    if (std::size_t(end_ - p) >= 16) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    } else {
      alignas(16) std::uint8_t tail[16] = {};
      std::memcpy(tail, p, w);
      v = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
    }
    addLanes(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kLaneMask + 16 - w)));
  }

  Tally take() {
    Tally t;
    t.sum = std::uint64_t(_mm_cvtsi128_si64(sum_)) +
            std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sum_, sum_)));
    t.count = std::uint64_t(_mm_cvtsi128_si64(count_)) +
              std::uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(count_, count_)));
    sum_ = count_ = _mm_setzero_si128();
    return t;
  }

 private:
  void addLanes(__m128i v, __m128i lanes) {
    const __m128i counted =
        _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(char(kLeftOut))), lanes);
    const __m128i value = _mm_and_si128(_mm_min_epu8(v, _mm_set1_epi8(char(kFull))), counted);
    const __m128i one = _mm_and_si128(counted, _mm_set1_epi8(1));
    sum_ = _mm_add_epi64(sum_, _mm_sad_epu8(value, _mm_setzero_si128()));
    count_ = _mm_add_epi64(count_, _mm_sad_epu8(one, _mm_setzero_si128()));
  }

  const std::uint8_t* end_;
  __m128i sum_ = _mm_setzero_si128(), count_ = _mm_setzero_si128();
};
#endif

// The portable tally, for processors without SSE2 and for GRAINKIT_SIMD=scalar.
class RowTallyScalar {
 public:
  explicit RowTallyScalar(const std::uint8_t*) {}
  __attribute__((always_inline)) void add(const std::uint8_t* p, std::size_t w) {
    for (std::size_t i = 0; i < w; ++i) {
      if (p[i] == kLeftOut) continue;
      t_.count += 1;
      t_.sum += std::min(p[i], kFull);
    }
  }
  Tally take() {
    const Tally t = t_;
    t_ = Tally{};
    return t;
  }

 private:
  Tally t_;
};

// The window of one node clipped to the image; empty when no voxel of it is inside.
struct Window {
  std::int64_t zlo, zhi, ylo, yhi, xlo;
  std::size_t w;        // voxels per row
  std::uint64_t plane;  // voxels per plane
  bool empty;
};

inline Window window(const std::int64_t s[3], const std::int32_t* zyx, std::int32_t half) {
  const std::int64_t z = zyx[0], y = zyx[1], x = zyx[2], h = half;
  Window v;
  v.zlo = std::max<std::int64_t>(z - h, 0), v.zhi = std::min(z + h, s[0] - 1);
  v.ylo = std::max<std::int64_t>(y - h, 0), v.yhi = std::min(y + h, s[1] - 1);
  v.xlo = std::max<std::int64_t>(x - h, 0);
  const std::int64_t xhi = std::min(x + h, s[2] - 1);
  v.empty = v.xlo > xhi || v.ylo > v.yhi || v.zlo > v.zhi;
  v.w = v.empty ? 0 : std::size_t(xhi - v.xlo + 1);
  v.plane = v.empty ? 0 : std::uint64_t(v.yhi - v.ylo + 1) * v.w;
  return v;
}

// Windows of 4096 voxels a plane or more ask whether to stop between planes; smaller ones run
// in chunks of nodes between two questions, at most 2^28 voxels, a fraction of a second.
constexpr std::uint64_t kLargePlane = 4096;
constexpr std::size_t kNodesPerAsk = 1024;

// The planes z in [zlo, zhi] of a window, with a tally of their own. Nothing here calls out: a
// call inside the loops would keep the tally's sums in memory instead of registers (a third
// slower at half width 20).
template <class RowTally>
__attribute__((always_inline)) inline Tally tallyPlanes(const std::uint8_t* voxels,
                                                        const std::int64_t s[3], const Window& v,
                                                        std::int64_t zlo, std::int64_t zhi) {
  RowTally tally(voxels + s[0] * s[1] * s[2]);
  for (std::int64_t i = zlo; i <= zhi; ++i) {
    for (std::int64_t j = v.ylo; j <= v.yhi; ++j) {
      tally.add(voxels + (i * s[1] + j) * s[2] + v.xlo, v.w);
    }
  }
  return tally.take();
}

// Nodes from n on, below n1, until one with a large window; returns the first node not done.
// One tally serves all the nodes and the extents are held in locals: this loop runs once per
// node of a small window, where a few cache misses are the whole cost, and per-node set-up
// showed as a quarter more time at half width 1.
template <class RowTally>
std::size_t smallWindows(const std::uint8_t* voxels, const std::int64_t s[3],
                         const std::int32_t* zyx, const std::int32_t* g, std::size_t n,
                         std::size_t n1, float* field) {
  const std::int64_t s0 = s[0], s1 = s[1], s2 = s[2];
  RowTally tally(voxels + s0 * s1 * s2);
  for (; n < n1; ++n) {
    const std::int64_t z = zyx[3 * n], y = zyx[3 * n + 1], x = zyx[3 * n + 2], h = g[n];
    const std::int64_t zlo = std::max<std::int64_t>(z - h, 0), zhi = std::min(z + h, s0 - 1);
    const std::int64_t ylo = std::max<std::int64_t>(y - h, 0), yhi = std::min(y + h, s1 - 1);
    const std::int64_t xlo = std::max<std::int64_t>(x - h, 0), xhi = std::min(x + h, s2 - 1);
    if (xlo <= xhi) {
      const auto w = std::size_t(xhi - xlo + 1);
      // The same test as window(): a window with no plane inside the image is empty, never
      // large, or the caller would hand the same node back here without end.
      if (zlo <= zhi && ylo <= yhi && std::uint64_t(yhi - ylo + 1) * w >= kLargePlane) break;
      for (std::int64_t i = zlo; i <= zhi; ++i) {
        for (std::int64_t j = ylo; j <= yhi; ++j) tally.add(voxels + (i * s1 + j) * s2 + xlo, w);
      }
    }
    const Tally t = tally.take();
    field[n] = float(t.sum) / float(t.count);
  }
  return n;
}

// The windows of nodes [0, N) with the tally of one instruction set; the sums, and with them the
// results, are the same with either.
template <class RowTally>
void porosityWith(const std::uint8_t* voxels, const std::int64_t s[3], const std::int32_t* zyx,
                  const std::int32_t* g, std::size_t N, float* field, qs::Interrupt& stop) {
  for (std::size_t n = 0; n < N;) {
    if (stop.requested(qs::Interrupt::kWorkPerClockRead)) return;
    n = smallWindows<RowTally>(voxels, s, zyx, g, n, std::min(N, n + kNodesPerAsk), field);
    if (n == N) return;
    const Window v = window(s, zyx + 3 * n, g[n]);
    if (v.plane < kLargePlane) continue;  // the chunk ended
    Tally t;
    for (std::int64_t i = v.zlo; i <= v.zhi; ++i) {
      if (stop.requested(v.plane)) return;
      const Tally p = tallyPlanes<RowTally>(voxels, s, v, i, i);
      t.sum += p.sum;
      t.count += p.count;
    }
    field[n] = float(t.sum) / float(t.count);
    ++n;
  }
}

}  // namespace

void porosityField(const std::uint8_t* image, const std::int64_t shape[3],
                   const std::int32_t* nodes, const std::int32_t* halfWidths, std::size_t N,
                   float* porosity, qs::Interrupt& stop) {
#if defined(SORVIX_SSE2)
  if (qs::simd::allows(qs::simd::Level::sse2)) {
    porosityWith<RowTallySse2>(image, shape, nodes, halfWidths, N, porosity, stop);
    return;
  }
#endif
  porosityWith<RowTallyScalar>(image, shape, nodes, halfWidths, N, porosity, stop);
}

}  // namespace sorvix
