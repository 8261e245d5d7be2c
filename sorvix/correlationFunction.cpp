// computeCorrelationFunction(field, correlation, gridStep, numThreads): radial correlation of a
// float32 field indexed [z][y][x]. Row j of correlation (nRows, 2) receives d_j, the j-th smallest
// distance between voxels (the double square root of an integer, rounded to float32), and the
// mean of the float32 products f(p) * f(p + o), widened to double, over the centres p and the
// window offsets o of length d_j. The window has half extents h_a = min(s_a - 1, r), where r is
// the first radius from floor(sqrt(nRows)) + 1 on whose octant of offsets (length at most r)
// holds more than nRows distinct lengths; it keeps the offsets of length at most max(h_a). The
// centres are every gridStep-th voxel from h_a on whose window lies inside the field. A distance
// that no pair reaches (no centre at all, or a length beyond max(h_a)) gives 0 / 0 = NaN.
//
// Counts do not depend on the field (each kept offset meets each centre once) and are exact
// 64-bit integers. For each row of centres and each row of the window, the sums of the offsets
// of that window row are a dot product of the centre row with a shifted neighbour row, summed
// per offset in centre order; they go to per-distance sums of fixed blocks of centre rows, which
// are added in block order. So the result is the same for every thread count and vector width.
// Threading: OpenMP over the window rows, then over the blocks; numThreads = 0 is the runtime's
// default. No thread beyond the number of work items is started. The calling thread, thread 0 of
// the team, asks whether to stop between its rows of centres; an interrupted call leaves
// correlation unwritten.
#include "core.hpp"
#include "kernels.hpp"
#include "simd.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#define SORVIX_X86 1
#include <immintrin.h>
#endif

