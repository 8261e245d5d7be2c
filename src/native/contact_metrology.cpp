// grainkit._contactmetrology: per-contact sums over the neighbourhood of each contact, for the
// normals, areas and grey-level checks of grainkit.contacts (see _contact_metrology.py).
//
// Every contact is summed on its own, by one thread, over the voxels of its box in C order, so
// its row has the same bits whatever the thread count and whichever block of the volume holds
// the box: a dask chunk grown by the largest reach gives the row of the whole volume. The labels
// are read in place whatever their integer dtype (label_arg.hpp): a uint16 volume is not copied
// to uint32 first.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "label_arg.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace py = pybind11;

namespace {

using i64 = std::int64_t;
using u32 = std::uint32_t;

// Columns of a contact's row.
enum Col : int {
  kA1 = 0,        // 3: first moments of the voxels of label a in the ball, about the centre
  kNA = 3,        // their weight (count, or solid fraction with a scan)
  kB1 = 4,        // 3: the same for label b
  kNB = 7,        //
  kNeck = 8,      // the neck's solid fraction: its weighted mean over a disc at the centre
  kNeckN = 9,     // the effective count of the voxels it averages, (sum w)^2 / sum w^2
  kFaces = 10,    // 3: faces between a and b in the ball where the solid is continuous, per axis
  kFaceM = 13,    // 3: sum of those faces' midpoints about the centre (physical)
  kBad = 16,      // 1 when a grey value read is not finite
  kOutside = 17,  // 1 when the box reaches beyond the block given
  kW = 18,        // total weight of the two grains' voxels (kNA + kNB)
  kM2 = 19,       // 6: their second moments about the centre: zz, zy, zx, yy, yx, xx
  kN = 25,        // 3: the normal from a to b (NaN when a grain has no voxel in the ball)
  kGap = 28,      // separation of the axis's second moment from the other two, over the largest
  kCols = 29
};

// Largest box half-extent: a row's sums of dx^2 over 2 kMaxReach + 1 voxels fit in 32 bits.
constexpr i64 kMaxReach = 255;

// floor and ceil of a value far inside the i64 range, inline (the library calls cost more than
// the row of voxels they bound).
inline i64 floorI(double v) {
  const i64 t = i64(v);
  return t - i64(double(t) > v);
}
inline i64 ceilI(double v) {
  const i64 t = i64(v);
  return t + i64(double(t) < v);
}

// Labels of unsigned type T (a signed volume viewed as the unsigned type of its width), compared
// with a contact's labels in the wider of T and uint32: a uint64 label above 2^32 - 1 is no
// contact label, and no narrowing makes it one.
template <class T>
struct Volume {
  using Label = T;
  using Wide = std::conditional_t<(sizeof(T) > 4), std::uint64_t, u32>;
  const T* lab;
  py::ssize_t ls[3];  // strides in elements
  i64 n[3];           // block extents
  i64 o[3];           // global index of the block's voxel (0, 0, 0)
  i64 shape[3];       // the whole volume's extents
};

template <class T>
struct Grey {
  const T* data;
  py::ssize_t s[3];
  double pore, scale;  // solid fraction = (g - pore) * scale
  double at(i64 z, i64 y, i64 x) const {
    return (double(data[z * s[0] + y * s[1] + x * s[2]]) - pore) * scale;
  }
};

struct NoGrey {};

struct Params {
  double dz, dy, dx;
  double neck_radius;     // voxels
  double gap_lo, gap_hi;  // the separations below which the branch, above which the axis, holds
};

// Mean solid fraction over the in-volume voxels of the 3x3x3 cube at block voxel (z, y, x).
template <class G, class V>
double smoothed(const G& g, const V& v, i64 z, i64 y, i64 x, bool& bad) {
  double sum = 0;
  int count = 0;
  for (i64 a = z - 1; a <= z + 1; ++a) {
    if (a + v.o[0] < 0 || a + v.o[0] >= v.shape[0]) continue;
    for (i64 b = y - 1; b <= y + 1; ++b) {
      if (b + v.o[1] < 0 || b + v.o[1] >= v.shape[1]) continue;
      for (i64 c = x - 1; c <= x + 1; ++c) {
        if (c + v.o[2] < 0 || c + v.o[2] >= v.shape[2]) continue;
        const double f = g.at(a, b, c);
        if (!std::isfinite(f)) bad = true;
        sum += f;
        ++count;
      }
    }
  }
  return sum / count;
}

// Without a scan every weight is 1: exact integer sums of the offsets from the box's middle
// voxel, per grain, turned into moments about the centre at the end.
// A plane's sums: per row at offset dy, k voxels of the grain with sums x and xx of their dx.
struct PlaneSums {
  i64 k = 0, x = 0, xx = 0, yk = 0, yyk = 0, yx = 0;
  void row(i64 dy, i64 rk, i64 rx, i64 rxx) {
    k += rk;
    x += rx;
    xx += rxx;
    yk += dy * rk;
    yyk += dy * dy * rk;
    yx += dy * rx;
  }
};

struct IntSums {
  i64 n = 0, s[3] = {}, q[6] = {};
  // The plane at offset dz; the z terms follow from its sums.
  void plane(i64 dz, const PlaneSums& p) {
    n += p.k;
    s[0] += dz * p.k;
    s[1] += p.yk;
    s[2] += p.x;
    q[0] += dz * dz * p.k;
    q[1] += dz * p.yk;
    q[2] += dz * p.x;
    q[3] += p.yyk;
    q[4] += p.yx;
    q[5] += p.xx;
  }
};

// A row's count and x moments of the voxels of a and of b among those at offsets [in0, in1)
// from px (offset i at dx = first + i). The whole box row is read, every contact's rows the same
// length, and the ball's part of it selected by masks: a loop whose trip count changes from row
// to row costs more in mispredicted exits than the extra voxels. The sums are branch-free, and a
// row of contiguous voxels (the usual C-ordered volume) is read without its stride, so that the
// compiler can vectorise them. 32-bit sums: a row holds at most 2 kMaxReach + 1 voxels at
// offsets of at most kMaxReach.
struct RowSums {
  std::int32_t na = 0, xa = 0, xxa = 0, nb = 0, xb = 0, xxb = 0;
};

template <bool kContiguous, class T, class W>
RowSums rowSums(const T* px, i64 step, std::int32_t first, std::int32_t n, std::int32_t in0,
                std::int32_t in1, W la, W lb) {
  RowSums r;
  for (std::int32_t i = 0; i < n; ++i) {
    const W l = W(kContiguous ? px[i] : px[i * step]);
    const std::int32_t dx = first + i, dxx = dx * dx;
    const std::int32_t in = -std::int32_t((i >= in0) & (i < in1));
    const std::int32_t ma = -std::int32_t(l == la) & in, mb = -std::int32_t(l == lb) & in;
    r.na -= ma;
    r.xa += dx & ma;
    r.xxa += dxx & ma;
    r.nb -= mb;
    r.xb += dx & mb;
    r.xxb += dxx & mb;
  }
  return r;
}

// Pairs (i, j) of the six second moments zz, zy, zx, yy, yx, xx.
constexpr int kPair[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};

template <class V>
void labelsOnly(const V& v, const Params& p, u32 la, u32 lb, const double* c, const i64* lo,
                const i64* hi, double radius, double* row) {
  const double sp[3] = {p.dz, p.dy, p.dx};
  const double r2 = radius * radius;
  const double inv_dx = 1 / sp[2];
  using W = typename V::Wide;
  const W wa = la, wb = lb;
  i64 mid[3];
  for (int a = 0; a < 3; ++a) mid[a] = floorI(c[a] + 0.5);
  IntSums sa, sb;
  // The ball's rows of plane z (first voxel, and the whole ball when z - c is 0) lie a plane
  // stride apart from those of the next: the hardware does not see them coming, so each plane
  // asks for the next one's rows while it sums its own.
  const auto fetch = [&](i64 z) {
    const double pz = (double(z) - c[0]) * sp[0];
    const double rz = r2 - pz * pz;
    if (rz < 0) return;
    const double span = std::sqrt(rz) / sp[1];
    const i64 y0 = std::max<i64>(lo[1], ceilI(c[1] - span));
    const i64 y1 = std::min<i64>(hi[1], floorI(c[1] + span) + 1);
    const auto* base = v.lab + (z - v.o[0]) * v.ls[0];
    const i64 last = (hi[2] - 1 - lo[2]) * v.ls[2];
    for (i64 y = y0; y < y1; ++y) {
      const auto* at = base + (y - v.o[1]) * v.ls[1] + (lo[2] - v.o[2]) * v.ls[2];
      __builtin_prefetch(at);
      __builtin_prefetch(at + last);
    }
  };
  fetch(lo[0]);
  const i64 step = v.ls[2];
  for (i64 z = lo[0]; z < hi[0]; ++z) {
    if (z + 1 < hi[0]) fetch(z + 1);
    const double pz = (double(z) - c[0]) * sp[0];
    const double rz = r2 - pz * pz;
    if (rz < 0) continue;
    // The plane's rows in the ball, and the x span of its widest row: every row of the plane
    // reads that span, so that the row loop's trip count holds over the plane.
    const double span = std::sqrt(rz);
    const i64 y0 = std::max<i64>(lo[1], ceilI(c[1] - span / sp[1]));
    const i64 y1 = std::min<i64>(hi[1], floorI(c[1] + span / sp[1]) + 1);
    const i64 w0 = std::max<i64>(lo[2], ceilI(c[2] - span * inv_dx));
    const i64 w1 = std::min<i64>(hi[2], floorI(c[2] + span * inv_dx) + 1);
    const i64 dz = z - mid[0];
    const auto first = std::int32_t(w0 - mid[2]), n = std::int32_t(w1 - w0);
    // The rows' ends first, all of the plane's at once: the square roots and roundings of
    // different rows then overlap instead of each row waiting for its own.
    std::int32_t in0[2 * kMaxReach + 1], in1[2 * kMaxReach + 1];
    for (i64 y = y0; y < y1; ++y) {
      const double py_ = (double(y) - c[1]) * sp[1];
      // The row's voxels inside the ball: |x - c| <= sqrt(ry) / dx (ry >= 0 up to rounding).
      const double half = std::sqrt(std::max(rz - py_ * py_, 0.0)) * inv_dx;
      const i64 x0 = std::max<i64>(w0, ceilI(c[2] - half));
      const i64 x1 = std::min<i64>(w1, floorI(c[2] + half) + 1);
      in0[y - y0] = std::int32_t(x0 - w0);
      in1[y - y0] = std::int32_t(x1 - w0);
    }
    PlaneSums pa, pb;
    for (i64 y = y0; y < y1; ++y) {
      const auto* px =
          v.lab + (z - v.o[0]) * v.ls[0] + (y - v.o[1]) * v.ls[1] + (w0 - v.o[2]) * step;
      const std::int32_t a0 = in0[y - y0], a1 = in1[y - y0];
      const RowSums r = step == 1 ? rowSums<true>(px, 1, first, n, a0, a1, wa, wb)
                                  : rowSums<false>(px, step, first, n, a0, a1, wa, wb);
      const i64 dy = y - mid[1];
      pa.row(dy, r.na, r.xa, r.xxa);
      pb.row(dy, r.nb, r.xb, r.xxb);
    }
    sa.plane(dz, pa);
    sb.plane(dz, pb);
  }
  // A voxel at offset d from the middle voxel is at (d + delta) s from the centre, with
  // delta = mid - c.
  double dl[3];
  for (int i = 0; i < 3; ++i) dl[i] = double(mid[i]) - c[i];
  for (const IntSums* t : {&sa, &sb}) {
    const int base = t == &sa ? kA1 : kB1;
    const double n = double(t->n);
    for (int i = 0; i < 3; ++i) row[base + i] = sp[i] * (double(t->s[i]) + n * dl[i]);
    row[base + 3] = n;
    row[kW] += n;
    for (int k = 0; k < 6; ++k) {
      const int i = kPair[k][0], j = kPair[k][1];
      row[kM2 + k] +=
          sp[i] * sp[j] *
          (double(t->q[k]) + dl[i] * double(t->s[j]) + dl[j] * double(t->s[i]) + n * dl[i] * dl[j]);
    }
  }
}

// With a scan: each voxel of the two grains weighs its solid fraction; the voxels near the
// centre give the neck's solid fraction; the faces between the grains whose smoothed solid
// fraction is above `face` give the area of the continuous part of the interface.
template <class G, class V>
void withScan(const V& v, const G& g, const Params& p, u32 la32, u32 lb32, const double* c,
              const i64* lo, const i64* hi, double radius, double face, double* row) {
  using W = typename V::Wide;
  const W la = la32, lb = lb32;
  const double sp[3] = {p.dz, p.dy, p.dx};
  const double r2 = radius * radius;
  const double inv_dx = 1 / sp[2];
  bool bad = false;
  double s[kCols] = {};
  for (i64 z = lo[0]; z < hi[0]; ++z) {
    const double pz = (double(z) - c[0]) * sp[0];
    const double rz = r2 - pz * pz;
    if (rz < 0) continue;
    for (i64 y = lo[1]; y < hi[1]; ++y) {
      const double py_ = (double(y) - c[1]) * sp[1];
      const double ry = rz - py_ * py_;
      if (ry < 0) continue;
      const double half = std::sqrt(ry) * inv_dx;
      const i64 x0 = std::max<i64>(lo[2], ceilI(c[2] - half));
      const i64 x1 = std::min<i64>(hi[2], floorI(c[2] + half) + 1);
      const i64 bz = z - v.o[0], by = y - v.o[1];
      const auto* line = v.lab + bz * v.ls[0] + by * v.ls[1];
      // The row's weights and x moments per grain, free of branches; a grey value that is not
      // finite is caught by its sum.
      double wa = 0, xa = 0, xxa = 0, wb = 0, xb = 0, xxb = 0, fin = 0;
      bool any = false;
      for (i64 x = x0; x < x1; ++x) {
        const i64 bx = x - v.o[2];
        const W l = line[bx * v.ls[2]];
        const bool isa = l == la, isb = l == lb;
        any |= isa | isb;
        const double f = g.at(bz, by, bx);
        fin += f;
        const double w = std::clamp(f, 0.0, 1.0);
        const double px = (double(x) - c[2]) * sp[2];
        const double ma = isa ? w : 0.0, mb = isb ? w : 0.0;
        wa += ma;
        xa += ma * px;
        xxa += ma * px * px;
        wb += mb;
        xb += mb * px;
        xxb += mb * px * px;
      }
      if (!std::isfinite(fin)) bad = true;
      if (!any) continue;
      for (const auto& [k, w, x1m, x2m] :
           {std::tuple{kA1, wa, xa, xxa}, std::tuple{kB1, wb, xb, xxb}}) {
        s[k + 0] += w * pz;
        s[k + 1] += w * py_;
        s[k + 2] += x1m;
        s[k + 3] += w;
        s[kW] += w;
        s[kM2 + 0] += w * pz * pz;
        s[kM2 + 1] += w * pz * py_;
        s[kM2 + 2] += x1m * pz;
        s[kM2 + 3] += w * py_ * py_;
        s[kM2 + 4] += x1m * py_;
        s[kM2 + 5] += x2m;
      }
      // The faces between the two grains where the solid is continuous.
      for (i64 x = x0; x < x1; ++x) {
        const i64 bx = x - v.o[2];
        const W l = line[bx * v.ls[2]];
        if (l != la && l != lb) continue;
        const double px = (double(x) - c[2]) * sp[2];
        const W other = l == la ? lb : la;
        const i64 at[3] = {z, y, x};
        for (int a = 0; a < 3; ++a) {
          if (at[a] + 1 >= hi[a]) continue;  // the face's far voxel must be in the box
          const i64 qz = bz + (a == 0), qy = by + (a == 1), qx = bx + (a == 2);
          if (W(v.lab[qz * v.ls[0] + qy * v.ls[1] + qx * v.ls[2]]) != other) continue;
          const double sf =
              0.5 * (smoothed(g, v, bz, by, bx, bad) + smoothed(g, v, qz, qy, qx, bad));
          if (!(sf > face)) continue;
          s[kFaces + a] += 1;
          s[kFaceM + 0] += pz + (a == 0 ? 0.5 * sp[0] : 0.0);
          s[kFaceM + 1] += py_ + (a == 1 ? 0.5 * sp[1] : 0.0);
          s[kFaceM + 2] += px + (a == 2 ? 0.5 * sp[2] : 0.0);
        }
      }
    }
  }
  std::copy(s, s + kCols, row);
  if (bad) row[kBad] = 1;
}

// Eigenvectors (columns of v) of the symmetric 3x3 matrix a, by cyclic Jacobi rotations: a fixed
// sequence of operations on each call; a is left diagonal (its eigenvalues).
void jacobi3(double a[3][3], double v[3][3]) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) v[i][j] = i == j ? 1.0 : 0.0;
  }
  for (int sweep = 0; sweep < 32; ++sweep) {
    const double off = a[0][1] * a[0][1] + a[0][2] * a[0][2] + a[1][2] * a[1][2];
    const double diag = a[0][0] * a[0][0] + a[1][1] * a[1][1] + a[2][2] * a[2][2];
    if (!(off > 1e-30 * diag)) break;
    for (int p = 0; p < 2; ++p) {
      for (int q = p + 1; q < 3; ++q) {
        if (a[p][q] == 0) continue;
        const double theta = (a[q][q] - a[p][p]) / (2 * a[p][q]);
        const double t =
            (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
        const double c = 1 / std::sqrt(t * t + 1), s = t * c;
        for (int k = 0; k < 3; ++k) {  // a <- a J
          const double akp = a[k][p], akq = a[k][q];
          a[k][p] = c * akp - s * akq;
          a[k][q] = s * akp + c * akq;
        }
        for (int k = 0; k < 3; ++k) {  // a <- J^T a
          const double apk = a[p][k], aqk = a[q][k];
          a[p][k] = c * apk - s * aqk;
          a[q][k] = s * apk + c * aqk;
        }
        for (int k = 0; k < 3; ++k) {
          const double vkp = v[k][p], vkq = v[k][q];
          v[k][p] = c * vkp - s * vkq;
          v[k][q] = s * vkp + c * vkq;
        }
      }
    }
  }
}

