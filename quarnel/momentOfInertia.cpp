// momentOfInertia(labels, boxes, centres, eigenValues, eigenVectors): for every row r in 0..L-1
// whose centre has no zero coordinate, the inertia tensor of the voxels equal to r inside box r
// about that centre (unit mass per voxel, axes z, y, x), decomposed by Eigen's self-adjoint
// solver: eigenValues row r = principal moments, largest first; eigenVectors row r = the three
// unit axes (z, y, x) in the same order, or nine zeros when all moments are 0. Skipped rows keep
// the caller's values.
// Each label's sums are accumulated voxel by voxel in C order, the order the double sums'
// rounding depends on. Calling thread.
#include "core.hpp"
#include "kernels.hpp"
#include "labelScan.hpp"

#include <Eigen/Eigenvalues>

#include <vector>

namespace quarnel {

namespace {
struct Tensor {
  double zz = 0, yy = 0, xx = 0, zy = 0, zx = 0, yx = 0;
};
}  // namespace

void momentOfInertia(const Volume& vol, const std::uint16_t* boxes, std::size_t L,
                     const float* centres, float* eigenValues, float* eigenVectors,
                     qs::Interrupt& stop) {
  const Box* table = boxRows(boxes);
  const float* c = centres;
  // A centre on a coordinate plane marks a label that was not measured (NaN is not zero).
  const auto measured = [c](std::size_t r) {
    return c[3 * r] != 0.0f && c[3 * r + 1] != 0.0f && c[3 * r + 2] != 0.0f;
  };
  const std::uint64_t boxVoxels = checkBoxes("momentOfInertia", table, 0, L, vol, measured);

  std::vector<Tensor> sums(L);
  const auto accumulate = [&](std::size_t r, std::size_t z, std::size_t y, std::size_t x0,
                              std::size_t x1) {
    const float* cr = c + 3 * r;
    const double dz = double(float(int(z)) - cr[0]);
    const double dy = double(float(int(y)) - cr[1]);
    // Locals keep the six sums in registers; the additions stay in voxel order.
    Tensor t = sums[r];
    for (std::size_t x = x0; x <= x1; ++x) {
      const double dx = double(float(int(x)) - cr[2]);
      const double r2 = (dz * dz + dy * dy) + dx * dx;
      t.zz += r2 - dz * dz;
      t.yy += r2 - dy * dy;
      t.xx += r2 - dx * dx;
      t.zy -= dz * dy;
      t.zx -= dz * dx;
      t.yx -= dy * dx;
    }
    sums[r] = t;
  };
  if (!forEachLabelRun(vol, table, 0, L, boxVoxels, measured, stop, accumulate)) return;

  for (std::size_t r = 0; r < L; ++r) {
    if (!measured(r)) continue;
    if (stop.requested(64)) return;  // a decomposition costs about as much as 64 voxels
    const Tensor& t = sums[r];
    Eigen::Matrix3d m;
    m << t.zz, t.zy, t.zx,  //
        t.zy, t.yy, t.yx,   //
        t.zx, t.yx, t.xx;
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(m);
    const auto& lambda = solver.eigenvalues();
    const auto& axes = solver.eigenvectors();
    float* v = eigenValues + 3 * r;
    float* a = eigenVectors + 9 * r;
    for (int k = 0; k < 3; ++k) v[k] = float(lambda(2 - k));
    const bool zero = v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f;
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 3; ++j) a[3 * k + j] = zero ? 0.0f : float(axes(j, 2 - k));
    }
  }
}

}  // namespace quarnel