namespace sorvix {

namespace {

constexpr std::int64_t kMaxExtent = 65535;
constexpr std::size_t kMaxRows = 65534;  // keeps the distance list below 65536 entries
// The sums are split into this many blocks of centre rows whatever the thread count, so that the
// order of additions, and with it the result, does not depend on the thread count.
constexpr std::size_t kBlocks = 256;

// The length of an offset whose squared length is n, computed the one way every comparison and
// every table lookup relies on.
float distance(std::int64_t n) {
  return static_cast<float>(std::pow(static_cast<double>(n), 0.5));
}

// Largest d >= 0 with distance(base + d^2) <= limit, or -1 if distance(base) > limit. Rounding
// to float merges lengths just above the limit into it, so the estimate is corrected both ways.
std::int64_t reach(std::int64_t base, float limit) {
  if (distance(base) > limit) return -1;
  const double room = double(limit) * double(limit) - double(base);
  auto d = static_cast<std::int64_t>(std::sqrt(std::max(room, 0.0)));
  while (d > 0 && distance(base + d * d) > limit) --d;
  while (distance(base + (d + 1) * (d + 1)) <= limit) ++d;
  return d;
}

// Finds the radius r and the ascending distinct lengths of its octant (0 <= offset_a <=
// min(s_a - 1, r), length at most r). The set only grows with r, and what a larger r adds is
// longer than all it had, so each radius only collects its new lengths and appends them. Lengths
// do not depend on the order of the axes: the rows run over the two shortest. Returns false,
// with `supplied` the largest nRows the field allows, once the set can grow no more.
bool searchRadius(const std::int64_t s[3], std::size_t nRows, std::int64_t& r,
                  std::vector<float>& lengths, std::size_t& supplied) {
  std::int64_t top[3] = {s[0] - 1, s[1] - 1, s[2] - 1};
  std::sort(top, top + 3);
  const float farthest = distance(top[0] * top[0] + top[1] * top[1] + top[2] * top[2]);
  std::int64_t had[3] = {-1, -1, -1};
  float hadLimit = -1.0f;
  std::vector<float> fresh;
  lengths.clear();
  for (r = static_cast<std::int64_t>(std::pow(static_cast<double>(nRows), 0.5)) + 1;; ++r) {
    const std::int64_t k[3] = {std::min(top[0], r), std::min(top[1], r), std::min(top[2], r)};
    const float limit = static_cast<float>(r);
    fresh.clear();
    for (std::int64_t u = 0; u <= k[0] && distance(u * u) <= limit; ++u) {
      for (std::int64_t v = 0; v <= k[1]; ++v) {
        const std::int64_t base = u * u + v * v;
        const std::int64_t hi = std::min(k[2], reach(base, limit));
        if (hi < 0) break;
        const std::int64_t old =
            u <= had[0] && v <= had[1] ? std::min(had[2], reach(base, hadLimit)) : -1;
        for (std::int64_t w = old + 1; w <= hi; ++w) fresh.push_back(distance(base + w * w));
      }
    }
    std::sort(fresh.begin(), fresh.end());
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    lengths.insert(lengths.end(), fresh.begin(), fresh.end());
    if (lengths.size() > nRows) return true;
    if ((r >= top[2] && limit >= farthest) || r >= kMaxExtent) {
      supplied = lengths.size() - 1;
      return false;
    }
    std::copy(k, k + 3, had);
    hadLimit = limit;
  }
}

// One row of the window: the offsets (dz, dy, dx), dx = -m..m, all kept; lane dx + m of the row
// finds its distance at bins[first + dx + m].
struct WindowRow {
  std::int32_t dz, dy, m;
  std::size_t first;
};

// Lane j of acc (j < lanes) gets the sum over the centres i < n of float(c[i g] * p[i g + j]),
// widened to double; the even and the odd centres are summed apart, in centre order, and then
// added. Every vector width below keeps exactly this order, lane by lane.
using RowSums = void (*)(const float* c, const float* p, std::size_t g, std::size_t n,
                         std::size_t lanes, double* acc);

void rowSumsScalar(const float* c, const float* p, std::size_t g, std::size_t n, std::size_t lanes,
                   double* acc) {
  for (std::size_t j = 0; j < lanes; ++j) {
    double even = 0.0, odd = 0.0;
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
      even += double(c[i * g] * p[i * g + j]);
      odd += double(c[(i + 1) * g] * p[(i + 1) * g + j]);
    }
    if (i < n) even += double(c[i * g] * p[i * g + j]);
    acc[j] = even + odd;
  }
}

#if defined(SORVIX_X86)
// Lanes beyond `lanes` are loaded through masks: they may lie past the end of the field.
__attribute__((target("avx512f"))) void rowSumsAvx512(const float* c, const float* p, std::size_t g,
                                                      std::size_t n, std::size_t lanes,
                                                      double* acc) {
  for (std::size_t j = 0; j < lanes; j += 16) {
    const std::size_t left = lanes - j;
    const __mmask16 k = left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
    const float* q = p + j;
    __m512d e0 = _mm512_setzero_pd(), e1 = e0, o0 = e0, o1 = e0;
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
      const __m512 a = _mm512_mul_ps(_mm512_maskz_loadu_ps(k, q + i * g), _mm512_set1_ps(c[i * g]));
      const __m512 b =
          _mm512_mul_ps(_mm512_maskz_loadu_ps(k, q + (i + 1) * g), _mm512_set1_ps(c[(i + 1) * g]));
      e0 = _mm512_add_pd(e0, _mm512_cvtps_pd(_mm512_castps512_ps256(a)));
      e1 = _mm512_add_pd(
          e1, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a), 1))));
      o0 = _mm512_add_pd(o0, _mm512_cvtps_pd(_mm512_castps512_ps256(b)));
      o1 = _mm512_add_pd(
          o1, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(b), 1))));
    }
    if (i < n) {
      const __m512 a = _mm512_mul_ps(_mm512_maskz_loadu_ps(k, q + i * g), _mm512_set1_ps(c[i * g]));
      e0 = _mm512_add_pd(e0, _mm512_cvtps_pd(_mm512_castps512_ps256(a)));
      e1 = _mm512_add_pd(
          e1, _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(a), 1))));
    }
    _mm512_mask_storeu_pd(acc + j, __mmask8(k), _mm512_add_pd(e0, o0));
    _mm512_mask_storeu_pd(acc + j + 8, __mmask8(k >> 8), _mm512_add_pd(e1, o1));
  }
}

__attribute__((target("avx2"))) void rowSumsAvx2(const float* c, const float* p, std::size_t g,
                                                 std::size_t n, std::size_t lanes, double* acc) {
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (std::size_t j = 0; j < lanes; j += 8) {
    const std::size_t left = std::min<std::size_t>(lanes - j, 8);
    const __m256i k = _mm256_cmpgt_epi32(_mm256_set1_epi32(int(left)), index);
    const float* q = p + j;
    __m256d e0 = _mm256_setzero_pd(), e1 = e0, o0 = e0, o1 = e0;
    std::size_t i = 0;
    for (; i + 1 < n; i += 2) {
      const __m256 a = _mm256_mul_ps(_mm256_maskload_ps(q + i * g, k), _mm256_set1_ps(c[i * g]));
      const __m256 b =
          _mm256_mul_ps(_mm256_maskload_ps(q + (i + 1) * g, k), _mm256_set1_ps(c[(i + 1) * g]));
      e0 = _mm256_add_pd(e0, _mm256_cvtps_pd(_mm256_castps256_ps128(a)));
      e1 = _mm256_add_pd(e1, _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)));
      o0 = _mm256_add_pd(o0, _mm256_cvtps_pd(_mm256_castps256_ps128(b)));
      o1 = _mm256_add_pd(o1, _mm256_cvtps_pd(_mm256_extractf128_ps(b, 1)));
    }
    if (i < n) {
      const __m256 a = _mm256_mul_ps(_mm256_maskload_ps(q + i * g, k), _mm256_set1_ps(c[i * g]));
      e0 = _mm256_add_pd(e0, _mm256_cvtps_pd(_mm256_castps256_ps128(a)));
      e1 = _mm256_add_pd(e1, _mm256_cvtps_pd(_mm256_extractf128_ps(a, 1)));
    }
    alignas(32) double sum[8];
    _mm256_store_pd(sum, _mm256_add_pd(e0, o0));
    _mm256_store_pd(sum + 4, _mm256_add_pd(e1, o1));
    std::copy(sum, sum + left, acc + j);
  }
}
#endif