// The normal of a contact from its row's sums. Near a contact point both surfaces are tangent to
// the contact plane and symmetric about its normal to second order, so the normal is an axis of
// the second moments of the two grains' solid in the ball, whichever way the segmentation split
// the solid between them: of the three axes, the one nearest the branch between the two caps'
// centroids, oriented along it. Where that axis's moment is hardly apart from the other two (a
// ball the solid nearly fills, as a grain cut in two by a plane) the axis is undetermined and
// the branch itself is taken; in between, their weighted sum.
void normalOf(double* row, double gap_lo, double gap_hi) {
  row[kN] = row[kN + 1] = row[kN + 2] = std::nan("");
  row[kGap] = 0;
  const double na = row[kNA], nb = row[kNB], w = row[kW];
  if (!(na > 0) || !(nb > 0)) return;
  double br[3], len = 0;
  for (int i = 0; i < 3; ++i) {
    br[i] = row[kB1 + i] / nb - row[kA1 + i] / na;
    len += br[i] * br[i];
  }
  len = std::sqrt(len);
  if (!(len > 0)) return;
  for (double& b : br) b /= len;
  double m[3], a[3][3], v[3][3];
  for (int i = 0; i < 3; ++i) m[i] = (row[kA1 + i] + row[kB1 + i]) / w;
  for (int k = 0; k < 6; ++k) {
    const int i = kPair[k][0], j = kPair[k][1];
    a[i][j] = a[j][i] = row[kM2 + k] / w - m[i] * m[j];
  }
  jacobi3(a, v);
  int best = 0;
  double dot = 0;
  for (int j = 0; j < 3; ++j) {
    const double d = v[0][j] * br[0] + v[1][j] * br[1] + v[2][j] * br[2];
    if (std::fabs(d) > std::fabs(dot)) {
      dot = d;
      best = j;
    }
  }
  const double top = std::max({a[0][0], a[1][1], a[2][2]});
  double gap = top;
  for (int j = 0; j < 3; ++j) {
    if (j != best) gap = std::min(gap, std::fabs(a[j][j] - a[best][best]));
  }
  gap = top > 0 ? gap / top : 0;
  row[kGap] = gap;
  const double t = std::clamp((gap - gap_lo) / (gap_hi - gap_lo), 0.0, 1.0);
  const double sign = dot < 0 ? -1.0 : 1.0;
  double n[3], norm = 0;
  for (int i = 0; i < 3; ++i) {
    n[i] = t * sign * v[i][best] + (1 - t) * br[i];
    norm += n[i] * n[i];
  }
  norm = std::sqrt(norm);
  if (!(norm > 0)) return;
  for (int i = 0; i < 3; ++i) row[kN + i] = n[i] / norm;
}

