// The core of grainkit.local_thickness: plain C++ on raw pointers, no Python.
//
// Every pore voxel c is the centre of the open ball of radius r(c) = sqrt(dist2[c]) (its
// distance to the nearest solid voxel), the largest ball centred there that holds no solid
// voxel centre. The local thickness of a voxel x is the diameter of the largest of those balls
// that covers it: max r(c) over the centres with |x - c|^2 < dist2[c]. The core writes that
// largest dist2 per voxel, exactly, in two steps:
//
// 1. centres whose ball covers no voxel that the ball of a 26-neighbour does not cover, that
//    neighbour's radius being larger, are dropped: the maximum is the same without them.
// 2. the remaining balls are painted with a maximum, voxel row by voxel row: output plane z is
//    written by one thread only, reading the centres of the planes within reach, so the result
//    is the same on any number of threads and in any order.
//
// With integer squared voxel sides (cubic voxels, or sides in integer ratios) every squared
// distance between voxel centres is an integer, and a ball of squared radius b covers the same
// voxels as any other of squared radius in (v - 1, v], v = ceil(b): both steps then work on
// that integer v alone and are exact (latticeRadius2). Step 1 reads a table of the farthest
// point of each ball from each kind of neighbour (Cover); step 2 finds the half-width of each
// row of a ball in tables of integer square roots (Halves) and paints a row with a few vector
// maxima (paintRow), with no square root per row; each plane's balls are ordered by their reach
// along z (byReach), so that an output plane reads only the balls that reach it.
//
// Other sides take the general path (generalRadius2): a centre is dropped when its ball lies
// inside a neighbour's as a solid (r(c) + |c - c'| <= r(c'), with a relative margin that keeps
// it on the side of keeping a centre), and the rows' half-widths are square roots in double
// precision. A voxel at the same distance from a centre as that centre's nearest solid voxel
// (a tie, which the symmetry of the lattice makes common) would be decided by the rounding of
// the distance map: every squared radius is first scaled by kShrink, 1 - 1e-6, so that ties are
// never covered, as in the exact case, and the result no longer depends on the last bits of
// the distance map.
#pragma once

#include "interrupt.hpp"
#include "simd.hpp"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace thickness {

using i64 = std::int64_t;
using u64 = std::uint64_t;

constexpr double kShrink = 1.0 - 1e-6;

// Squared radii up to kMax take the tables (Cover, Halves); larger balls (rare, and few per
// volume) are tested and painted in double precision.
constexpr i64 kMax = 4096;

// A kept centre: v = ceil(d2) when d2 <= kMax, -1 for a larger ball. 16 bytes: a volume's kept
// centres are held until its painting ends.
struct Ball {
  std::int32_t y, x;
  float d2;
  std::int32_t v;
};

// Largest k >= 0 with (k s)^2 < rem, or -1 when rem <= 0.
inline i64 reach(double rem, double s, double s2) {
  if (!(rem > 0)) return -1;
  i64 k = static_cast<i64>(std::floor(std::sqrt(rem) / s));
  while (k > 0 && double(k) * double(k) * s2 >= rem) --k;
  while (double(k + 1) * double(k + 1) * s2 < rem) ++k;
  return k;
}

// Whether the ball (centre c, squared radius b) lies inside the ball (c', a) with |c - c'|^2 = k:
// sqrt(a) >= sqrt(b) + sqrt(k), i.e. t = a - b - k >= 0 and t^2 >= 4 b k.
inline bool inside(double a, double b, double k, bool exact) {
  const double t = a - b - k;
  if (t < 0) return false;
  const double rhs = 4.0 * b * k;
  return exact ? t * t >= rhs : t * t >= rhs * (1.0 + 1e-9) + 1e-12 * a * a;
}

// ceil(b) for 0 < b <= kMax, without a call to the library (the baseline instruction set has no
// rounding instruction).
inline i64 ceilOf(float b) {
  const i64 v = i64(b);
  return float(v) < b ? v + 1 : v;
}

// What a pass over the distance map finds: the largest squared radius, and which integer
// radii v = ceil(d2) <= kMax may occur (every one up to the largest when that is small: the
// table of a radius costs less than the pass that would tell whether it occurs).
struct Census {
  float top = 0;
  bool finite = true;
  i64 vmax = 0;  // the largest v <= kMax that may occur
  std::vector<unsigned char> present;
};

