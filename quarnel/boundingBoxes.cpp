// boundingBoxes(labels, boxes): for every label r in 1..L-1 the smallest and largest z, y and x
// of its voxels, stored as row r = (zmin, zmax, ymin, ymax, xmin, xmax), inclusive voxel indices.
// A label that does not occur keeps (nz-1, 0, ny-1, 0, nx-1, 0); row 0 is never written.
// One pass over the volume in C order, one row update per run of equal labels; calling thread.
#include "core.hpp"
#include "kernels.hpp"
#include "labelScan.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace quarnel {

namespace {
constexpr std::size_t kMaxExtent = 65536;  // indices must fit the 16-bit table
}

void boundingBoxes(const Volume& vol, std::uint16_t* boxes, std::size_t L, qs::Interrupt& stop) {
  constexpr const char* fn = "boundingBoxes";
  if (vol.nz > kMaxExtent || vol.ny > kMaxExtent || vol.nx > kMaxExtent) {
    qs::failValue(qs::cat(fn, ": labels must have at most ", kMaxExtent,
                          " voxels along each axis; got shape (", vol.nz, ", ", vol.ny, ", ",
                          vol.nx, ")"));
  }
  if (vol.voxels() == 0) return;

  // The table is built aside and copied at the end, so that a label outside the table (or an
  // interrupt) leaves the caller's rows as they were.
  std::vector<Box> table(std::max<std::size_t>(L, 1));
  const Box empty{std::uint16_t(vol.nz - 1), 0, std::uint16_t(vol.ny - 1), 0,
                  std::uint16_t(vol.nx - 1), 0};
  std::fill(table.begin() + 1, table.end(), empty);

  bool outside = false;
  std::uint32_t badLabel = 0;
  std::size_t badZ = 0, badY = 0, badX = 0;
  for (std::size_t z = 0; z < vol.nz && !outside; ++z) {
    if (stop.requested(vol.ny * vol.nx)) return;
    for (std::size_t y = 0; y < vol.ny && !outside; ++y) {
      const auto z16 = std::uint16_t(z), y16 = std::uint16_t(y);
      forEachRun(vol.row(z, y), vol.nx, [&](std::uint32_t a, std::size_t x0, std::size_t x1) {
        if (a == 0) return;
        if (a >= L) {
          if (!outside) outside = true, badLabel = a, badZ = z, badY = y, badX = x0;
          return;
        }
        Box& b = table[a];
        b.z0 = std::min(b.z0, z16);
        b.z1 = std::max(b.z1, z16);
        b.y0 = std::min(b.y0, y16);
        b.y1 = std::max(b.y1, y16);
        b.x0 = std::min(b.x0, std::uint16_t(x0));
        b.x1 = std::max(b.x1, std::uint16_t(x1));
      });
    }
  }
  if (outside) {
    qs::failValue(qs::cat(fn, ": labels holds label ", badLabel, " at (", badZ, ", ", badY, ", ",
                          badX, "), which is not below L = ", L, ", the number of rows of boxes"));
  }
  if (L > 1) std::memcpy(boxes + 6, table.data() + 1, (L - 1) * sizeof(Box));
}

}  // namespace quarnel
