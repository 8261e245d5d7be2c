// The core of grainkit.local_thickness: plain C++ on raw pointers, no Python.
//
// Every pore voxel c is the centre of the open ball of radius r(c) = sqrt(dist2[c]) (its
// distance to the nearest solid voxel), the largest ball centred there that holds no solid
// voxel centre. The local thickness of a voxel x is the diameter of the largest of those balls
// that covers it: max r(c) over the centres with |x - c|^2 < dist2[c]. The core writes that
// largest dist2 per voxel, exactly, in two steps:
//
// 1. centres whose ball lies inside the ball of a 26-neighbour (r(c) + |c - c'| <= r(c')) are
//    dropped: every voxel they cover is covered by the larger ball, so the maximum is the same.
//    The test is made on the squares, in doubles; with integer squared distances (cubic voxels,
//    or voxel sides in integer ratios) it is exact, otherwise a relative margin keeps it on the
//    side of keeping a centre, which only costs time;
//
// With voxel sides whose squares are not integers, a voxel at the same distance from a centre
// as that centre's nearest solid voxel (a tie, which the symmetry of the lattice makes common)
// would be decided by the rounding of the distance map. There every squared radius is first
// scaled by kShrink, 1 - 1e-6: ties are then never covered, as in the exact case, and the
// result no longer depends on the last bits of the distance map.
// 2. the remaining balls are painted with a maximum, voxel row by voxel row: output plane z is
//    written by one thread only, reading the centres of the planes within reach, so the result
//    is the same on any number of threads and in any order.
#pragma once

#include "interrupt.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace thickness {

using i64 = std::int64_t;
using u64 = std::uint64_t;

constexpr double kShrink = 1.0 - 1e-6;

// 12 bytes: a volume's kept centres are held until its painting ends.
struct Centre {
  std::int32_t y, x;
  float d2;
};

// Whether the ball (centre c, squared radius b) lies inside the ball (c', a) with |c - c'|^2 = k:
// sqrt(a) >= sqrt(b) + sqrt(k), i.e. t = a - b - k >= 0 and t^2 >= 4 b k.
inline bool inside(double a, double b, double k, bool exact) {
  const double t = a - b - k;
  if (t < 0) return false;
  const double rhs = 4.0 * b * k;
  return exact ? t * t >= rhs : t * t >= rhs * (1.0 + 1e-9) + 1e-12 * a * a;
}

// With integer squared sides only the lattice points of a ball matter, and a ball may lie
// outside its neighbour's ball as a solid yet cover none of the neighbour's points that the
// neighbour does not: the ball of squared radius b covers the points o with |o|^2 < b, the
// same set for every b in (v - 1, v], v = ceil(b); it lies within the neighbour's (at offset
// d, squared radius a) when a > max |o - d|^2 over that set. Those maxima, one per squared
// radius v and per pattern of |d| (the ball is symmetric in the sign of each axis), are the
// table below: exact integers, found from the ends of the ball's rows along x.
class Cover {
 public:
  // Squared radii up to kMax get the table; larger balls (rare, and few per volume) keep the
  // solid test.
  static constexpr i64 kMax = 4096;

  Cover(const float* dist2, i64 n, const double* s2) {
    for (int a = 0; a < 3; ++a) s2_[a] = s2[a];
    i64 top = 0;
    for (i64 i = 0; i < n; ++i) {
      const float b = dist2[i];
      if (b > 0 && b <= float(kMax)) top = std::max<i64>(top, i64(std::ceil(b)));
    }
    top_ = top;
    std::vector<unsigned char> present(static_cast<std::size_t>(top + 1), 0);
    for (i64 i = 0; i < n; ++i) {
      const float b = dist2[i];
      if (b > 0 && b <= float(kMax)) present[std::size_t(std::ceil(b))] = 1;
    }
    far_.assign(static_cast<std::size_t>((top + 1) * 8), -1.0);
#pragma omp parallel for schedule(dynamic, 4)
    for (i64 v = 1; v <= top; ++v) {
      if (present[std::size_t(v)]) fill(v);
    }
  }