// The neck's solid fraction: its mean over the disc of radius neck_radius (voxels) in the
// contact's plane, each voxel weighed exp(-t^2 / 2) by its distance t (voxels) from the plane.
// A gap between two grains is a thin sheet of pore in that plane, which a blur of about one
// voxel spreads over about one voxel on either side of it: a flat disc so weighed reads the
// sheet with less noise than a ball, and less of the surfaces' curvature than a wider window.
// Without a normal (a grain with no voxel in the ball) the disc is a ball of radius 1.5 voxels.
template <class G, class V>
void neckOf(const V& v, const G& g, const Params& p, const double* c, const i64* lo, const i64* hi,
            double* row) {
  const double sp[3] = {p.dz, p.dy, p.dx};
  const double n[3] = {row[kN], row[kN + 1], row[kN + 2]};
  const bool flat = std::isfinite(n[0]) && std::isfinite(n[1]) && std::isfinite(n[2]);
  const double r2 = flat ? p.neck_radius * p.neck_radius : 2.25;
  // Weights below exp(-4.5) (3 voxels off the plane) are left out.
  const i64 half = i64(std::ceil(std::max(p.neck_radius, 3.0)));
  i64 a0[3], a1[3];
  for (int a = 0; a < 3; ++a) {
    const i64 mid = floorI(c[a] + 0.5);
    a0[a] = std::max(lo[a], mid - half);
    a1[a] = std::min(hi[a], mid + half + 1);
  }
  double sw = 0, sw2 = 0, swf = 0;
  bool bad = false;
  for (i64 z = a0[0]; z < a1[0]; ++z) {
    const double dz = (double(z) - c[0]) * sp[0] / sp[2];
    for (i64 y = a0[1]; y < a1[1]; ++y) {
      const double dy = (double(y) - c[1]) * sp[1] / sp[2];
      for (i64 x = a0[2]; x < a1[2]; ++x) {
        const double dx = double(x) - c[2];
        const double d2 = dz * dz + dy * dy + dx * dx;
        double w = 0;
        if (flat) {
          const double t = dz * n[0] + dy * n[1] + dx * n[2];
          if (d2 - t * t > r2) continue;
          w = std::exp(-0.5 * t * t);
        } else {
          if (d2 > r2) continue;
          w = 1;
        }
        const double f = g.at(z - v.o[0], y - v.o[1], x - v.o[2]);
        if (!std::isfinite(f)) {
          bad = true;
          continue;
        }
        sw += w;
        sw2 += w * w;
        swf += w * f;
      }
    }
  }
  row[kNeck] = sw > 0 ? swf / sw : 0;
  row[kNeckN] = sw2 > 0 ? sw * sw / sw2 : 0;
  if (bad) row[kBad] = 1;
}

