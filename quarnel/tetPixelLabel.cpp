// tetPixelLabel(labels, connectivity, nodeCoordinates, numThreads): writes t into every voxel
// (z, y, x) of labels whose grid point, the point with coordinates exactly (z, y, x), lies inside
// or on tetrahedron t, the four nodes of row t of connectivity; node coordinates are (z, y, x) in
// voxel units. Voxels in no tetrahedron keep the caller's value. Only the voxels of each
// tetrahedron's bounding box clamped to the volume are candidates. Every voxel written passes the
// single-precision test of checkPointInsideTetrahedron: the function itself for flat or extreme
// tetrahedra, otherwise the same operations in the same order with the factors that are constant
// along a grid row computed once per row, four columns per step. Bounds in double precision with
// a proven error margin only skip voxels that the test would reject.
// Threading: one OpenMP region over the tetrahedra in static blocks of consecutive numbers, with
// numThreads threads (0: the runtime's default). Within a thread later tetrahedra overwrite
// earlier ones; a voxel shared by tetrahedra of two threads ends with one of their numbers, each
// stored whole by a 32-bit atomic store.
#include "checkPointInsideTetrahedron.hpp"
#include "core.hpp"
#include "kernels.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace quarnel {

namespace {

// Beyond 2^24 voxel indices are no longer exact in single precision.
constexpr std::size_t kExactIndices = std::size_t(1) << 24;

struct Grid {
  std::uint32_t* labels;
  std::size_t extent[3];  // nz, ny, nx
  bool exactIndices;
};

struct Span {
  std::size_t first, last;  // inclusive; empty when first > last
};

// Index conversions through signed 64 bits, which x86-64 does in one instruction; the values are
// the same as from the unsigned index.
inline double asDouble(std::size_t i) {
  return static_cast<double>(static_cast<std::int64_t>(i));
}
inline float asFloat(std::size_t i) {
  return static_cast<float>(static_cast<std::int64_t>(i));
}

// Voxel range of one axis: the nodes' bounds clamped to the volume, then floor(lower) up to the
// last index whose single-precision value is at most ceil(upper). A node at or beyond the extent
// never lowers the bound, so a tetrahedron wholly beyond the volume gets an empty range.
Span clampedSpan(const float (&node)[4][3], int axis, std::size_t extent) {
  float lower = asFloat(extent), upper = 0.0f;
  const float top = asFloat(extent - 1);
  for (int k = 0; k < 4; ++k) {
    const float v = node[k][axis];
    if (v < lower) lower = std::max(v, 0.0f);
    if (v > upper) upper = std::min(v, top);
  }
  // Both bounds lie in [0, extent] here, so the conversions are exact.
  const float ceilUpper = std::ceil(upper);
  std::size_t last = std::min(std::size_t(std::int64_t(ceilUpper)), extent - 1);
  while (last + 1 < extent && asFloat(last + 1) <= ceilUpper) ++last;
  return {std::size_t(std::int64_t(std::floor(lower))), last};
}

// Four single-precision lanes: GCC's generic vectors, one SSE register on x86-64.
typedef float Lanes __attribute__((vector_size(16)));
typedef std::int32_t LaneMask __attribute__((vector_size(16)));
constexpr Lanes kLane = {0.0f, 1.0f, 2.0f, 3.0f};

inline void store(std::uint32_t* voxel, std::uint32_t t) {
  __atomic_store_n(voxel, t, __ATOMIC_RELAXED);
}

// The tetrahedron's nodes with the factors of det4 that do not involve the point.
struct Tet {
  float node[4][3];
  float x[4];       // coordinate 2 of each node
  float p[4][4];    // P(a, b) of two nodes, for the pairs of kDetRows
  float q[4][4];    // Q(c, d) of two nodes, the same: the column of ones makes it x[c] - x[d]
  int orientation;  // sign of D0
};

Tet makeTet(const float (&node)[4][3]) {
  Tet tet;
  Eigen::Matrix4f m;
  for (int k = 0; k < 4; ++k) {
    for (int j = 0; j < 3; ++j) m(k, j) = tet.node[k][j] = node[k][j];
    m(k, 3) = 1.0f;
    tet.x[k] = node[k][2];
  }
  for (const auto& rows : kDetRows) {
    const int a = rows[0], b = rows[1], c = rows[2], d = rows[3];
    tet.p[a][b] = node[a][0] * node[b][1] - node[b][0] * node[a][1];
    tet.q[c][d] = node[c][2] - node[d][2];
  }
  tet.orientation = orientationOf(det4(m));
  return tet;
}

// Di along one grid row (z, y fixed), i.e. det4 with row i replaced by the point (z, y, x, 1):
// factor[j] is term j whole when its P factor holds the point (constant along the row), or its
// P factor alone when its Q factor holds the point, Q then being the point's x against a node's.
struct RowMinor {
  float factor[6];
};

template <int I, int J>
inline float rowFactor(const Tet& tet, float pz, float py) {
  constexpr int a = kDetRows[J][0], b = kDetRows[J][1], c = kDetRows[J][2], d = kDetRows[J][3];
  if constexpr (a == I) {
    return (pz * tet.node[b][1] - tet.node[b][0] * py) * tet.q[c][d];
  } else if constexpr (b == I) {
    return (tet.node[a][0] * py - pz * tet.node[a][1]) * tet.q[c][d];
  } else {
    return tet.p[a][b];
  }
}

template <int I>
inline RowMinor rowMinor(const Tet& tet, float pz, float py) {
  return {{rowFactor<I, 0>(tet, pz, py), rowFactor<I, 1>(tet, pz, py), rowFactor<I, 2>(tet, pz, py),
           rowFactor<I, 3>(tet, pz, py), rowFactor<I, 4>(tet, pz, py),
           rowFactor<I, 5>(tet, pz, py)}};
}

template <int I, int J, class F>
inline auto term(const RowMinor& r, const float (&x)[4], F px) {
  constexpr int c = kDetRows[J][2], d = kDetRows[J][3];
  if constexpr (c == I) {
    return r.factor[J] * (px - x[d]);
  } else if constexpr (d == I) {
    return r.factor[J] * (x[c] - px);
  } else {
    return r.factor[J];
  }
}

template <int I, int J, class S, class F>
inline auto accumulate(S sum, const RowMinor& r, const float (&x)[4], F px) {
  const auto t = term<I, J>(r, x, px);
  if constexpr (kDetMinus[J]) {
    return sum - t;
  } else {
    return sum + t;
  }
}

// The same operations in the same order as det4, so the same bits; the terms that are constant
// along the row are the same values computed once. F is float, or a vector of floats holding
// consecutive x, each lane computed exactly as the float would be.
template <int I, class F>
inline F minorAt(const RowMinor& r, const float (&x)[4], F px) {
  const auto s0 = term<I, 0>(r, x, px);
  const auto s1 = accumulate<I, 1>(s0, r, x, px);
  const auto s2 = accumulate<I, 2>(s1, r, x, px);
  const auto s3 = accumulate<I, 3>(s2, r, x, px);
  const auto s4 = accumulate<I, 4>(s3, r, x, px);
  return accumulate<I, 5>(s4, r, x, px);
}

// What the exact test can accept along a grid row. Di is an affine function of the point; the
// single-precision Di that the test computes lies within err[i] of its exact value (a forward
// error bound of det4, with slack for the double-precision arithmetic of the bounds themselves),
// so every point the test accepts satisfies s * Di >= -err[i] for every i, s the orientation
// (RowRanges turns these into row and column ranges).
struct RowBounds {
  double cz[4], cy[4], cx[4], c1[4];  // exact Di = cz z + cy y + cx x + c1
  double err[4];
};

// False when the bounds cannot be trusted: a coordinate that is not finite, or magnitudes at which
// single precision could overflow or underflow into the result.
bool rowBounds(const Tet& tet, const Span (&span)[3], RowBounds& out) {
  double z[4], y[4], x[4];
  double zMax = asDouble(span[0].last), yMax = asDouble(span[1].last);
  double xMax = asDouble(span[2].last);
  for (int k = 0; k < 4; ++k) {
    if (!std::isfinite(tet.node[k][0]) || !std::isfinite(tet.node[k][1]) ||
        !std::isfinite(tet.node[k][2])) {
      return false;
    }
    z[k] = tet.node[k][0];
    y[k] = tet.node[k][1];
    x[k] = tet.node[k][2];
    zMax = std::max(zMax, std::fabs(z[k]));
    yMax = std::max(yMax, std::fabs(y[k]));
    xMax = std::max(xMax, std::fabs(x[k]));
  }
  // 2 x 2 minors of two coordinate columns, for each pair of nodes a < b.
  double zy[4][4], zx[4][4], yx[4][4];
  for (int a = 0; a < 4; ++a) {
    for (int b = a + 1; b < 4; ++b) {
      zy[a][b] = z[a] * y[b] - z[b] * y[a];
      zx[a][b] = z[a] * x[b] - z[b] * x[a];
      yx[a][b] = y[a] * x[b] - y[b] * x[a];
    }
  }
  for (int i = 0; i < 4; ++i) {
    // The 3 x 3 minors of row i, from the other rows j < k < l, with the sign of the cofactor.
    const int j = i == 0 ? 1 : 0, k = i <= 1 ? 2 : 1, l = i <= 2 ? 3 : 2;
    const double s = (i & 1) ? -1.0 : 1.0;
    out.cz[i] = s * (yx[k][l] - yx[j][l] + yx[j][k]);
    out.cy[i] = -s * (zx[k][l] - zx[j][l] + zx[j][k]);
    out.cx[i] = s * (zy[k][l] - zy[j][l] + zy[j][k]);
    out.c1[i] = -s * (z[j] * yx[k][l] - z[k] * yx[j][l] + z[l] * yx[j][k]);
  }

  constexpr double u = 1.0 / (1 << 24);  // unit roundoff of single precision
  constexpr double kTooLarge = 1e36;
  // Every term of the exact expansion is a product of at most one coordinate of each axis.
  const double doubleSlack = 0x1p-45 * 24.0 * (zMax + 1.0) * (yMax + 1.0) * (xMax + 1.0);
  // det4's error is at most about 9u times the sum over its terms of |P| |Q| bounds, where a P
  // bound is |z_a y_b| + |z_b y_a| and a Q bound is |x_c - x_d|, the point's coordinates ranging
  // over the box; 16u leaves room for the second-order terms.
  const double zPoint = asDouble(span[0].last), yPoint = asDouble(span[1].last);
  const double x0 = asDouble(span[2].first), x1 = asDouble(span[2].last);
  double pNodes[6], qNodes[6], qPoint[4];
  for (int n = 0; n < 4; ++n) qPoint[n] = std::max(std::fabs(x0 - x[n]), std::fabs(x1 - x[n]));
  for (int t = 0; t < 6; ++t) {
    const int a = kDetRows[t][0], b = kDetRows[t][1], c = kDetRows[t][2], d = kDetRows[t][3];
    pNodes[t] = std::fabs(z[a] * y[b]) + std::fabs(z[b] * y[a]);
    qNodes[t] = std::fabs(x[c] - x[d]);
  }
  for (int i = 0; i < 4; ++i) {
    double sum = 0.0;
    for (int t = 0; t < 6; ++t) {
      const int a = kDetRows[t][0], b = kDetRows[t][1], c = kDetRows[t][2], d = kDetRows[t][3];
      const double p = a == i   ? zPoint * std::fabs(y[b]) + std::fabs(z[b]) * yPoint
                       : b == i ? std::fabs(z[a]) * yPoint + zPoint * std::fabs(y[a])
                                : pNodes[t];
      const double q = c == i ? qPoint[d] : d == i ? qPoint[c] : qNodes[t];
      if (!(p < kTooLarge && q < kTooLarge)) return false;
      sum += p * q;
    }
    if (!(sum < kTooLarge)) return false;
    // RowRanges divides by the x cofactor: keep its reciprocal far from overflow.
    if (out.cx[i] != 0.0 && std::fabs(out.cx[i]) < 1e-250) return false;
    // 1e-30 covers results in the subnormal range, where rounding is absolute.
    out.err[i] = 16.0 * u * sum + doubleSlack + 1e-30;
  }
  return true;
}

// An oriented tetrahedron with trusted bounds. In plane z every accepted point satisfies
// A_i(z) + B_i y + C_i x >= 0 for each i (RowBounds, times the orientation), and x lies in the box.
// Each constraint with C_i != 0 bounds x by the line e_i(y, z) = (A_i(z) + B_i y) * (-1 / C_i),
// affine in y and z, from below (C_i > 0) or above (C_i < 0); those with C_i = 0 bound y alone.
// A plane's rows are first narrowed to the y where no lower line passes above an upper one (a
// bound affine in z for each pair of lines), then each row to the x between its lines. Every
// bound carries slack beyond what the double rounding of its computation could move, so no voxel
// that the exact test accepts is dropped.
class RowRanges {
 public:
  RowRanges(const Tet& tet, const Span (&span)[3], const RowBounds& b)
      : span_(span), b_(b), s_(tet.orientation) {
    const double zMax = asDouble(span[0].last), yMax = asDouble(span[1].last);
    // Line i is e0 + e1 z + slope y; mag bounds the size of its terms, which its rounding scales
    // with. Lines 4 and 5 are the box's sides x >= first and x <= last, exact.
    double e0[6], e1[6] = {}, mag[6] = {}, slope[6] = {};
    int lower[5], upper[5], nLower = 0, nUpper = 0;
    for (int i = 0; i < 4; ++i) {
      B_[i] = s_ * b.cy[i];
      const double c = s_ * b.cx[i];
      if (c == 0.0) {
        flat_[nFlat_++] = i;
        continue;
      }
      const double cut = -1.0 / c;
      slope[i] = B_[i] * cut;
      e0[i] = (s_ * b.c1[i] + b.err[i]) * cut;
      e1[i] = s_ * b.cz[i] * cut;
      mag[i] = (std::fabs(b.c1[i]) + b.err[i] + std::fabs(b.cz[i]) * zMax) * std::fabs(cut) +
               std::fabs(slope[i]) * yMax;
      const double slack = 1e-6 + 0x1p-46 * mag[i];
      Line& line = (c > 0.0 ? lowerX_[nLowerX_++] : upperX_[nUpperX_++]);
      line = {c > 0.0 ? e0[i] - slack : e0[i] + slack, e1[i], slope[i]};
      (c > 0.0 ? lower[nLower++] : upper[nUpper++]) = i;
    }
    e0[4] = asDouble(span[2].first);
    e0[5] = asDouble(span[2].last);
    lower[nLower++] = 4;
    upper[nUpper++] = 5;
    for (int l = 0; l < nLower; ++l) {
      for (int u = 0; u < nUpper; ++u) {
        const int i = lower[l], j = upper[u];
        if (i == 4 && j == 5) continue;
        // Rows holding an accepted x satisfy de0 + de1 z + dSlope y <= tol.
        const double de0 = e0[i] - e0[j], de1 = e1[i] - e1[j], dSlope = slope[i] - slope[j];
        const double tol = 0x1p-44 * (mag[i] + mag[j]);
        if (dSlope == 0.0) {
          planeZ_[nPlaneZ_++] = {tol - de0, -de1, 0.0};
          continue;
        }
        const double p = (tol - de0) / dSlope, q = -de1 / dSlope;
        const double margin = 1e-3 + 0x1p-46 * (std::fabs(p) + std::fabs(q) * zMax);
        if (dSlope > 0.0) {
          upperY_[nUpperY_++] = {p + margin, q, 0.0};
        } else {
          lowerY_[nLowerY_++] = {p - margin, q, 0.0};
        }
      }
    }
  }