// Up to this largest radius every integer radius below it has its table.
constexpr i64 kEveryRadius = 1024;

inline Census census(const float* dist2, i64 n) {
  Census c;
  c.present.assign(std::size_t(kMax + 1), 0);
  const int team = std::max(1, omp_get_max_threads());
  std::vector<float> top(std::size_t(team), 0.0f);
  std::vector<unsigned char> bad(std::size_t(team), 0);
#pragma omp parallel num_threads(team)
  {
    float best = 0;
    bool wrong = false;
#pragma omp for schedule(static)
    for (i64 i = 0; i < n; ++i) {
      const float b = dist2[i];
      wrong |= !(b <= std::numeric_limits<float>::max());  // inf or nan
      best = b > best ? b : best;
    }
    top[std::size_t(omp_get_thread_num())] = best;
    bad[std::size_t(omp_get_thread_num())] = wrong;
  }
  for (int t = 0; t < team; ++t) {
    c.top = std::max(c.top, top[std::size_t(t)]);
    c.finite = c.finite && !bad[std::size_t(t)];
  }
  if (!c.finite) return c;
  const i64 upper = c.top <= float(kMax) ? ceilOf(c.top) : kMax;
  if (upper <= kEveryRadius) {
    for (i64 v = 1; v <= upper; ++v) c.present[std::size_t(v)] = 1;
    c.vmax = upper;
    return c;
  }
  std::vector<std::vector<unsigned char>> seen(std::size_t(team),
                                               std::vector<unsigned char>(std::size_t(kMax + 1)));
#pragma omp parallel num_threads(team)
  {
    std::vector<unsigned char>& mine = seen[std::size_t(omp_get_thread_num())];
#pragma omp for schedule(static)
    for (i64 i = 0; i < n; ++i) {
      const float b = dist2[i];
      if (b > 0 && b <= float(kMax)) mine[std::size_t(ceilOf(b))] = 1;
    }
  }
  for (const std::vector<unsigned char>& mine : seen) {
    for (std::size_t v = 0; v < mine.size(); ++v) c.present[v] |= mine[v];
  }
  for (i64 v = 0; v <= kMax; ++v) {
    if (c.present[std::size_t(v)]) c.vmax = v;
  }
  return c;
}

// With integer squared sides only the lattice points of a ball matter, and a ball may lie
// outside its neighbour's ball as a solid yet cover none of the neighbour's points that the
// neighbour does not: the ball of squared radius b covers the points o with |o|^2 < b, the
// same set for every b in (v - 1, v], v = ceil(b); it lies within the neighbour's (at offset
// d, squared radius a) when a > max |o - d|^2 over that set. Those maxima, one per squared
// radius v and per pattern of |d| (the ball is symmetric in the sign of each axis), are the
// table below: exact integers, found from the ends of the ball's rows along x. Every such
// maximum is at least v (the point of the ball farthest from d along one axis), so a > far
// also means a > b: the larger ball covers with a larger radius.
class Cover {
 public:
  // pattern = 4 (dz != 0) + 2 (dy != 0) + (dx != 0).
  Cover(const Census& census, const i64* s2) {
    for (int a = 0; a < 3; ++a) s2_[a] = s2[a];
    const i64 top = census.vmax;
    // Rows of a radius that does not occur (and row 0, solid) never swallow anything.
    far_.assign(std::size_t((top + 1) * 8), std::numeric_limits<float>::infinity());
#pragma omp parallel for schedule(dynamic, 4)
    for (i64 v = 1; v <= top; ++v) {
      if (census.present[std::size_t(v)]) fill(v);
    }
  }

  // The thresholds of the ball of integer squared radius v, indexed by pattern: a neighbour
  // of that pattern whose d2 exceeds it swallows the ball.
  const float* row(i64 v) const { return &far_[std::size_t(v * 8)]; }

