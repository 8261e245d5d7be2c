// porosityFieldBinary(image, nodes, halfWidths, porosity): porosity[n] = mean pore value of the
// voxels counted in the cube of half width halfWidths[n] centred on node n = (z, y, x), clipped
// to the image. Values 0..100 count as they are, 101..254 as 100, and 255 is left out of the
// sum and of the count; a window with no counted voxel gives 0/0 = NaN. The sum and count are
// exact integers, so the result is float32(sum) / float32(count) whatever the visiting order.
// Window bounds are exact (64-bit), so any node position and half width is valid.
// Only porosity[0..N) is written. Calling thread.
#include "arrays.hpp"
#include "kernels.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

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
class RowTally {
 public:
  explicit RowTally(const std::uint8_t* end) : end_(end) {}

  void add(const std::uint8_t* p, std::size_t w) {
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
#else
class RowTally {
 public:
  explicit RowTally(const std::uint8_t*) {}
  void add(const std::uint8_t* p, std::size_t w) {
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
#endif

// Tables of per-node values need N entries; their shapes are not otherwise read.
template <class V>
void requireEntries(const qs::Param& p, const V& v, std::size_t n, bool output) {
  using T = std::remove_const_t<std::remove_pointer_t<decltype(v.data)>>;
  if (v.size < n) {
    qs::failValue(qs::cat(qs::expected<T>(p, output, qs::cat(" with N = ", n)), "; got shape ",
                          qs::shapeText(v.shape)));
  }
}

}  // namespace

void porosityFieldBinary(const In<std::uint8_t>& image, const In<std::int32_t>& nodes,
                         const In<std::int32_t>& halfWidths, const Out<float>& porosity) {
  constexpr const char* fn = "porosityFieldBinary";
  const auto img = qs::view(image);
  qs::requireNdim({fn, "image", "(nz, ny, nx)"}, img, 3, false);
  const auto nodesView = qs::view(nodes);
  const qs::Param nodesParam{fn, "nodes", "(N, 3)"};
  qs::requireNdim(nodesParam, nodesView, 2, false);
  if (nodesView.extent(1) != 3) {
    qs::failValue(qs::cat(qs::expected<std::int32_t>(nodesParam, false), "; got shape ",
                          qs::shapeText(nodesView.shape)));
  }
  const std::size_t N = nodesView.extent(0);
  const auto widths = qs::view(halfWidths);
  requireEntries({fn, "halfWidths", "(N,)"}, widths, N, false);
  const qs::Param porosityParam{fn, "porosity", "(N,)"};
  auto out = qs::view(porosityParam, porosity);
  requireEntries(porosityParam, out, N, true);

  const std::int64_t s0 = img.shape[0], s1 = img.shape[1], s2 = img.shape[2];
  const std::uint8_t* voxels = img.data;
  const std::int32_t* zyx = nodesView.data;
  const std::int32_t* g = widths.data;
  float* field = out.data;
  RowTally tally(voxels + img.size);
  for (std::size_t n = 0; n < N; ++n) {
    const std::int64_t z = zyx[3 * n], y = zyx[3 * n + 1], x = zyx[3 * n + 2], h = g[n];
    const std::int64_t zlo = std::max<std::int64_t>(z - h, 0), zhi = std::min(z + h, s0 - 1);
    const std::int64_t ylo = std::max<std::int64_t>(y - h, 0), yhi = std::min(y + h, s1 - 1);
    const std::int64_t xlo = std::max<std::int64_t>(x - h, 0), xhi = std::min(x + h, s2 - 1);
    if (xlo <= xhi) {
      const auto w = std::size_t(xhi - xlo + 1);
      for (std::int64_t i = zlo; i <= zhi; ++i) {
        for (std::int64_t j = ylo; j <= yhi; ++j) tally.add(voxels + (i * s1 + j) * s2 + xlo, w);
      }
    }
    const Tally t = tally.take();
    field[n] = float(t.sum) / float(t.count);
  }
}

}  // namespace sorvix