RowSums pickRowSums() {
#if defined(SORVIX_X86)
  if (qs::simd::allows(qs::simd::Level::avx512)) return rowSumsAvx512;
  if (qs::simd::allows(qs::simd::Level::avx2)) return rowSumsAvx2;
#endif
  return rowSumsScalar;
}

// Threads for `work` items: the requested count (0: the runtime's default), but no idle ones.
int team(std::uint32_t numThreads, std::size_t work) {
  const std::size_t requested = numThreads ? numThreads : std::size_t(omp_get_max_threads());
  return int(std::max<std::size_t>(1, std::min(requested, work)));
}

// The window's rows (dz outer, dy inner; offsets of length at most `radius`) and, for each kept
// offset, the index of its length among the first `used` lengths.
struct Window {
  std::vector<WindowRow> rows;
  std::vector<std::uint32_t> bins;
};

Window buildWindow(const std::int64_t h[3], float radius, const std::vector<float>& lengths,
                   std::size_t used, std::uint32_t numThreads) {
  Window w;
  std::size_t kept = 0;
  for (std::int64_t dz = -h[0]; dz <= h[0]; ++dz) {
    for (std::int64_t dy = -h[1]; dy <= h[1]; ++dy) {
      const std::int64_t m = std::min(h[2], reach(dz * dz + dy * dy, radius));
      if (m < 0) continue;
      w.rows.push_back({std::int32_t(dz), std::int32_t(dy), std::int32_t(m), kept});
      kept += std::size_t(2 * m + 1);
    }
  }
  w.bins.resize(kept);
  const float* const begin = lengths.data();
  const float* const end = begin + used;
  const auto nRows = std::int64_t(w.rows.size());
#pragma omp parallel for schedule(static) num_threads(team(numThreads, w.rows.size()))
  for (std::int64_t i = 0; i < nRows; ++i) {
    const WindowRow row = w.rows[std::size_t(i)];
    const std::int64_t base = std::int64_t(row.dz) * row.dz + std::int64_t(row.dy) * row.dy;
    std::uint32_t* bin = w.bins.data() + row.first;
    for (std::int64_t dx = -row.m; dx <= row.m; ++dx) {
      bin[dx + row.m] =
          std::uint32_t(std::lower_bound(begin, end, distance(base + dx * dx)) - begin);
    }
  }
  return w;
}

// The centres and the field as the sums see them.
struct Grid {
  const float* field;
  std::int64_t s1, s2;   // extents of the field along y and x
  std::int64_t h[3];     // coordinates of the first centre
  std::int64_t step;     // gridStep
  std::uint64_t ny, nx;  // centres along y and x
  std::uint64_t rows;    // rows of centres along x: centres along z times ny
};

