// checkPointInsideTetrahedron(p0, p1, p2, nodes): whether the point lies in the closed
// tetrahedron, decided from five single-precision 4 x 4 determinants (det4) of the nodes with a
// column of ones: the tetrahedron's own, D0, and Di with row i replaced by the point. Every Di
// must be 0 or share the sign of D0, so a flat tetrahedron (D0 = 0) accepts only points where all
// four Di are exactly 0. Coordinates are (z, y, x) in voxel units. No state; any thread.
#include "checkPointInsideTetrahedron.hpp"

namespace quarnel {

bool checkPointInsideTetrahedron(float p0, float p1, float p2, TetNodes nodes) {
  Eigen::Matrix4f m;
  m.leftCols<3>() = nodes;
  m.col(3).setOnes();
  const int orientation = orientationOf(det4(m));
  for (int i = 0; i < 4; ++i) {
    Eigen::Matrix4f replaced = m;
    replaced.row(i) << p0, p1, p2, 1.0f;
    if (!agrees(det4(replaced), orientation)) return false;
  }
  return true;
}

}  // namespace quarnel
