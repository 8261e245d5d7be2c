// The cores of grainkit._chunksums, plain C++ (no Python): each reads one block of a label
// volume and returns compact tables over the labels or label pairs present in that block only,
// so that tables from many blocks can be concatenated and merged by key. Sums are exact integers
// in voxel coordinates of the whole volume, whatever the blocking. A core refuses a bad value
// with std::invalid_argument (qs::failValue) and returns early, with partial results that the
// caller discards, once `stop` asks it to; chunksums.cpp declares their Python entries.
#pragma once

#include "interrupt.hpp"
#include "label_runs.hpp"
#include "run_sums.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace chunks {

// A block of labels indexed (z, y, x): rows contiguous along x, the z and y strides in elements,
// so that a view of a larger volume is read in place. Strides may be negative. The sums read
// blocks of unsigned labels of any width (a signed volume is read as the unsigned type of its
// width, its negative labels refused: LabelRange); the contact keys read uint32 labels.
template <class T>
struct BlockOf {
  using Label = T;
  const T* data = nullptr;
  std::size_t nz = 0, ny = 0, nx = 0;
  std::ptrdiff_t sz = 0, sy = 0;
  const T* row(std::size_t z, std::size_t y) const {
    return data + std::ptrdiff_t(z) * sz + std::ptrdiff_t(y) * sy;
  }
};
using Block = BlockOf<std::uint32_t>;

using grainkit::LabelRange;

// Per-label sums of one block, rows sorted by label (0 left out): count, first moments (z, y, x),
// second moments (zz, yy, xx, zy, zx, yx) and the box (zmin, zmax, ymin, ymax, xmin, xmax), in
// volume coordinates. Coordinates are non-negative, so unsigned 64-bit sums are exact up to 2^64.
// Labels are given as uint32: a label beyond `range` (above 2^32 - 1, or negative in a signed
// volume) is refused with std::invalid_argument, which costs nothing per voxel since a label is
// checked when first met.
using Sums = grainkit::LabelSums;

// The block's voxel (0, 0, 0) is voxel (z0, y0, x0) of the volume; every voxel index of the block
// must fit in an int64 (the box column). T: uint8, uint16, uint32 or uint64.
template <class T>
Sums chunkSums(const BlockOf<T>& block, std::uint64_t z0, std::uint64_t y0, std::uint64_t x0,
               qs::Interrupt& stop,
               const LabelRange& range = LabelRange::of<T>(false, "chunk_sums", "block"));

// The sums of the voxels of a block inside a sample mask (SampleMask, run_sums.hpp: the mask of
// the block's shape and its halo), from the same pass the labels that the mask's boundary cuts:
// those of labelled voxels outside and of labelled voxels inside with a face neighbour outside,
// sorted; and whether a voxel outside holds a label. With the halo read where the volume goes
// on, the cut labels of any partition of the volume together are those of the whole volume.
// Every label of the block, inside or outside, must lie in `range`.
struct MaskedSums {
  Sums sums;
  std::vector<std::uint32_t> cut;
  bool outside = false;
};

// The mask's extents must be the block's (the halo aside).
template <class T>
MaskedSums chunkSumsMasked(const BlockOf<T>& block, const grainkit::SampleMask& mask,
                           std::uint64_t z0, std::uint64_t y0, std::uint64_t x0,
                           qs::Interrupt& stop,
                           const LabelRange& range = LabelRange::of<T>(false, "chunk_sums_masked",
                                                                       "block"));

// The nonzero labels of one block, sorted; each must lie in `range`.
template <class T>
std::vector<std::uint32_t> chunkLabels(const BlockOf<T>& block, qs::Interrupt& stop,
                                       const LabelRange& range = LabelRange::of<T>(false,
                                                                                   "chunk_labels",
                                                                                   "block"));

// The smallest and the largest label of a block (of T, or of the signed type of its width when
// isSigned: then lo and hi hold those values' two's complement bits, sign-extended to 64 bits),
// on `threads` OpenMP threads (0: the runtime's default); lo > hi for an empty block. One read of
// the block, which stops early once `stop` asks it to (lo and hi then mean nothing).
struct LabelBounds {
  std::uint64_t lo = 1, hi = 0;
};
template <class T>
LabelBounds labelBounds(const BlockOf<T>& block, bool isSigned, int threads, qs::Interrupt& stop);

// Voxels of a block to scan, half open along each axis, inside the block. A range that is not
// empty must leave one voxel of the block on every side (the scans read the diagonal
// neighbours); a range empty along one axis scans nothing.
struct Range {
  std::size_t z0 = 0, z1 = 0, y0 = 0, y1 = 0, x0 = 0, x1 = 0;
  bool empty() const { return z0 == z1 || y0 == y1 || x0 == x1; }
};

// Where a block lies in the whole volume: the volume index of its voxel (0, 0, 0) and the
// volume's extents along y and x, from which the C-order index of a voxel follows.
struct Placement {
  std::int64_t z0 = 0, y0 = 0, x0 = 0, ny = 0, nx = 0;
};

// What chunkContacts scans: the range of the block, placed in the volume.
struct ContactScan {
  Range range;
  Placement at;
};

// Pairs (smaller, larger) as rows of 2 and one key per pair.
struct PairKeys {
  std::vector<std::uint32_t> pairs;
  std::vector<std::int64_t> keys;
};

// For every pair of labels that meet corner to corner at a scanned voxel, the smallest key
// 8 * (C-order index of the voxel in the volume) + (neighbour order of labelContacts), that is
// where the whole volume's scan first meets the pair; pairs in the order they are first met. The
// scanned voxels must lie inside the volume's rows (y0 + y1 <= ny, x0 + x1 <= nx) and every key
// must fit in an int64.
PairKeys chunkContacts(const Block& block, const ContactScan& scan, qs::Interrupt& stop);

// out[(z - z0, y - y0, x - x0)] for the voxels of the range, in C order: the label of the voxel's
// last foreign diagonal neighbour (neither 0 nor its own label) in labelContacts' order, or 0
// (also for background). out holds (z1 - z0) (y1 - y0) (x1 - x0) labels.
void lastForeign(const Block& block, const Range& range, std::uint32_t* out, qs::Interrupt& stop);

// Eigenvalues (ascending) and unit eigenvectors (columns) of n symmetric 3 x 3 matrices, row
// major: values holds 3 n doubles, vectors 9 n. Eigen's iterative solver, accurate also for
// nearly equal eigenvalues (a grain that is almost a sphere), about a microsecond a matrix.
void symmetricEigen3(const double* matrices, std::size_t n, double* values, double* vectors,
                     qs::Interrupt& stop);

// Throws std::invalid_argument, naming `fn`, unless the range is one that the scans above take.
void checkRange(const char* fn, const Block& block, const Range& range);

}  // namespace chunks