template <class G, class V>
void oneContact(const V& v, const G& g, const Params& p, u32 la, u32 lb, const double* c,
                const i64* reach, double radius, double face, double* row) {
  constexpr bool kGrey = !std::is_same_v<G, NoGrey>;
  std::fill(row, row + kCols, 0.0);
  i64 lo[3], hi[3];
  for (int a = 0; a < 3; ++a) {
    const i64 mid = floorI(c[a] + 0.5);
    lo[a] = std::max<i64>(mid - reach[a], 0);
    hi[a] = std::min<i64>(mid + reach[a] + 1, v.shape[a]);
    // The box, with the one-voxel rim its smoothing reads, must lie in the block wherever the
    // volume goes on.
    const i64 need_lo = std::max<i64>(lo[a] - 1, 0);
    const i64 need_hi = std::min<i64>(hi[a] + 1, v.shape[a]);
    if (need_lo < v.o[a] || need_hi > v.o[a] + v.n[a]) {
      row[kOutside] = 1;
      return;
    }
  }
  if constexpr (!kGrey) {
    labelsOnly(v, p, la, lb, c, lo, hi, radius, row);
    normalOf(row, p.gap_lo, p.gap_hi);
  } else {
    withScan(v, g, p, la, lb, c, lo, hi, radius, face, row);
    normalOf(row, p.gap_lo, p.gap_hi);
    neckOf(v, g, p, c, lo, hi, row);
  }
}

