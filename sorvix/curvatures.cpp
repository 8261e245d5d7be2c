// computeCurvatures(triangles, vertices): per vertex v of a triangle mesh, row v of the result =
// (H, K, A): H the mean curvature, signed negative when the mean-curvature vector points against
// the vertex normal; K = (2 pi - angle sum at v) / A, the Gaussian curvature; A the mixed area
// (half of a triangle obtuse at v, a quarter of one obtuse elsewhere, else the Voronoi share).
// The mean-curvature vector is (1 / 4A) sum (cot a + cot b)(x - v) over the neighbours x of v;
// the vertex normal is the sum of the unit normals of the incident triangles, each weighted by
// the inverse distance from v to the triangle's incentre. Corners listed counter-clockwise seen
// from outside a closed convex surface give H < 0, about -1/r on a sphere of radius r. Triangle
// rows are corner indices (only the first three entries are read), vertex rows coordinates.
// Every operation is done in the order, and with the rounding, of the per-vertex definition;
// NaN and infinities stand for degenerate geometry (a vertex in no triangle gets (NaN, inf, 0)).
// The entry converts the nested lists to tables before the GIL is released and the result table
// to lists after it is taken back (tables.hpp, bindings.cpp). Calling thread.
#include "core.hpp"
#include "kernels.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace sorvix {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kHalfPi = kPi / 2;
constexpr double kTwoPi = 2 * kPi;
constexpr std::size_t kAhead = 16;  // triangles

// What a vertex gathers from its triangles; one cache line each.
struct Sums {
  double angles = 0, area = 0;
  double h[3] = {0, 0, 0}, n[3] = {0, 0, 0};
};

inline double norm(const double* a) {
  return std::sqrt((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2]);
}

template <class T>
void requireFullRows(const char* fn, const char* name, const Table<T>& t, const char* what) {
  if (t.shortRow != Table<T>::kNone) {
    qs::failValue(qs::cat(fn, ": every row of ", name, " must hold at least three ", what, "; got ",
                          t.shortRowLength, " in row ", t.shortRow));
  }
  if (t.rows > std::size_t(std::numeric_limits<std::int32_t>::max())) {
    qs::failValue(qs::cat(fn, ": ", name, " must have fewer than 2^31 rows; got ", t.rows));
  }
}

}  // namespace

