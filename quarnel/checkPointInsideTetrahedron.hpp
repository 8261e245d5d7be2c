// The inside test of tetPixelLabel and the single-precision 4 x 4 determinant it rests on.
#pragma once

#include <Eigen/Core>

namespace quarnel {

// Row k holds (coordinate 0, coordinate 1, coordinate 2) of node k of a tetrahedron.
using TetNodes = Eigen::Matrix<float, 4, 3>;

// The determinant is expanded by the 2 x 2 minors of its first two columns: term j is
// kDetSign[j] * P(a, b) * Q(c, d), (a, b, c, d) = kDetRows[j], with
// P(a, b) = m(a, 0) m(b, 1) - m(b, 0) m(a, 1) and Q(c, d) = m(c, 2) m(d, 3) - m(d, 2) m(c, 3),
// and the terms are summed from j = 0 to 5. Every product and difference is rounded to single
// precision on its own, so the result is reproducible bit for bit; kernels that rearrange the
// work must keep these operations and this order.
constexpr int kDetRows[6][4] = {{0, 1, 2, 3}, {0, 2, 1, 3}, {0, 3, 1, 2},
                                {1, 2, 0, 3}, {1, 3, 0, 2}, {2, 3, 0, 1}};
constexpr bool kDetMinus[6] = {false, true, false, false, true, false};

inline float det4(const Eigen::Matrix4f& m) {
  float sum = 0.0f;
  for (int j = 0; j < 6; ++j) {
    const int a = kDetRows[j][0], b = kDetRows[j][1], c = kDetRows[j][2], d = kDetRows[j][3];
    const float p = m(a, 0) * m(b, 1) - m(b, 0) * m(a, 1);
    const float q = m(c, 2) * m(d, 3) - m(d, 2) * m(c, 3);
    const float term = p * q;
    sum = j == 0 ? term : kDetMinus[j] ? sum - term : sum + term;
  }
  return sum;
}

// Whether a determinant of the point's replacement matrix agrees with the orientation sign
// (+1, -1 or 0) of the tetrahedron: exactly 0 always agrees, NaN never does.
inline bool agrees(float d, int orientation) {
  return d == 0.0f || (orientation > 0 && d > 0.0f) || (orientation < 0 && d < 0.0f);
}

inline int orientationOf(float d0) {
  return (d0 > 0.0f) - (d0 < 0.0f);
}

// True when the point (p0, p1, p2) lies inside the tetrahedron or on its boundary: each
// determinant with one node replaced by the point has the sign of the tetrahedron's own (its
// barycentric coordinates are all >= 0). No tolerance. Thread-safe.
bool checkPointInsideTetrahedron(float p0, float p1, float p2, TetNodes nodes);

}  // namespace quarnel