// The contacts' tables, row k for contact k.
struct Contacts {
  const u32* pairs;       // (C, 2)
  const double* centres;  // (C, 3), global voxel indices
  const i64* reach;       // (C, 3), box half-extents
  const double* radius;   // (C,), ball radii
  const double* face;     // (C,), face levels (with a scan)
  i64 count;
};

template <class G, class V>
void allContacts(const V& v, const G& g, const Params& p, const Contacts& cs, int threads,
                 double* out) {
  const i64 count = cs.count;
  const double* centres = cs.centres;
  // Contacts are visited tile by tile (cubes of 16 voxels, in C order, the contacts of a tile in
  // the order of their centres), so that the boxes read one after the other share cache lines;
  // each row depends on its contact only, whatever the order.
  std::vector<i64> order(std::size_t(count > 0 ? count : 0));
  std::vector<i64> key(order.size());
  for (i64 k = 0; k < count; ++k) {
    order[std::size_t(k)] = k;
    i64 at[3];
    for (int a = 0; a < 3; ++a) at[a] = std::max<i64>(floorI(centres[3 * k + a] + 0.5), 0);
    const i64 tile =
        (((at[0] >> 4) << 21) | ((at[1] >> 4) << 10) | (at[2] >> 4)) & ((i64(1) << 42) - 1);
    key[std::size_t(k)] = (tile << 12) | ((at[0] & 15) << 8) | ((at[1] & 15) << 4) | (at[2] & 15);
  }
  std::sort(order.begin(), order.end(), [&](i64 a, i64 b) {
    return key[std::size_t(a)] != key[std::size_t(b)] ? key[std::size_t(a)] < key[std::size_t(b)]
                                                      : a < b;
  });
#pragma omp parallel for schedule(dynamic, 16) num_threads(threads)
  for (i64 i = 0; i < count; ++i) {
    const i64 k = order[std::size_t(i)];
    oneContact(v, g, p, cs.pairs[2 * k], cs.pairs[2 * k + 1], centres + 3 * k, cs.reach + 3 * k,
               cs.radius[k], cs.face[k], out + kCols * k);
  }
}