 private:
  void fill(i64 v) {
    // rows along x: for every (y, z) in the ball, its last x; the farthest point from a
    // neighbour at (dz, dy, dx) in {0, 1}^3 is a row's end on the side away from it
    i64 best[8];
    for (i64& b : best) b = -1;
    i64 kz = 0, ky = 0;
    while ((kz + 1) * (kz + 1) * s2_[0] < v) ++kz;
    while ((ky + 1) * (ky + 1) * s2_[1] < v) ++ky;
    for (i64 z = -kz; z <= kz; ++z) {
      const i64 rz = z * z * s2_[0];
      for (i64 y = -ky; y <= ky; ++y) {
        const i64 rest = v - rz - y * y * s2_[1];
        if (rest <= 0) continue;
        i64 kx = 0;
        while ((kx + 1) * (kx + 1) * s2_[2] < rest) ++kx;
        for (int p = 0; p < 8; ++p) {
          const i64 dz = (p >> 2) & 1, dy = (p >> 1) & 1, dx = p & 1;
          const i64 f = (z - dz) * (z - dz) * s2_[0] + (y - dy) * (y - dy) * s2_[1] +
                        (kx + dx) * (kx + dx) * s2_[2];
          best[p] = std::max(best[p], f);
        }
      }
    }
    // Held as the float at or below the integer: for a float a, a > that float exactly when
    // a > the integer.
    for (int p = 1; p < 8; ++p) {
      float f = float(best[p]);
      if (double(f) > double(best[p]))
        f = std::nextafter(f, -std::numeric_limits<float>::infinity());
      far_[std::size_t(v * 8 + p)] = f;
    }
  }

  i64 s2_[3] = {1, 1, 1};
  std::vector<float> far_;
};

// For rem in 0 .. kMax, the largest k >= 0 with k^2 s < rem along each axis (s its integer
// squared side), or -1 when rem is 0: the half-widths of a ball's extent along that axis.
struct Halves {
  std::vector<std::int32_t> axis[3];
  explicit Halves(const i64* s2) {
    for (int a = 0; a < 3; ++a) {
      std::vector<std::int32_t>& h = axis[a];
      h.assign(std::size_t(kMax + 1), -1);
      i64 k = 0;
      for (i64 rem = 1; rem <= kMax; ++rem) {
        while ((k + 1) * (k + 1) * s2[a] < rem) ++k;
        h[std::size_t(rem)] = std::int32_t(k);
      }
    }
  }
};

// ------------------------------------------------------------------------- exact: step 1

// max(row[x - 1], row[x + 1]), 0 beyond the row's ends when kEdge.
template <bool kEdge>
inline float sides(const float* row, i64 x, i64 nx) {
  if (kEdge) {
    const float lo = x > 0 ? row[x - 1] : 0.0f, hi = x + 1 < nx ? row[x + 1] : 0.0f;
    return std::max(lo, hi);
  }
  return std::max(row[x - 1], row[x + 1]);
}

inline float max4(float a, float b, float c, float d) {
  return std::max(std::max(a, b), std::max(c, d));
}

// Whether a 26-neighbour swallows the ball at x (thresholds f, Cover::row): r[a][b] is the row
// at plane offset a - 1 and row offset b - 1 (a row of zeros beyond the volume, which swallows
// nothing). The face neighbours, the likeliest to swallow, are asked first.
template <bool kEdge>
inline bool swallowed(const float* const (&r)[3][3], i64 x, i64 nx, const float* f) {
  if (sides<kEdge>(r[1][1], x, nx) > f[1]) return true;
  if (std::max(r[1][0][x], r[1][2][x]) > f[2]) return true;
  if (std::max(r[0][1][x], r[2][1][x]) > f[4]) return true;
  if (std::max(sides<kEdge>(r[1][0], x, nx), sides<kEdge>(r[1][2], x, nx)) > f[3]) return true;
  if (std::max(sides<kEdge>(r[0][1], x, nx), sides<kEdge>(r[2][1], x, nx)) > f[5]) return true;
  if (max4(r[0][0][x], r[0][2][x], r[2][0][x], r[2][2][x]) > f[6]) return true;
  return max4(sides<kEdge>(r[0][0], x, nx), sides<kEdge>(r[0][2], x, nx),
              sides<kEdge>(r[2][0], x, nx), sides<kEdge>(r[2][2], x, nx)) > f[7];
}

