// setVoronoi(labels, distanceMap, voronoiLabels, offsets, shellIndex): grows the labels into the
// unlabelled space, each voxel taking the label found at its own distance. D = len(shellIndex) - 1
// is the reach, and the D voxel layers next to each face are never written. Elsewhere a voxel at
// distance 0 gets a copy of its own label (0 included); a voxel at distance g, 0 < g < D, gets the
// label of the first row k = shellIndex[floor g] .. shellIndex[floor g + 1] of offsets whose
// displacement lands on a non-zero label; every other voxel keeps the caller's value.
// Volumes are indexed (z, y, x) in C order and displacements are (dz, dy, dx).
// Threading: one OpenMP region per plane, its rows split in static blocks. Each voxel is written
// by one thread and everything else is only read, so the result does not depend on the thread
// count.
#include "core.hpp"
#include "kernels.hpp"
#include "labelScan.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quarnel {

namespace {
constexpr std::size_t kMaxShells = 65536;  // the longest shellIndex taken: a reach of 65535

struct Growth {
  const std::uint32_t* labels;
  const float* distance;
  std::uint32_t* out;
  const std::int64_t* step;    // flat displacement of each offsets row
  const std::int32_t* step32;  // the same when they fit, padded with 8 zeros (see growRowAvx2)
  const std::int32_t* shell;
  float reach;
};

// The first non-zero label among the neighbours centre[step[k]], k = first .. last (both
// included), or 0 when there is none.
inline std::uint32_t firstHit(const Growth& g, const std::uint32_t* centre, std::int32_t first,
                              std::int32_t last) {
  for (std::int32_t k = first; k <= last; ++k) {
    const std::uint32_t a = centre[g.step[k]];
    if (a != 0) return a;
  }
  return 0;
}

// Columns x0..x1 of the row that starts at flat index base. Every neighbour read stays inside the
// volume because the row lies at least D voxels from each face and no displacement exceeds D.
template <class Search>
inline __attribute__((always_inline)) void growRowWith(Search search, const Growth& g,
                                                       std::size_t base, std::size_t x0,
                                                       std::size_t x1) {
  for (std::size_t p = base + x0; p <= base + x1; ++p) {
    const float d = g.distance[p];
    if (d > 0.0f && d < g.reach) {
      // ceil(d) is floor(d) + 1 unless d is whole, and then the shell above is searched too.
      const std::uint32_t lo = static_cast<std::uint32_t>(std::floor(d));
      const std::uint32_t a = search(g, g.labels + p, g.shell[lo], g.shell[lo + 1]);
      if (a != 0) g.out[p] = a;
    } else if (d == 0.0f) {
      g.out[p] = g.labels[p];
    }
  }
}

void growRow(const Growth& g, std::size_t base, std::size_t x0, std::size_t x1) {
  growRowWith(firstHit, g, base, x0, x1);
}

#if defined(__x86_64__) || defined(__i386__)
// firstHit eight rows at a time with a gather. Lanes past the last row read the padding (the
// voxel itself) and are masked out, so the first hit in row order is the same. Ranges shorter
// than a gather go one row at a time.
__attribute__((target("avx2"))) inline __attribute__((always_inline)) std::uint32_t firstHitAvx2(
    const Growth& g, const std::uint32_t* centre, std::int32_t first, std::int32_t last) {
  if (last - first < 7) return firstHit(g, centre, first, last);
  const __m256i zero = _mm256_setzero_si256();
  for (std::int32_t k = first; k <= last; k += 8) {
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.step32 + k));
    const __m256i v = _mm256_i32gather_epi32(reinterpret_cast<const int*>(centre), idx, 4);
    const __m256 isZero = _mm256_castsi256_ps(_mm256_cmpeq_epi32(v, zero));
    unsigned hit = ~unsigned(_mm256_movemask_ps(isZero)) & 0xFFu;
    if (last - k < 7) hit &= (2u << (last - k)) - 1u;
    if (hit != 0) return centre[g.step32[k + __builtin_ctz(hit)]];
  }
  return 0;
}