[[noreturn]] void fail(const std::string& msg) {
  throw std::invalid_argument(msg);
}

template <class A>
void need(const A& a, py::ssize_t rows, py::ssize_t cols, const char* name) {
  if (a.ndim() != 2 || a.shape(0) != rows || a.shape(1) != cols) {
    fail(std::string("contact_caps: ") + name + " must have shape (" + std::to_string(rows) + ", " +
         std::to_string(cols) + ")");
  }
}

// Elements read through the array's strides must be whole, aligned elements.
void addressable(const py::array& a, std::size_t size, const char* name) {
  if (reinterpret_cast<std::uintptr_t>(a.data()) % size != 0) {
    fail(std::string("contact_caps: ") + name + " must be aligned; got a misaligned array");
  }
  for (int d = 0; d < a.ndim(); ++d) {
    if (a.strides(d) % py::ssize_t(size) != 0) {
      fail(std::string("contact_caps: ") + name + "'s strides must be whole elements");
    }
  }
}

template <class T, class V>
void withGrey(const py::array& grey, const V& v, const Params& p, double pore, double grain,
              const Contacts& cs, int threads, double* out) {
  auto a = py::array_t<T, 0>::ensure(grey);
  if (!a) fail("contact_caps: grey could not be read");
  addressable(a, sizeof(T), "grey");
  Grey<T> g{a.data(), {}, pore, 1.0 / (grain - pore)};
  for (int d = 0; d < 3; ++d) {
    if (a.shape(d) != v.n[d]) fail("contact_caps: grey must have the shape of labels");
    g.s[d] = a.strides(d) / py::ssize_t(sizeof(T));
  }
  py::gil_scoped_release release;
  allContacts(v, g, p, cs, threads, out);
}

