// centresOfMass(labels, boxes, centres, minVolume): row r of centres = mean (z, y, x) index of the
// voxels equal to r inside box r, for r in 1..L-1; (0, 0, 0) when the label has fewer than
// minVolume voxels, NaN when it has none and minVolume <= 0. Row 0 is never written.
// Sums are exact 64-bit integers, divided in double and rounded once to float32, so the result
// does not depend on the visiting order. Calling thread.
#include "core.hpp"
#include "kernels.hpp"
#include "labelScan.hpp"

#include <vector>

namespace quarnel {

namespace {
struct Sums {
  std::int64_t n = 0, z = 0, y = 0, x = 0;
};
}  // namespace

void centresOfMass(const Volume& vol, const std::uint16_t* boxes, std::size_t L, float* centres,
                   int minVolume, qs::Interrupt& stop) {
  const Box* table = boxRows(boxes);
  const auto all = [](std::size_t) { return true; };
  const std::uint64_t boxVoxels = checkBoxes("centresOfMass", table, 1, L, vol, all);

  if (L <= 1) return;
  std::vector<Sums> sums(L);
  const bool done = forEachLabelRun(
      vol, table, 1, L, boxVoxels, all, stop,
      [&](std::size_t r, std::size_t z, std::size_t y, std::size_t x0, std::size_t x1) {
        const auto len = std::int64_t(x1 - x0 + 1);
        Sums& s = sums[r];
        s.n += len;
        s.z += std::int64_t(z) * len;
        s.y += std::int64_t(y) * len;
        s.x += std::int64_t(x0 + x1) * len / 2;  // (x0 + x1) * len is always even
      });
  if (!done) return;
  for (std::size_t r = 1; r < L; ++r) {
    const Sums& s = sums[r];
    float* c = centres + 3 * r;
    if (s.n < minVolume) {
      c[0] = c[1] = c[2] = 0.0f;
    } else {
      const double n = double(s.n);
      c[0] = float(double(s.z) / n);
      c[1] = float(double(s.y) / n);
      c[2] = float(double(s.x) / n);
    }
  }
}

}  // namespace quarnel
