// Scanning a label volume by runs: a run is a maximal stretch of equal labels along x within one
// (z, y) row. The per-label kernels do O(1) or O(run) work per run instead of per voxel, and
// visit the voxels of every label in C order (z, then y, then x), the order their sums depend on.
// Everything here runs on the calling thread.
#pragma once

#include "arrays.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quarnel {

struct Volume {
  const std::uint32_t* data;
  std::size_t nz, ny, nx;
  std::size_t voxels() const { return nz * ny * nx; }
  const std::uint32_t* row(std::size_t z, std::size_t y) const { return data + (z * ny + y) * nx; }
};

// Reads the labels argument, which every kernel of the module takes as a 3-D volume.
inline Volume labelVolume(const char* fn, const qs::In<std::uint32_t>& labels) {
  auto v = qs::view(labels);
  qs::requireNdim({fn, "labels", "(nz, ny, nx)"}, v, 3, false);
  return {v.data, v.extent(0), v.extent(1), v.extent(2)};
}

// One row of a bounding-box table: inclusive ranges, zmin first.
struct Box {
  std::uint16_t z0, z1, y0, y1, x0, x1;
  bool scanned() const { return z0 <= z1 && y0 <= y1 && x0 <= x1; }
  std::uint64_t voxels() const {
    return scanned() ? std::uint64_t(z1 - z0 + 1) * (y1 - y0 + 1) * (x1 - x0 + 1) : 0;
  }
};
static_assert(sizeof(Box) == 6 * sizeof(std::uint16_t), "a Box is one table row");

// First index at or after x whose label differs from a (nx if none).
inline std::size_t runEnd(const std::uint32_t* row, std::size_t x, std::size_t nx,
                          std::uint32_t a) {
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi32(static_cast<int>(a));
  for (; x + 8 <= nx; x += 8) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x + 4));
    const unsigned m0 = unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v0, va))));
    const unsigned m1 = unsigned(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v1, va))));
    const unsigned same = m0 | (m1 << 4);
    if (same != 0xFFu) return x + unsigned(__builtin_ctz(~same));
  }
#endif
  while (x < nx && row[x] == a) ++x;
  return x;
}

// f(label, x0, x1) for every run of row[0..n), inclusive ends, in increasing x.
template <class F>
inline void forEachRun(const std::uint32_t* row, std::size_t n, F&& f) {
  std::size_t x = 0;
  while (x < n) {
    const std::uint32_t a = row[x];
    const std::size_t e = runEnd(row, x + 1, n, a);
    f(a, x, e - 1);
    x = e;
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
// same runs in the same order per label without re-reading overlapping boxes.
template <class Selected, class F>
void forEachLabelRun(const Volume& vol, const Box* boxes, std::size_t first, std::size_t L,
                     std::uint64_t boxVoxels, Selected&& selected, F&& f) {
  if (boxVoxels < vol.voxels() / 4) {
    for (std::size_t r = first; r < L; ++r) {
      const Box& b = boxes[r];
      if (!b.scanned() || !selected(r)) continue;
      const std::uint32_t label = static_cast<std::uint32_t>(r);
      for (std::size_t z = b.z0; z <= b.z1; ++z) {
        for (std::size_t y = b.y0; y <= b.y1; ++y) {
          forEachRun(vol.row(z, y) + b.x0, std::size_t(b.x1 - b.x0) + 1,
                     [&](std::uint32_t a, std::size_t x0, std::size_t x1) {
                       if (a == label) f(r, z, y, x0 + b.x0, x1 + b.x0);
                     });
        }
      }
    }
    return;
  }
  for (std::size_t z = 0; z < vol.nz; ++z) {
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
}

// Reads a bounding-box table argument: a 2-D table of six columns.
template <class V>
const Box* boxTable(const qs::Param& p, const V& v, bool output) {
  qs::requireNdim(p, v, 2, output);
  if (v.extent(1) != 6) {
    qs::failValue(
        qs::cat(qs::expected<std::uint16_t>(p, output), "; got shape ", qs::shapeText(v.shape)));
  }
  return reinterpret_cast<const Box*>(v.data);
}

}  // namespace quarnel