  // Moves to plane z and returns its row range, empty when first > last.
  Span plane(std::size_t z) {
    z_ = asDouble(z);
    for (int i = 0; i < nLowerX_; ++i) lowerStart_[i] = lowerX_[i].at(z_);
    for (int i = 0; i < nUpperX_; ++i) upperStart_[i] = upperX_[i].at(z_);
    double lo = asDouble(span_[1].first), hi = asDouble(span_[1].last);
    for (int k = 0; k < nPlaneZ_; ++k) {
      if (planeZ_[k].at(z_) < 0.0) return {1, 0};
    }
    for (int k = 0; k < nLowerY_; ++k) lo = std::max(lo, lowerY_[k].at(z_));
    for (int k = 0; k < nUpperY_; ++k) hi = std::min(hi, upperY_[k].at(z_));
    for (int k = 0; k < nFlat_; ++k) {
      // Rare: the face's plane contains the x direction.
      const int i = flat_[k];
      A_[i] = s_ * (b_.cz[i] * z_ + b_.c1[i]) + b_.err[i];
      if (B_[i] > 0.0) {
        lo = std::max(lo, -A_[i] / B_[i] - 1e-3);
      } else if (B_[i] < 0.0) {
        hi = std::min(hi, -A_[i] / B_[i] + 1e-3);
      } else if (A_[i] < 0.0) {
        return {1, 0};
      }
    }
    lo = std::max(lo, asDouble(span_[1].first));
    hi = std::min(hi, asDouble(span_[1].last));
    if (!(lo <= hi)) return {1, 0};
    return {ceilIndex(lo), floorIndex(hi)};
  }

