// The shape integers of grains (grainkit.measure's surface_area, sphericity and convexity), plain
// C++ (no Python): per grain, read from its box in one block of a label volume, the
// boundary crossings along the 13 lattice directions and the number of voxel centres in the
// convex hull of its voxel centres. Both are exact integers computed with integer predicates, so
// any route that hands a grain's whole box to grainCounts gets the same counts.
#pragma once

#include "chunks.hpp"
#include "interrupt.hpp"

#include <cstddef>
#include <cstdint>

namespace grainshape {

// The 13 lattice directions (dz, dy, dx), one of each pair +-d: the first nonzero entry positive,
// in lexicographic order (as itertools.product((-1, 0, 1), repeat=3) lists them).
constexpr int kDirections = 13;
constexpr int kDirection[kDirections][3] = {
    {0, 0, 1},  {0, 1, -1}, {0, 1, 0}, {0, 1, 1},  {1, -1, -1}, {1, -1, 0}, {1, -1, 1},
    {1, 0, -1}, {1, 0, 0},  {1, 0, 1}, {1, 1, -1}, {1, 1, 0},   {1, 1, 1}};

// n grains of one block: labels[k] and its box boxes[6 k .. 6 k + 5] = (z0, z1, y0, y1, x0, x1),
// inclusive voxel indices of the block. Only the box is read: a voxel outside it counts as not
// the grain, whatever the block holds there.
//
// crossings[13 k + j]: pairs of voxels (p, p + d_j) with at least one end in the box, one end
// the grain and the other not. hull[k]: the voxel centres inside or on the convex hull of the
// grain's voxel centres, found with exact integer arithmetic; axes along which the grain is one
// voxel thick are dropped first (a plate one voxel thick has a 2-D hull, a rod a 1-D one), and a
// grain whose centres then lie in one line or plane (a diagonal rod, a slanted plate) has no hull
// in its dimension: -1. A box that does not hold its label gives 0 crossings and 0.
//
// Grains are shared out over `threads` OpenMP threads (0: the runtime's default). Refuses boxes
// that do not lie in the block, or of 2^48 voxels or more, with std::invalid_argument naming
// `fn`, before any work; returns early, with partial results, once `stop` asks it to.
// T: uint8, uint16, uint32 or uint64 (a signed volume read as the unsigned type of its width);
// a grain is the voxels equal to its label.
template <class T>
void grainCounts(const char* fn, const chunks::BlockOf<T>& block, const std::uint32_t* labels,
                 const std::int64_t* boxes, std::size_t n, std::int64_t* crossings,
                 std::int64_t* hull, int threads, qs::Interrupt& stop);

}  // namespace grainshape