Table<double> curvatures(const Table<std::uint32_t>& triangles, const Table<double>& vertices,
                         qs::Interrupt& stop) {
  constexpr const char* fn = "computeCurvatures";
  requireFullRows(fn, "triangles", triangles, "corner indices");
  requireFullRows(fn, "vertices", vertices, "coordinates");
  const std::size_t nT = triangles.rows, nV = vertices.rows;
  const std::uint32_t* corners = triangles.values.data();
  for (std::size_t i = 0; i < 3 * nT; ++i) {
    if (corners[i] >= nV) {
      qs::failValue(qs::cat(fn, ": corner indices in triangles must be below ", nV,
                            ", the number of rows of vertices; got ", corners[i], " in row ",
                            i / 3));
    }
  }
  const double* P = vertices.values.data();

  // Each triangle is computed once and adds its share to each of its distinct corners at once.
  // Triangles are taken in increasing index order, so every vertex receives its incident
  // triangles in increasing order, as a per-vertex walk over them would: the sums round the
  // same, and no vertex-to-triangle index is needed.
  std::vector<Sums> sums(nV);
  for (std::size_t t = 0; t < nT; ++t) {
    // Asked every 4096 triangles, a few milliseconds of work, with the count kept here.
    if ((t & 4095) == 4095 && stop.requested(4096)) return {};
    const std::uint32_t* c = corners + 3 * t;
    if (t + kAhead < nT) {
      // Meshes seldom number neighbouring triangles and vertices close together: fetch the
      // corners of a triangle a few iterations ahead so that their cache misses overlap.
      const std::uint32_t* ahead = c + 3 * kAhead;
      for (int j = 0; j < 3; ++j) {
        __builtin_prefetch(P + 3 * std::size_t(ahead[j]));
        __builtin_prefetch(&sums[ahead[j]], 1);
      }
    }
    const double* p0 = P + 3 * std::size_t(c[0]);
    const double* p1 = P + 3 * std::size_t(c[1]);
    const double* p2 = P + 3 * std::size_t(c[2]);

    double a[3], b[3], e01[3], e12[3], e20[3];
    for (int k = 0; k < 3; ++k) {
      a[k] = p0[k] - p1[k];
      b[k] = p0[k] - p2[k];
      e01[k] = p1[k] - p0[k];
      e12[k] = p2[k] - p1[k];
      e20[k] = p0[k] - p2[k];
    }
    const double nrm[3] = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                           a[0] * b[1] - a[1] * b[0]};
    const double nrmLength = norm(nrm);
    const double u[3] = {nrm[0] / nrmLength, nrm[1] / nrmLength, nrm[2] / nrmLength};
    const double l01 = norm(e01), l12 = norm(e12), l20 = norm(e20);

    // Cosines are not clamped: one that rounds past +-1 makes a NaN angle, which marks the
    // triangle as degenerate like any other NaN.
    double cos0 = 0.0, cos1 = 0.0;
    for (int k = 0; k < 3; ++k) cos0 += (e01[k] / l01) * (-e20[k] / l20);
    for (int k = 0; k < 3; ++k) cos1 += (-e01[k] / l01) * (e12[k] / l12);
    const double alpha0 = std::acos(cos0), alpha1 = std::acos(cos1);
    // The third angle is what is left of pi, never its own arccos.
    const double angle[3] = {alpha0, alpha1, (kPi - alpha0) - alpha1};
    const double tan0 = std::tan(angle[0]), tan1 = std::tan(angle[1]), tan2 = std::tan(angle[2]);

    const double cross[3] = {e01[1] * e12[2] - e01[2] * e12[1], e01[2] * e12[0] - e01[0] * e12[2],
                             e01[0] * e12[1] - e01[1] * e12[0]};
    const double area = 0.5 * norm(cross);
    const double perimeter = (l01 + l12) + l20;
    double incentre[3];
    for (int k = 0; k < 3; ++k) {
      incentre[k] = ((l01 * p2[k] + l12 * p0[k]) + l20 * p1[k]) / perimeter;
    }

    // Cotangent-weighted edges, each shared by the two corners at its ends; the weights are
    // divisions by the tangent, not products with a reciprocal.
    double w01[3], w12[3], w20[3];
    for (int k = 0; k < 3; ++k) {
      w01[k] = e01[k] / tan2;
      w12[k] = e12[k] / tan0;
      w20[k] = e20[k] / tan1;
    }
    const double s01 = l01 * l01 / tan2, s12 = l12 * l12 / tan0, s20 = l20 * l20 / tan1;
    const bool obtuse = angle[0] >= kHalfPi || angle[1] >= kHalfPi || angle[2] >= kHalfPi;

    for (int j = 0; j < 3; ++j) {
      // A triangle that names a vertex twice counts once, at the first corner naming it.
      if ((j == 1 && c[1] == c[0]) || (j == 2 && (c[2] == c[0] || c[2] == c[1]))) continue;
      const double* pv = j == 0 ? p0 : j == 1 ? p1 : p2;
      const double* first = j == 0 ? w01 : j == 1 ? w12 : w20;
      const double* second = j == 0 ? w20 : j == 1 ? w01 : w12;
      Sums& v = sums[c[j]];
      v.angles += angle[j];
      for (int k = 0; k < 3; ++k) v.h[k] = (first[k] - second[k]) + v.h[k];
      if (angle[j] >= kHalfPi) {
        v.area = 0.5 * area + v.area;
      } else if (obtuse) {
        v.area = 0.25 * area + v.area;
      } else {
        const double voronoi = j == 0   ? (0.0 + s20) + s01
                               : j == 1 ? (0.0 + s12) + s01
                                        : (0.0 + s12) + s20;
        v.area = 0.125 * voronoi + v.area;
      }
      double d[3];
      for (int k = 0; k < 3; ++k) d[k] = incentre[k] - pv[k];
      const double w = 1.0 / norm(d);
      for (int k = 0; k < 3; ++k) v.n[k] = u[k] * w + v.n[k];
    }
  }

  Table<double> out;
  out.rows = nV;
  out.values.resize(3 * nV);
  for (std::size_t i = 0; i < nV; ++i) {
    const Sums& v = sums[i];
    double* row = out.values.data() + 3 * i;
    const double A = v.area;
    const double nLength = norm(v.n);
    const double N[3] = {v.n[0] / nLength, v.n[1] / nLength, v.n[2] / nLength};
    const double H[3] = {(v.h[0] * 0.25) / A, (v.h[1] * 0.25) / A, (v.h[2] * 0.25) / A};
    const double m = norm(H);
    const double d = (H[0] * N[0] + H[1] * N[1]) + H[2] * N[2];
    row[0] = 0.0 > d ? -m : m;  // a zero or NaN projection keeps the positive sign
    row[1] = (kTwoPi - v.angles) / A;
    row[2] = A;
  }
  return out;
}

}  // namespace sorvix