  // The column range of row y of the current plane.
  Span row(std::size_t y) const {
    const double yy = asDouble(y);
    for (int k = 0; k < nFlat_; ++k) {
      if (A_[flat_[k]] + B_[flat_[k]] * yy < 0.0) return {1, 0};
    }
    double lo = asDouble(span_[2].first), hi = asDouble(span_[2].last);
    for (int k = 0; k < nLowerX_; ++k) lo = std::max(lo, lowerStart_[k] + lowerX_[k].slope * yy);
    for (int k = 0; k < nUpperX_; ++k) hi = std::min(hi, upperStart_[k] + upperX_[k].slope * yy);
    if (!(lo <= hi)) return {1, 0};
    return {ceilIndex(lo), floorIndex(hi)};
  }

 private:
  struct Line {
    double c0, c1, slope;  // c0 + c1 z (+ slope y)
    double at(double z) const { return c0 + c1 * z; }
  };
  // Non-negative values below 2^53 only.
  static std::size_t ceilIndex(double v) {
    const auto i = static_cast<std::int64_t>(v);
    return static_cast<std::size_t>(static_cast<double>(i) < v ? i + 1 : i);
  }
  static std::size_t floorIndex(double v) {
    return static_cast<std::size_t>(static_cast<std::int64_t>(v));
  }