__attribute__((target("avx2"))) void growRowAvx2(const Growth& g, std::size_t base, std::size_t x0,
                                                 std::size_t x1) {
  growRowWith(firstHitAvx2, g, base, x0, x1);
}
#endif

using GrowRowFn = void (*)(const Growth&, std::size_t, std::size_t, std::size_t);

GrowRowFn pickGrowRow(bool steps32) {
#if defined(__x86_64__) || defined(__i386__)
  if (steps32 && qs::simd::allows(qs::simd::Level::avx2)) return growRowAvx2;
#endif
  (void)steps32;
  return growRow;
}
}  // namespace

void setVoronoi(const Volume& vol, const float* distanceMap, std::uint32_t* voronoiLabels,
                const std::int32_t* offsets, std::size_t K, const std::int32_t* shellIndex,
                std::size_t shells, qs::Interrupt& stop) {
  constexpr const char* fn = "setVoronoi";
  if (shells < 1 || shells > kMaxShells) {
    qs::failValue(qs::cat(qs::expected<std::int32_t>(fn, "shellIndex", "(D + 1,)", false),
                          " with 1 to ", kMaxShells, " entries; got shape (", shells, ",)"));
  }
  const std::size_t reach = shells - 1;
  if (vol.nz <= reach || vol.ny <= reach || vol.nx <= reach) {
    qs::failValue(qs::cat(fn, ": every extent of labels must exceed D = len(shellIndex) - 1 = ",
                          reach, "; got shape (", vol.nz, ", ", vol.ny, ", ", vol.nx, ")"));
  }
  const auto D = static_cast<std::int64_t>(reach);
  for (std::size_t k = 0; k < K; ++k) {
    const std::int32_t* o = offsets + 3 * k;
    if (o[0] < -D || o[0] > D || o[1] < -D || o[1] > D || o[2] < -D || o[2] > D) {
      qs::failValue(qs::cat(fn, ": offsets row ", k, " = (", o[0], ", ", o[1], ", ", o[2],
                            ") has a component beyond D = len(shellIndex) - 1 = ", D));
    }
  }
  for (std::size_t d = 0; d <= reach; ++d) {
    if (shellIndex[d] < 0 || std::size_t(shellIndex[d]) >= K) {
      qs::failValue(qs::cat(fn, ": shellIndex[", d, "] = ", shellIndex[d],
                            " is not a row of offsets, which has ", K, " rows"));
    }
  }

  const std::int64_t plane = std::int64_t(vol.ny * vol.nx), row = std::int64_t(vol.nx);
  std::vector<std::int64_t> step(K);
  std::vector<std::int32_t> step32(K + 8, 0);
  bool steps32 = true;
  for (std::size_t k = 0; k < K; ++k) {
    const std::int32_t* o = offsets + 3 * k;
    step[k] = o[0] * plane + o[1] * row + o[2];
    steps32 = steps32 && step[k] >= INT32_MIN && step[k] <= INT32_MAX;
    step32[k] = static_cast<std::int32_t>(step[k]);
  }
  const Growth g{vol.data,
                 distanceMap,
                 voronoiLabels,
                 step.data(),
                 step32.data(),
                 shellIndex,
                 static_cast<float>(shells) - 1.0f};
  const GrowRowFn grow = pickGrowRow(steps32);
  const std::size_t M = reach;  // the margin: the layers next to each face are never written
  const auto y0 = std::int64_t(M), y1 = std::int64_t(vol.ny) - std::int64_t(M);
  const std::size_t x0 = M, x1 = vol.nx - 1 - M;
  for (std::size_t z = M; z + M < vol.nz; ++z) {
    // Asked between planes, on the calling thread, outside the parallel region.
    if (stop.requested(vol.ny * vol.nx)) return;
#pragma omp parallel for schedule(static)
    for (std::int64_t y = y0; y < y1; ++y) {
      grow(g, (z * vol.ny + std::size_t(y)) * vol.nx, x0, x1);
    }
  }
}

}  // namespace quarnel