// Whether a 26-neighbour's ball holds the ball (b) at (z, y, x) as a solid: the test of balls
// beyond the tables (exact in doubles: every term is an integer below 2^53).
inline bool solidInside(const float* dist2, i64 nz, i64 ny, i64 nx, i64 z, i64 y, i64 x, float b,
                        const i64* s2) {
  for (i64 oz = -1; oz <= 1; ++oz) {
    const i64 zz = z + oz;
    if (zz < 0 || zz >= nz) continue;
    for (i64 oy = -1; oy <= 1; ++oy) {
      const i64 yy = y + oy;
      if (yy < 0 || yy >= ny) continue;
      for (i64 ox = -1; ox <= 1; ++ox) {
        const i64 xx = x + ox;
        if ((oz | oy | ox) == 0 || xx < 0 || xx >= nx) continue;
        const float a = dist2[(zz * ny + yy) * nx + xx];
        if (!(a > b)) continue;
        const double k = double(oz * oz * s2[0] + oy * oy * s2[1] + ox * ox * s2[2]);
        if (inside(double(a), double(b), k, true)) return true;
      }
    }
  }
  return false;
}

// The kept centres of plane z (integer squared sides). zero: a row of nx zeros.
inline void latticeCentres(const float* dist2, i64 nz, i64 ny, i64 nx, i64 z, const Cover& cover,
                           const i64* s2, const float* zero, std::vector<Ball>& out) {
  const i64 plane = ny * nx;
  for (i64 y = 0; y < ny; ++y) {
    const float* r[3][3];
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        const i64 zz = z + a - 1, yy = y + b - 1;
        const bool in = zz >= 0 && zz < nz && yy >= 0 && yy < ny;
        r[a][b] = in ? dist2 + zz * plane + yy * nx : zero;
      }
    }
    const float* row = r[1][1];
    for (i64 x = 0; x < nx; ++x) {
      const float b = row[x];
      if (!(b > 0)) continue;
      if (b <= float(kMax)) {
        const i64 v = ceilOf(b);
        const float* f = cover.row(v);
        const bool edge = x == 0 || x + 1 == nx;
        if (edge ? swallowed<true>(r, x, nx, f) : swallowed<false>(r, x, nx, f)) continue;
        out.push_back({std::int32_t(y), std::int32_t(x), b, std::int32_t(v)});
      } else if (!solidInside(dist2, nz, ny, nx, z, y, x, b, s2)) {
        out.push_back({std::int32_t(y), std::int32_t(x), b, -1});
      }
    }
  }
}

// ------------------------------------------------------------------------- exact: step 2

// W lanes of float and of int32.
template <int W>
struct Vec;
template <>
struct Vec<4> {
  typedef float F __attribute__((vector_size(16)));
  typedef std::int32_t I __attribute__((vector_size(16)));
};
template <>
struct Vec<8> {
  typedef float F __attribute__((vector_size(32)));
  typedef std::int32_t I __attribute__((vector_size(32)));
};
template <>
struct Vec<16> {
  typedef float F __attribute__((vector_size(64)));
  typedef std::int32_t I __attribute__((vector_size(64)));
};

// row[x] = max(row[x], v) for x in x0 .. x1, W lanes at a time. Lanes past x1 take max with 0,
// which leaves them as they are (every value is >= 0): they may run into the next row of the
// plane, never past `end`, where the row is finished one voxel at a time.
template <int W>
inline __attribute__((always_inline)) void paintRow(float* row, i64 x0, i64 x1, float v,
                                                    const float* end) {
  using Lanes = typename Vec<W>::F;
  using Index = typename Vec<W>::I;
  float* p = row + x0;
  i64 len = x1 - x0 + 1;
  if (p + (len + W - 1) / W * W > end) {
    for (i64 x = x0; x <= x1; ++x) row[x] = row[x] < v ? v : row[x];
    return;
  }
  Index lane;
  for (int i = 0; i < W; ++i) lane[i] = i;
  const Lanes value = Lanes{} + v;
  for (; len > 0; len -= W, p += W) {
    Lanes cur;
    std::memcpy(&cur, p, sizeof cur);
    const Lanes add = lane < std::int32_t(len < W ? len : W) ? value : Lanes{};
    cur = cur < add ? add : cur;
    std::memcpy(p, &cur, sizeof cur);
  }
}