  const Span (&span_)[3];
  const RowBounds& b_;
  const double s_;
  double z_ = 0.0;
  Line lowerX_[4] = {}, upperX_[4] = {};  // x bounds of a row, moved outwards by their slack
  double lowerStart_[4] = {}, upperStart_[4] = {};  // the same at y = 0 in the current plane
  Line lowerY_[16] = {}, upperY_[16] = {}, planeZ_[16] = {};  // row range; whether z has any
  double A_[4] = {}, B_[4] = {};
  int flat_[4] = {};
  int nLowerX_ = 0, nUpperX_ = 0, nLowerY_ = 0, nUpperY_ = 0, nPlaneZ_ = 0, nFlat_ = 0;
};

void rasteriseRows(const Grid& g, const Tet& tet, const Span (&span)[3], const RowBounds& b,
                   std::uint32_t t) {
  const float sf = static_cast<float>(tet.orientation);
  const std::size_t ny = g.extent[1], nx = g.extent[2];
  RowRanges ranges(tet, span, b);
  for (std::size_t z = span[0].first; z <= span[0].last; ++z) {
    const Span rows = ranges.plane(z);
    const float pz = asFloat(z);
    for (std::size_t y = rows.first; y <= rows.last; ++y) {
      const Span cols = ranges.row(y);
      if (cols.first > cols.last) continue;
      const float py = asFloat(y);
      const RowMinor r0 = rowMinor<0>(tet, pz, py), r1 = rowMinor<1>(tet, pz, py);
      const RowMinor r2 = rowMinor<2>(tet, pz, py), r3 = rowMinor<3>(tet, pz, py);
      std::uint32_t* row = g.labels + (z * ny + y) * nx;
      // Four columns at a time; lanes past the row's last column are computed and not stored.
      for (std::size_t x = cols.first; x <= cols.last; x += 4) {
        const Lanes px = asFloat(x) + kLane;  // exact: indices are below 2^24
        // s * Di >= 0 is agrees(Di, s) for s = +-1: multiplying by +-1 is exact, NaN fails.
        const LaneMask inside =
            (sf * minorAt<0>(r0, tet.x, px) >= 0.0f) & (sf * minorAt<1>(r1, tet.x, px) >= 0.0f) &
            (sf * minorAt<2>(r2, tet.x, px) >= 0.0f) & (sf * minorAt<3>(r3, tet.x, px) >= 0.0f);
        const std::size_t n = std::min<std::size_t>(4, cols.last - x + 1);
        for (std::size_t k = 0; k < n; ++k) {
          if (inside[k]) store(row + x + k, t);
        }
      }
    }
  }
}

// Flat tetrahedra, coordinates that are not finite or huge, and volumes too long for exact
// indices: every voxel of the box goes through the test itself.
void rasteriseBox(const Grid& g, const float (&node)[4][3], const Span (&span)[3],
                  std::uint32_t t) {
  TetNodes nodes;
  for (int k = 0; k < 4; ++k) {
    for (int j = 0; j < 3; ++j) nodes(k, j) = node[k][j];
  }
  const std::size_t ny = g.extent[1], nx = g.extent[2];
  for (std::size_t z = span[0].first; z <= span[0].last; ++z) {
    for (std::size_t y = span[1].first; y <= span[1].last; ++y) {
      std::uint32_t* row = g.labels + (z * ny + y) * nx;
      for (std::size_t x = span[2].first; x <= span[2].last; ++x) {
        if (checkPointInsideTetrahedron(static_cast<float>(z), static_cast<float>(y),
                                        static_cast<float>(x), nodes)) {
          store(row + x, t);
        }
      }
    }
  }
}

// Returns the number of candidate voxels, a measure of the work done.
std::uint64_t rasterise(const Grid& g, const std::uint32_t* nodeNumbers, const float* coords,
                        std::uint32_t t) {
  float node[4][3];
  for (int k = 0; k < 4; ++k) {
    const float* c = coords + 3 * std::size_t(nodeNumbers[k]);
    for (int j = 0; j < 3; ++j) node[k][j] = c[j];
  }
  Span span[3];
  for (int axis = 0; axis < 3; ++axis) {
    span[axis] = clampedSpan(node, axis, g.extent[axis]);
    if (span[axis].first > span[axis].last) return 0;
  }
  const Tet tet = makeTet(node);
  RowBounds bounds;
  if (tet.orientation != 0 && g.exactIndices && rowBounds(tet, span, bounds)) {
    rasteriseRows(g, tet, span, bounds, t);
  } else {
    rasteriseBox(g, node, span, t);
  }
  std::uint64_t voxels = 1;
  for (const Span& s : span) voxels *= s.last - s.first + 1;
  return voxels;
}
}  // namespace