// sums[j] += the sum of the products of the pairs at lengths[j], j < used. Returns false, with
// sums unchanged, when stop asked to stop.
bool addProducts(const Grid& c, const Window& w, std::size_t used, std::uint32_t numThreads,
                 double* sums, qs::Interrupt& stop) {
  const std::size_t blocks = std::size_t(std::min<std::uint64_t>(c.rows, kBlocks));
  const std::size_t stride = (used + 7) / 8 * 8;  // a block's sums start on a cache line
  std::vector<double> blockSums(blocks * stride, 0.0);
  const int threads = team(numThreads, blocks);
  const std::size_t accStride = std::size_t(2 * c.h[2] + 16) / 16 * 16;  // lanes, rounded up
  std::vector<double> accBuffer(std::size_t(threads) * accStride);
  static const RowSums rowSums = pickRowSums();
  std::uint64_t windowOffsets = 0;
  for (const WindowRow& row : w.rows) windowOffsets += std::uint64_t(2 * row.m + 1);
  const std::uint64_t rowPairs = c.nx * windowOffsets;
  // Thread 0 of the team is the calling thread: it alone asks whether to stop, between its rows
  // of centres, and the others read its answer before each of theirs.
  std::atomic<bool> stopped{false};
  const auto nBlocks = std::int64_t(blocks);
#pragma omp parallel for schedule(static) num_threads(threads)
  for (std::int64_t b = 0; b < nBlocks; ++b) {
    const bool caller = omp_get_thread_num() == 0;
    double* blockSum = blockSums.data() + std::size_t(b) * stride;
    double* acc = accBuffer.data() + std::size_t(omp_get_thread_num()) * accStride;
    const std::uint64_t first = std::uint64_t(b) * c.rows / blocks;
    const std::uint64_t last = std::uint64_t(b + 1) * c.rows / blocks;
    for (std::uint64_t u = first; u < last; ++u) {
      if (caller && stop.requested(rowPairs)) stopped.store(true, std::memory_order_relaxed);
      if (stopped.load(std::memory_order_relaxed)) break;
      const std::int64_t z = c.h[0] + std::int64_t(u / c.ny) * c.step;
      const std::int64_t y = c.h[1] + std::int64_t(u % c.ny) * c.step;
      const float* centre = c.field + (z * c.s1 + y) * c.s2 + c.h[2];
      for (const WindowRow& row : w.rows) {
        const float* neighbour =
            c.field + ((z + row.dz) * c.s1 + (y + row.dy)) * c.s2 + c.h[2] - row.m;
        const auto lanes = std::size_t(2 * row.m + 1);
        rowSums(centre, neighbour, std::size_t(c.step), std::size_t(c.nx), lanes, acc);
        const std::uint32_t* bin = w.bins.data() + row.first;
        for (std::size_t j = 0; j < lanes; ++j) blockSum[bin[j]] += acc[j];
      }
    }
  }
  if (stopped.load()) return false;
  for (std::size_t b = 0; b < blocks; ++b) {
    const double* blockSum = blockSums.data() + b * stride;
    for (std::size_t j = 0; j < used; ++j) sums[j] += blockSum[j];
  }
  return true;
}

}  // namespace

void correlationFunction(const float* field, const std::int64_t shape[3], double* correlation,
                         std::size_t nRows, std::uint32_t gridStep, std::uint32_t numThreads,
                         qs::Interrupt& stop) {
  constexpr const char* fn = "computeCorrelationFunction";
  const std::int64_t s[3] = {shape[0], shape[1], shape[2]};
  const std::vector<std::int64_t> shapeList(s, s + 3);
  for (const std::int64_t extent : s) {
    if (extent < 1 || extent > kMaxExtent) {
      qs::failValue(qs::cat(fn, ": field must have 1 to ", kMaxExtent,
                            " voxels along every axis; got shape ", qs::shapeText(shapeList)));
    }
  }
  if (nRows > kMaxRows) {
    qs::failValue(qs::cat(fn, ": correlation may have at most ", kMaxRows, " rows; got ", nRows));
  }
  if (gridStep < 1 || gridStep > kMaxExtent) {
    qs::failValue(qs::cat(fn, ": gridStep must be 1 to ", kMaxExtent, "; got ", gridStep));
  }

  std::int64_t r = 0;
  std::vector<float> lengths;
  std::size_t supplied = 0;
  if (!searchRadius(s, nRows, r, lengths, supplied)) {
    qs::failValue(qs::cat(fn, ": a field of shape ", qs::shapeText(shapeList),
                          " has too few distinct distances for more than ", supplied,
                          " rows of correlation; got ", nRows, " rows"));
  }
  Grid c{field, s[1], s[2], {}, gridStep, 0, 0, 0};
  std::uint64_t nz = 0;
  std::uint64_t* centres[3] = {&nz, &c.ny, &c.nx};
  for (int a = 0; a < 3; ++a) {
    c.h[a] = std::min(s[a] - 1, r);
    const std::int64_t room = s[a] - 2 * c.h[a];  // the window of a centre lies in the field
    *centres[a] = room > 0 ? std::uint64_t((room + c.step - 1) / c.step) : 0;
  }
  c.rows = nz * c.ny;
  const std::uint64_t pairsPerOffset = c.rows * c.nx;

  // Lengths beyond the window's radius, and all of them when there is no centre, keep a count
  // of 0 and so a mean of 0 / 0.
  std::vector<std::uint64_t> counts(lengths.size(), 0);
  std::vector<double> sums(lengths.size(), 0.0);
  if (pairsPerOffset > 0) {
    const float radius = float(std::max({c.h[0], c.h[1], c.h[2]}));
    const std::size_t used =
        std::size_t(std::upper_bound(lengths.begin(), lengths.end(), radius) - lengths.begin());
    const Window w = buildWindow(c.h, radius, lengths, used, numThreads);
    for (const std::uint32_t b : w.bins) counts[b] += pairsPerOffset;
    if (!addProducts(c, w, used, numThreads, sums.data(), stop)) return;
  }

  double* row = correlation;
  for (std::size_t j = 0; j < nRows; ++j) {
    row[2 * j] = double(lengths[j]);
    row[2 * j + 1] = sums[j] / double(counts[j]);
  }
}

}  // namespace sorvix