// Everything plane z's painting reads.
struct Painting {
  const std::vector<std::vector<Ball>>* balls;
  // reaching[z][k]: how many centres of plane z reach k planes away (their balls come first
  // in order of decreasing reach along z).
  const std::vector<std::vector<std::int32_t>>* reaching;
  float* out;
  i64 nz, ny, nx, zReach;
  i64 s2[3];
  double s[3];
  const Halves* halves;
  float scale;
};

// With scale > 0, the n values at p become sqrt(value) * scale (the diameters): float32 square
// roots and products, correctly rounded, the same bits as NumPy's.
inline __attribute__((always_inline)) void scaleRoots(float* p, i64 n, float scale) {
  if (!(scale > 0)) return;
  for (i64 i = 0; i < n; ++i) p[i] = std::sqrt(p[i]) * scale;
}

// Output plane z: zeroed, then every ball within reach painted on it.
template <int W>
inline __attribute__((always_inline)) void paintPlaneBody(const Painting& g, i64 z) {
  const i64 ny = g.ny, nx = g.nx;
  float* plane = g.out + z * ny * nx;
  const float* end = plane + ny * nx;
  std::fill(plane, plane + ny * nx, 0.0f);
  const std::int32_t* hy = g.halves->axis[1].data();
  const std::int32_t* hx = g.halves->axis[2].data();
  const i64 z0 = std::max<i64>(0, z - g.zReach), z1 = std::min<i64>(g.nz - 1, z + g.zReach);
  for (i64 cz = z0; cz <= z1; ++cz) {
    const i64 dz2 = (z - cz) * (z - cz) * g.s2[0];
    const Ball* first = (*g.balls)[std::size_t(cz)].data();
    const Ball* last = first + (*g.reaching)[std::size_t(cz)][std::size_t(std::abs(z - cz))];
    for (const Ball* at = first; at != last; ++at) {
      const Ball& c = *at;
      if (c.v >= 0) {
        const i64 remZ = c.v - dz2;
        if (remZ <= 0) continue;
        const i64 ky = hy[remZ];
        const i64 y0 = std::max<i64>(0, c.y - ky), y1 = std::min<i64>(ny - 1, c.y + ky);
        for (i64 y = y0; y <= y1; ++y) {
          const i64 kx = hx[remZ - (y - c.y) * (y - c.y) * g.s2[1]];
          paintRow<W>(plane + y * nx, std::max<i64>(0, c.x - kx), std::min<i64>(nx - 1, c.x + kx),
                      c.d2, end);
        }
        continue;
      }
      // A ball beyond the tables: its rows' half-widths in doubles (exact: integer terms).
      const double remZ = double(c.d2) - double(dz2);
      if (!(remZ > 0)) continue;
      const i64 ky = reach(remZ, g.s[1], double(g.s2[1]));
      const i64 y0 = std::max<i64>(0, c.y - ky), y1 = std::min<i64>(ny - 1, c.y + ky);
      for (i64 y = y0; y <= y1; ++y) {
        const i64 kx =
            reach(remZ - double((y - c.y) * (y - c.y) * g.s2[1]), g.s[2], double(g.s2[2]));
        if (kx < 0) continue;
        paintRow<W>(plane + y * nx, std::max<i64>(0, c.x - kx), std::min<i64>(nx - 1, c.x + kx),
                    c.d2, end);
      }
    }
  }
  scaleRoots(plane, ny * nx, g.scale);
}

inline void paintPlane4(const Painting& g, i64 z) {
  paintPlaneBody<4>(g, z);
}
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) inline void paintPlane8(const Painting& g, i64 z) {
  paintPlaneBody<8>(g, z);
}
__attribute__((target("avx2,avx512f"))) inline void paintPlane16(const Painting& g, i64 z) {
  paintPlaneBody<16>(g, z);
}
#endif

using PaintPlaneFn = void (*)(const Painting&, i64);

inline PaintPlaneFn pickPaintPlane() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (qs::simd::allows(qs::simd::Level::avx512)) return paintPlane16;
  if (qs::simd::allows(qs::simd::Level::avx2)) return paintPlane8;
#endif
  return paintPlane4;
}