void tetPixelLabel(std::uint32_t* labels, std::size_t nz, std::size_t ny, std::size_t nx,
                   const std::uint32_t* connectivity, std::size_t T, const float* nodeCoordinates,
                   std::size_t N, int numThreads, qs::Interrupt& stop) {
  constexpr const char* fn = "tetPixelLabel";
  if (numThreads < 0) {
    qs::failValue(
        qs::cat(fn, ": numThreads must be 0 (the default number) or positive; got ", numThreads));
  }
  for (std::size_t k = 0; k < 4 * T; ++k) {
    if (connectivity[k] >= N) {
      qs::failValue(qs::cat(fn, ": connectivity[", k / 4, ", ", k % 4, "] = ", connectivity[k],
                            " is not a node number; nodeCoordinates has ", N, " rows"));
    }
  }
  if (T == 0 || nz * ny * nx == 0) return;

  const Grid grid{
      labels, {nz, ny, nx}, nz <= kExactIndices && ny <= kExactIndices && nx <= kExactIndices};
  const auto count = static_cast<std::int64_t>(T);
  // More threads than tetrahedra would only start idle threads.
  const int threads =
      numThreads > 0 ? int(std::min<std::int64_t>(numThreads, count)) : omp_get_max_threads();
  // Thread 0 of the team is the calling thread: it alone asks whether to stop, counting the
  // candidate voxels as work (in a register until there is enough to pass on), and the others
  // see its answer in the flag.
  std::atomic<bool> stopped{false};
#pragma omp parallel num_threads(threads)
  {
    const bool caller = omp_get_thread_num() == 0;
    std::uint64_t work = 0;
#pragma omp for schedule(static)
    for (std::int64_t t = 0; t < count; ++t) {
      if (stopped.load(std::memory_order_relaxed)) continue;
      work += rasterise(grid, connectivity + 4 * t, nodeCoordinates, std::uint32_t(t)) + 64;
      if (caller && work >= qs::Interrupt::kWorkPerClockRead) {
        if (stop.requested(work)) stopped.store(true, std::memory_order_relaxed);
        work = 0;
      }
    }
  }
}

}  // namespace quarnel
