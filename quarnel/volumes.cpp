// volumes(labels, boxes, voxelCounts): voxelCounts[r] = number of voxels equal to r inside box r,
// for r in 1..L-1; entry 0 is never written. Labels of L or more are never counted.
// Runs through forEachLabelRun (per-box scan or one pass, same counts); calling thread.
#include "arrays.hpp"
#include "kernels.hpp"
#include "labelScan.hpp"

#include <algorithm>

namespace quarnel {

void volumes(const In<std::uint32_t>& labels, const In<std::uint16_t>& boxes,
             const Out<std::uint32_t>& voxelCounts) {
  constexpr const char* fn = "volumes";
  const Volume vol = labelVolume(fn, labels);
  const auto boxesView = qs::view(boxes);
  const Box* table = boxTable({fn, "boxes", "(L, 6)"}, boxesView, false);
  const std::size_t L = boxesView.extent(0);
  const qs::Param countsParam{fn, "voxelCounts", "(L,)"};
  auto counts = qs::view(countsParam, voxelCounts);
  qs::requireRows(countsParam, counts, L, 1, true);
  const auto all = [](std::size_t) { return true; };
  const std::uint64_t boxVoxels = checkBoxes(fn, table, 1, L, vol, all);

  if (L <= 1) return;
  std::uint32_t* n = counts.data;
  std::fill(n + 1, n + L, 0u);
  // Counts wrap modulo 2^32 like the stored uint32 would.
  forEachLabelRun(vol, table, 1, L, boxVoxels, all,
                  [&](std::size_t r, std::size_t, std::size_t, std::size_t x0, std::size_t x1) {
                    n[r] += std::uint32_t(x1 - x0 + 1);
                  });
}

}  // namespace quarnel