// Planes per batch between two polls of the interrupt.
inline i64 batchOf(i64 plane) {
  return std::max<i64>(1, (i64(1) << 22) / std::max<i64>(1, plane));
}

// The balls of a plane reordered by decreasing reach along z (stably: rows stay in order within
// a reach, for the cache), and reaching[k] = how many reach k planes away, k in 0 .. zReach + 1:
// an output plane k planes away reads those only, not every ball to learn that it falls short.
inline void byReach(std::vector<Ball>& balls, i64 zReach, const Halves& halves, double s, double s2,
                    std::vector<std::int32_t>& reaching) {
  const auto kz = [&](const Ball& c) {
    const i64 k = c.v >= 0 ? halves.axis[0][std::size_t(c.v)] : reach(double(c.d2), s, s2);
    return std::min(k, zReach);
  };
  reaching.assign(std::size_t(zReach + 2), 0);
  for (const Ball& c : balls) ++reaching[std::size_t(kz(c))];
  // reaching[k] = the balls of reach >= k; where those of reach exactly k start: reaching[k + 1]
  for (i64 k = zReach - 1; k >= 0; --k) reaching[std::size_t(k)] += reaching[std::size_t(k + 1)];
  std::vector<Ball> sorted(balls.size());
  std::vector<std::int32_t> next(reaching.begin() + 1, reaching.end());
  for (const Ball& c : balls) sorted[std::size_t(next[std::size_t(kz(c))]++)] = c;
  balls.swap(sorted);
}

// coveringRadius2 with integer squared sides s2 (below 1e6).
inline i64 latticeRadius2(const float* dist2, float* out, i64 nz, i64 ny, i64 nx, const i64* s2,
                          float scale, const Census& census, qs::Interrupt& stop) {
  const i64 plane = ny * nx;
  const Cover cover(census, s2);
  const Halves halves(s2);
  const std::vector<float> zero(std::size_t(nx), 0.0f);
  std::vector<std::vector<Ball>> balls(static_cast<std::size_t>(nz));
  const double s[3] = {std::sqrt(double(s2[0])), std::sqrt(double(s2[1])),
                       std::sqrt(double(s2[2]))};
  const i64 zReach = reach(double(census.top), s[0], double(s2[0]));
  std::vector<std::vector<std::int32_t>> reaching(static_cast<std::size_t>(nz));
  const i64 batch = batchOf(plane);
  for (i64 b0 = 0; b0 < nz; b0 += batch) {
    const i64 b1 = std::min(nz, b0 + batch);
#pragma omp parallel for schedule(dynamic, 1)
    for (i64 z = b0; z < b1; ++z) {
      std::vector<Ball>& mine = balls[std::size_t(z)];
      latticeCentres(dist2, nz, ny, nx, z, cover, s2, zero.data(), mine);
      byReach(mine, zReach, halves, s[0], double(s2[0]), reaching[std::size_t(z)]);
    }
    if (stop.requested(u64(b1 - b0) * u64(plane))) return -1;
  }
  i64 count = 0;
  for (const auto& c : balls) count += i64(c.size());
  Painting g{&balls,
             &reaching,
             out,
             nz,
             ny,
             nx,
             0,
             {s2[0], s2[1], s2[2]},
             {std::sqrt(double(s2[0])), std::sqrt(double(s2[1])), std::sqrt(double(s2[2]))},
             &halves,
             scale};
  g.zReach = zReach;
  const PaintPlaneFn paint = pickPaintPlane();
  // The painting costs about a ball per centre: batches of planes sized by that, so Ctrl-C is
  // heard within a fraction of a second.
  for (i64 b0 = 0; b0 < nz; b0 += batch) {
    const i64 b1 = std::min(nz, b0 + batch);
#pragma omp parallel for schedule(dynamic, 1)
    for (i64 z = b0; z < b1; ++z) paint(g, z);
    if (stop.requested(u64(b1 - b0) * u64(plane) * u64(g.zReach + 1))) return -1;
  }
  return count;
}

// ------------------------------------------------------------------------------ general sides

// 12 bytes: a volume's kept centres are held until its painting ends.
struct Centre {
  std::int32_t y, x;
  float d2;
};

