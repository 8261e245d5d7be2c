// The sample mask as the masked sums take it from Python: one argument declaration and one
// check of its halo, shared by the per-label sums (chunksums.cpp) and the contact sums
// (contactsums.cpp).
#pragma once

#include "binding.hpp"
#include "run_sums.hpp"

#include <cstddef>
#include <cstdint>

namespace grainkit {

// The mask of a block and its halo: uint8 (a bool mask viewed as uint8), nonzero inside.
inline const auto maskArg = qs::inPlace<std::uint8_t>(
    "mask", "(nz + mz0 + mz1, ny + my0 + my1, nx + mx0 + mx1)", qs::rank(3));

// The halo of a mask: 0 or 1 voxel beyond each face of the block, in the order mz0, mz1, my0,
// my1, mx0, mx1 of the Python arguments. `Block` is any block with extents nz, ny, nx.
template <class Block>
SampleMask sampleMaskOf(const char* fn, const qs::Strided<const std::uint8_t>& m, const Block& b,
                        const int (&halo)[6]) {
  const std::size_t own[3] = {b.nz, b.ny, b.nx};
  SampleMask s;
  for (int a = 0; a < 3; ++a) {
    const int lo = halo[2 * a], hi = halo[2 * a + 1];
    if ((lo != 0 && lo != 1) || (hi != 0 && hi != 1)) {
      qs::failValue(qs::cat(fn, ": the mask's halo along axis ", a,
                            " must be 0 or 1 voxel on each side; got ", lo, " and ", hi));
    }
    if (m.extent(a) != own[a] + std::size_t(lo + hi)) {
      qs::failValue(qs::cat(fn, ": mask must have the block's shape (", b.nz, ", ", b.ny, ", ",
                            b.nx, ") and its halo, ", own[a] + std::size_t(lo + hi), " along axis ",
                            a, "; got shape ", qs::shapeText(m.shape)));
    }
    s.before[a] = lo == 1;
    s.after[a] = hi == 1;
  }
  s.nz = b.nz;
  s.ny = b.ny;
  s.nx = b.nx;
  s.sz = m.strides[0];
  s.sy = m.strides[1];
  // An empty block reads no mask voxel.
  s.data = m.size ? m.data + halo[0] * s.sz + halo[2] * s.sy + halo[4] : m.data;
  return s;
}

}  // namespace grainkit