  // Whether the ball (b) at offset (oz, oy, ox) from the ball (a) covers no point outside it.
  bool within(float a, float b, i64 oz, i64 oy, i64 ox) const {
    if (!(b <= float(kMax))) return false;
    const i64 v = i64(std::ceil(b));
    if (v > top_) return false;
    const int pattern = int(oz != 0) * 4 + int(oy != 0) * 2 + int(ox != 0);
    return double(a) > far_[std::size_t(v * 8 + pattern)];
  }

 private:
  void fill(i64 v) {
    // rows along x: for every (y, z) in the ball, its last x; the farthest point from a
    // neighbour at (dz, dy, dx) in {0, 1}^3 is a row's end on the side away from it
    double best[8];
    for (double& b : best) b = -1.0;
    const i64 kz = i64(std::floor(std::sqrt(double(v) / s2_[0]))) + 1;
    const i64 ky = i64(std::floor(std::sqrt(double(v) / s2_[1]))) + 1;
    for (i64 z = -kz; z <= kz; ++z) {
      const double rz = double(z * z) * s2_[0];
      if (!(rz < double(v))) continue;
      for (i64 y = -ky; y <= ky; ++y) {
        const double rest = double(v) - rz - double(y * y) * s2_[1];
        if (!(rest > 0)) continue;
        i64 kx = i64(std::floor(std::sqrt(rest / s2_[2])));
        while (kx > 0 && double(kx * kx) * s2_[2] >= rest) --kx;
        while (double((kx + 1) * (kx + 1)) * s2_[2] < rest) ++kx;
        for (int p = 0; p < 8; ++p) {
          const i64 dz = (p >> 2) & 1, dy = (p >> 1) & 1, dx = p & 1;
          const double fz = double((z - dz) * (z - dz)) * s2_[0];
          const double fy = double((y - dy) * (y - dy)) * s2_[1];
          const double fx = double((kx + dx) * (kx + dx)) * s2_[2];
          best[p] = std::max(best[p], fz + fy + fx);
        }
      }
    }
    for (int p = 0; p < 8; ++p) far_[std::size_t(v * 8 + p)] = best[p];
  }

  double s2_[3] = {1, 1, 1};
  i64 top_ = 0;
  std::vector<double> far_;
};

// The centres of plane z that no 26-neighbour's ball swallows (`cover`: the lattice test, with
// integer squared sides; null otherwise).
inline void planeCentres(const float* dist2, i64 nz, i64 ny, i64 nx, i64 z, const double* s2,
                         bool exact, const Cover* cover, std::vector<Centre>& out) {
  const i64 plane = ny * nx;
  for (i64 y = 0; y < ny; ++y) {
    for (i64 x = 0; x < nx; ++x) {
      const float b = dist2[z * plane + y * nx + x];
      if (!(b > 0)) continue;
      bool kept = true;
      for (i64 oz = -1; oz <= 1 && kept; ++oz) {
        const i64 zz = z + oz;
        if (zz < 0 || zz >= nz) continue;
        for (i64 oy = -1; oy <= 1 && kept; ++oy) {
          const i64 yy = y + oy;
          if (yy < 0 || yy >= ny) continue;
          for (i64 ox = -1; ox <= 1; ++ox) {
            const i64 xx = x + ox;
            if ((oz | oy | ox) == 0 || xx < 0 || xx >= nx) continue;
            const float a = dist2[zz * plane + yy * nx + xx];
            if (!(a >= b)) continue;
            if (cover != nullptr && cover->within(a, b, oz, oy, ox)) {
              kept = false;
              break;
            }
            if (!(a > b)) continue;
            const double k =
                double(oz * oz) * s2[0] + double(oy * oy) * s2[1] + double(ox * ox) * s2[2];
            const double f = exact ? 1.0 : kShrink;
            if (inside(f * double(a), f * double(b), k, exact)) {
              kept = false;
              break;
            }
          }
        }
      }
      if (kept) out.push_back({std::int32_t(y), std::int32_t(x), b});
    }
  }
}

// Largest k >= 0 with (k s)^2 < rem, or -1 when rem <= 0.
inline i64 reach(double rem, double s, double s2) {
  if (!(rem > 0)) return -1;
  i64 k = static_cast<i64>(std::floor(std::sqrt(rem) / s));
  while (k > 0 && double(k) * double(k) * s2 >= rem) --k;
  while (double(k + 1) * double(k + 1) * s2 < rem) ++k;
  return k;
}