// The centres of plane z that no 26-neighbour's ball holds as a solid.
inline void planeCentres(const float* dist2, i64 nz, i64 ny, i64 nx, i64 z, const double* s2,
                         std::vector<Centre>& out) {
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
            if (!(a > b)) continue;
            const double k =
                double(oz * oz) * s2[0] + double(oy * oy) * s2[1] + double(ox * ox) * s2[2];
            if (inside(kShrink * double(a), kShrink * double(b), k, false)) {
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

// Paints output plane z from the centres of the planes within reach.
inline void paintPlane(const std::vector<std::vector<Centre>>& centres, float* out, i64 nz, i64 ny,
                       i64 nx, i64 z, i64 zReach, const double* s, const double* s2) {
  float* plane = out + z * ny * nx;
  const i64 z0 = std::max<i64>(0, z - zReach), z1 = std::min<i64>(nz - 1, z + zReach);
  for (i64 cz = z0; cz <= z1; ++cz) {
    const double dz2 = double((z - cz) * (z - cz)) * s2[0];
    for (const Centre& c : centres[std::size_t(cz)]) {
      const double remZ = kShrink * double(c.d2) - dz2;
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

inline i64 generalRadius2(const float* dist2, float* out, i64 nz, i64 ny, i64 nx, const double* s,
                          const double* s2, float scale, const Census& census,
                          qs::Interrupt& stop) {
  std::vector<std::vector<Centre>> centres(static_cast<std::size_t>(nz));
  const i64 plane = ny * nx;
  const i64 batch = batchOf(plane);
  for (i64 b0 = 0; b0 < nz; b0 += batch) {
    const i64 b1 = std::min(nz, b0 + batch);
#pragma omp parallel for schedule(dynamic, 1)
    for (i64 z = b0; z < b1; ++z) planeCentres(dist2, nz, ny, nx, z, s2, centres[std::size_t(z)]);
    if (stop.requested(u64(b1 - b0) * u64(plane))) return -1;
  }
  i64 count = 0;
  for (const auto& c : centres) count += i64(c.size());
  const i64 zReach = reach(double(census.top), s[0], s2[0]);
  for (i64 b0 = 0; b0 < nz; b0 += batch) {
    const i64 b1 = std::min(nz, b0 + batch);
#pragma omp parallel for schedule(dynamic, 1)
    for (i64 z = b0; z < b1; ++z) {
      std::fill(out + z * plane, out + (z + 1) * plane, 0.0f);
      paintPlane(centres, out, nz, ny, nx, z, zReach, s, s2);
      scaleRoots(out + z * plane, plane, scale);
    }
    if (stop.requested(u64(b1 - b0) * u64(plane) * u64(zReach + 1))) return -1;
  }
  return count;
}

// Returned by coveringRadius2 when dist2 holds a value that is not finite.
constexpr i64 kNotFinite = -2;

// out[x] = the largest dist2[c] over the centres c with |x - c|^2 < dist2[c] (0 where none;
// `out` is overwritten, and may be dist2 itself: dist2 is read only until the centres are
// gathered, before the painting writes anything), or with scale > 0 its float32 square root times
// float32 scale (the diameter for scale = 2 x the unit). Voxel sides (dz, dy, dx) in the unit of
// dist2. Returns the number of centres painted, -1 when interrupted, kNotFinite when dist2 holds
// inf or nan (a ball without bound).
inline i64 coveringRadius2(const float* dist2, float* out, i64 nz, i64 ny, i64 nx, double dz,
                           double dy, double dx, float scale, qs::Interrupt& stop) {
  const double s[3] = {dz, dy, dx};
  const double s2[3] = {dz * dz, dy * dy, dx * dx};
  bool exact = true;
  for (double v : s2) exact = exact && v == std::floor(v) && v < 1e6;
  const Census c = census(dist2, nz * ny * nx);
  if (!c.finite) return kNotFinite;
  if (stop.requested(u64(nz * ny * nx))) return -1;
  if (exact) {
    const i64 si[3] = {i64(s2[0]), i64(s2[1]), i64(s2[2])};
    return latticeRadius2(dist2, out, nz, ny, nx, si, scale, c, stop);
  }
  return generalRadius2(dist2, out, nz, ny, nx, s, s2, scale, c, stop);
}

}  // namespace thickness