py::array_t<double> contactCaps(const py::object& labels_obj, const py::object& grey_obj,
                                std::vector<i64> origin, std::vector<i64> shape,
                                std::vector<double> spacing,
                                const py::array_t<u32, py::array::c_style>& pairs,
                                const py::array_t<double, py::array::c_style>& centres,
                                const py::array_t<i64, py::array::c_style>& reach,
                                const py::array_t<double, py::array::c_style>& radius,
                                const py::array_t<double, py::array::c_style>& face_level,
                                double pore, double grain, double neck_radius, double gap_lo,
                                double gap_hi, int threads) {
  qs::Checks checks("contact_caps");
  const grainkit::Labels labels = grainkit::labelsArg("contact_caps", "labels", "(nz, ny, nx)")
                                      .check(checks, grainkit::AnyLabels{labels_obj});
  if (origin.size() != 3 || shape.size() != 3 || spacing.size() != 3) {
    fail("contact_caps: origin, shape and spacing must have 3 entries");
  }
  const py::ssize_t count = pairs.ndim() == 2 ? pairs.shape(0) : -1;
  need(pairs, count, 2, "pairs");
  need(centres, count, 3, "centres");
  need(reach, count, 3, "reach");
  if (radius.ndim() != 1 || radius.shape(0) != count) fail("contact_caps: radius must be (C,)");
  if (face_level.ndim() != 1 || face_level.shape(0) != count) {
    fail("contact_caps: face_level must be (C,)");
  }
  if (threads < 1 || threads > 4096) fail("contact_caps: threads must be in [1, 4096]");
  addressable(pairs, sizeof(u32), "pairs");
  addressable(centres, sizeof(double), "centres");
  addressable(reach, sizeof(i64), "reach");
  addressable(radius, sizeof(double), "radius");
  addressable(face_level, sizeof(double), "face_level");
  for (int d = 0; d < 3; ++d) {
    if (!(spacing[std::size_t(d)] > 0) || !std::isfinite(spacing[std::size_t(d)])) {
      fail("contact_caps: spacing must be finite and > 0");
    }
    const i64 n = shape[std::size_t(d)], o = origin[std::size_t(d)];
    if (n < 1 || n > (i64(1) << 40)) fail("contact_caps: shape must be in [1, 2^40] per axis");
    // The block lies in the volume: its global indices, and their sums with the reaches, stay
    // far from overflow.
    if (o < 0 || o > n || i64(labels.extent(d)) > n - o) {
      fail("contact_caps: the block (origin, labels' shape) must lie in the volume's shape");
    }
  }
  if (!std::isfinite(pore) || !std::isfinite(grain) || !std::isfinite(neck_radius) ||
      !std::isfinite(gap_lo) || !(gap_hi > gap_lo) || !std::isfinite(gap_hi)) {
    fail("contact_caps: pore, grain, neck_radius must be finite and gap_lo < gap_hi");
  }
  // The boxes' integer arithmetic: centres within the volume, reaches and radii bounded (the
  // rows' 32-bit sums hold reaches up to kMaxReach).
  for (py::ssize_t k = 0; k < count; ++k) {
    for (int d = 0; d < 3; ++d) {
      const double c = centres.data()[3 * k + d];
      if (!(c >= -0.5 && c < double(shape[std::size_t(d)]) - 0.5)) {
        fail("contact_caps: centres must lie in the volume");
      }
      const i64 r = reach.data()[3 * k + d];
      if (r < 0 || r > kMaxReach) fail("contact_caps: reach must be in [0, 255]");
    }
    const double r = radius.data()[k];
    if (!(r >= 0) || !std::isfinite(r)) fail("contact_caps: radius must be finite and >= 0");
  }
  const Params p{spacing[0], spacing[1], spacing[2], neck_radius, gap_lo, gap_hi};
  py::array_t<double> out({count, py::ssize_t(kCols)});
  double* o = out.mutable_data();
  const Contacts cs{pairs.data(),  centres.data(),    reach.data(),
                    radius.data(), face_level.data(), i64(count)};
  const py::array grey =
      grey_obj.is_none() ? py::array() : py::reinterpret_borrow<py::array>(grey_obj);
  if (!grey_obj.is_none()) {
    if (!(grain != pore)) fail("contact_caps: the grain and pore levels must differ");
    if (grey.ndim() != 3) fail("contact_caps: grey must be 3-D");
  }
  labels.with([&](const auto& b, const grainkit::LabelRange&) {
    using T = typename std::decay_t<decltype(b)>::Label;
    Volume<T> v{b.data, {b.sz, b.sy, 1}, {i64(b.nz), i64(b.ny), i64(b.nx)}, {}, {}};
    for (int d = 0; d < 3; ++d) {
      v.o[d] = origin[std::size_t(d)];
      v.shape[d] = shape[std::size_t(d)];
    }
    if (grey_obj.is_none()) {
      py::gil_scoped_release release;
      allContacts(v, NoGrey{}, p, cs, threads, o);
      return;
    }
    const char kind = grey.dtype().kind();
    const auto size = grey.dtype().itemsize();
    if (kind == 'u' && size == 1) {
      withGrey<std::uint8_t>(grey, v, p, pore, grain, cs, threads, o);
    } else if (kind == 'i' && size == 1) {
      withGrey<std::int8_t>(grey, v, p, pore, grain, cs, threads, o);
    } else if (kind == 'u' && size == 2) {
      withGrey<std::uint16_t>(grey, v, p, pore, grain, cs, threads, o);
    } else if (kind == 'i' && size == 2) {
      withGrey<std::int16_t>(grey, v, p, pore, grain, cs, threads, o);
    } else if (kind == 'u' && size == 4) {
      withGrey<std::uint32_t>(grey, v, p, pore, grain, cs, threads, o);
    } else if (kind == 'i' && size == 4) {
      withGrey<std::int32_t>(grey, v, p, pore, grain, cs, threads, o);
    } else if (kind == 'u' && size == 8) {
      withGrey<std::uint64_t>(grey, v, p, pore, grain, cs, threads, o);
    } else if (kind == 'i' && size == 8) {
      withGrey<std::int64_t>(grey, v, p, pore, grain, cs, threads, o);
    } else if (kind == 'f' && size == 4) {
      withGrey<float>(grey, v, p, pore, grain, cs, threads, o);
    } else if (kind == 'f' && size == 8) {
      withGrey<double>(grey, v, p, pore, grain, cs, threads, o);
    } else {
      throw py::type_error(
          "contact_caps: grey must be of an integer type or float32 or float64; "
          "got " +
          std::string(py::str(grey.dtype())));
    }
  });
  return out;
}

}  // namespace