// Paints output plane z from the centres of the planes within reach.
inline void paintPlane(const std::vector<std::vector<Centre>>& centres, float* out, i64 nz, i64 ny,
                       i64 nx, i64 z, i64 zReach, const double* s, const double* s2, double f) {
  float* plane = out + z * ny * nx;
  const i64 z0 = std::max<i64>(0, z - zReach), z1 = std::min<i64>(nz - 1, z + zReach);
  for (i64 cz = z0; cz <= z1; ++cz) {
    const double dz2 = double((z - cz) * (z - cz)) * s2[0];
    for (const Centre& c : centres[cz]) {
      const double remZ = f * double(c.d2) - dz2;
      if (!(remZ > 0)) continue;
      const i64 ky = reach(remZ, s[1], s2[1]);
      const i64 y0 = std::max<i64>(0, c.y - ky), y1 = std::min<i64>(ny - 1, c.y + ky);
      for (i64 y = y0; y <= y1; ++y) {
        const double remY = remZ - double((y - c.y) * (y - c.y)) * s2[1];
        const i64 kx = reach(remY, s[2], s2[2]);
        if (kx < 0) continue;
        const i64 x0 = std::max<i64>(0, c.x - kx), x1 = std::min<i64>(nx - 1, c.x + kx);
        float* row = plane + y * nx;
        const float v = c.d2;
        for (i64 x = x0; x <= x1; ++x) row[x] = row[x] < v ? v : row[x];
      }
    }
  }
}

// out[x] = the largest dist2[c] over the centres c with |x - c|^2 < dist2[c] (0 where none;
// `out` is overwritten). Voxel sides (dz, dy, dx) in the unit of dist2. Returns the number of
// centres painted, or -1 when interrupted.
inline i64 coveringRadius2(const float* dist2, float* out, i64 nz, i64 ny, i64 nx, double dz,
                           double dy, double dx, qs::Interrupt& stop) {
  const double s[3] = {dz, dy, dx};
  const double s2[3] = {dz * dz, dy * dy, dx * dx};
  bool exact = true;
  for (double v : s2) exact = exact && v == std::floor(v) && v < 1e6;
  std::vector<std::vector<Centre>> centres(static_cast<std::size_t>(nz));
  const i64 plane = ny * nx;
  std::vector<Cover> table;
  if (exact) table.emplace_back(dist2, nz * plane, s2);
  const Cover* cover = exact ? &table.front() : nullptr;
  const i64 batch = std::max<i64>(1, (i64(1) << 22) / std::max<i64>(1, plane));
  float top = 0;
  for (i64 b0 = 0; b0 < nz; b0 += batch) {
    const i64 b1 = std::min(nz, b0 + batch);
#pragma omp parallel for schedule(dynamic, 1) reduction(max : top)
    for (i64 z = b0; z < b1; ++z) {
      planeCentres(dist2, nz, ny, nx, z, s2, exact, cover, centres[z]);
      for (const Centre& c : centres[z]) top = std::max(top, c.d2);
    }
    if (stop.requested(u64(b1 - b0) * u64(plane))) return -1;
  }
  i64 count = 0;
  for (const auto& c : centres) count += i64(c.size());
  const i64 zReach = reach(double(top), dz, s2[0]);
  // The painting costs about a ball per centre: batches of planes sized by that, so Ctrl-C is
  // heard within a fraction of a second.
  for (i64 b0 = 0; b0 < nz; b0 += batch) {
    const i64 b1 = std::min(nz, b0 + batch);
#pragma omp parallel for schedule(dynamic, 1)
    for (i64 z = b0; z < b1; ++z) {
      std::fill(out + z * plane, out + (z + 1) * plane, 0.0f);
      paintPlane(centres, out, nz, ny, nx, z, zReach, s, s2, exact ? 1.0 : kShrink);
    }
    if (stop.requested(u64(b1 - b0) * u64(plane) * u64(zReach + 1))) return -1;
  }
  return count;
}

}  // namespace thickness
