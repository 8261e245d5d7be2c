// volumes(labels, boxes, voxelCounts): voxelCounts[r] = number of voxels equal to r inside box r,
// for r in 1..L-1; entry 0 is never written. Labels of L or more are never counted.
// Runs through forEachLabelRun (per-box scan or one pass, same counts); calling thread.
#include "core.hpp"
#include "kernels.hpp"
#include "labelScan.hpp"

#include <algorithm>

namespace quarnel {

void volumes(const Volume& vol, const std::uint16_t* boxes, std::size_t L,
             std::uint32_t* voxelCounts, qs::Interrupt& stop) {
  const Box* table = boxRows(boxes);
  const auto all = [](std::size_t) { return true; };
  const std::uint64_t boxVoxels = checkBoxes("volumes", table, 1, L, vol, all);

  if (L <= 1) return;
  std::uint32_t* n = voxelCounts;
  std::fill(n + 1, n + L, 0u);
  // Counts wrap modulo 2^32 like the stored uint32 would.
  forEachLabelRun(vol, table, 1, L, boxVoxels, all, stop,
                  [&](std::size_t r, std::size_t, std::size_t, std::size_t x0, std::size_t x1) {
                    n[r] += std::uint32_t(x1 - x0 + 1);
                  });
}

}  // namespace quarnel