PYBIND11_MODULE(_contactmetrology, m) {
  m.doc() = "Per-contact sums over each contact's neighbourhood for grainkit.contacts.";
  m.def("contact_caps", &contactCaps, py::arg("labels"), py::arg("grey"), py::arg("origin"),
        py::arg("shape"), py::arg("spacing"), py::arg("pairs"), py::arg("centres"),
        py::arg("reach"), py::arg("radius"), py::arg("face_level"), py::arg("pore"),
        py::arg("grain"), py::arg("neck_radius"), py::arg("gap_lo"), py::arg("gap_hi"),
        py::arg("threads"),
        "Per contact (pairs[k] = (a, b), centre in global voxel indices, box half-extents "
        "reach[k] per axis, ball radius[k] in units of the spacing), the sums of its ball "
        "(columns: see the Col enum of contact_metrology.cpp), from the block `labels` (of any "
        "integer dtype, read in place; signed read as unsigned of its width) whose voxel "
        "(0, 0, 0) is `origin` of a volume of `shape`; `grey` (the block of the scan, or None) "
        "turns grey levels into solid fractions (g - pore) / (grain - pore), and the faces whose "
        "smoothed solid fraction is above face_level[k] make the continuous interface. Rows are "
        "summed one contact per thread, each in C order: the same bits on any thread count.");
  m.attr("COLUMNS") = int(kCols);
}
