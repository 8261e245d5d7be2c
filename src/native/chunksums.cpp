// grainkit._chunksums: per-block tables for grainkit's blockwise work. The entries declare their
// arguments through the binding layer of quarnel and sorvix (binding.hpp: checks, the GIL
// released, Ctrl-C) and call the cores of chunks.cpp. A block is read in place: an ndarray whose
// rows are contiguous, such as a z/y slab view of a larger volume; the per-grain sums take any
// integer dtype (label_arg.hpp), the contact keys uint32.
#include "binding.hpp"
#include "chunks.hpp"
#include "label_arg.hpp"
#include "mask_arg.hpp"
#include "shape.hpp"
#include "simd.hpp"

#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;
using qs::NewArray;
namespace py = pybind11;

// Makes a view that owns nothing, so the array behind v has to outlive it. Only the z and y
// strides are passed on, because voxels along x must be adjacent. Strides count elements, not
// bytes: a (4, 5, 6) slab cut from a uint32 volume with rows of 100 voxels and planes of 200 rows
// has y stride 100 and z stride 20000.
chunks::Block blockOf(const qs::Strided<const u32>& v) {
  return {v.data, v.extent(0), v.extent(1), v.extent(2), v.strides[0], v.strides[1]};
}

// Rank 3 is required here because blockOf reads extents 0 to 2 and strides 0 and 1 without
// checking that they exist.
const auto block = qs::inPlace<u32>("block", "(nz, ny, nx)", qs::rank(3));

// The per-grain sums read a block of any integer dtype in place (label_arg.hpp); the contact
// keys below read uint32 blocks.
auto sumsToArrays(chunks::Sums&& s) {
  // Read the length before the moves below: a moved-from vector no longer tells how many labels
  // there were.
  const auto k = py::ssize_t(s.labels.size());
  // The vectors are handed over without a copy, and the flat ones get their row width here. With k
  // = 2, second holds 12 values and the label in row 1 owns values 6 to 11. A block without labels
  // gives shapes (0,), (0, 3) and (0, 6).
  return std::make_tuple(
      NewArray<u32>{std::move(s.labels), {k}}, NewArray<u64>{std::move(s.count), {k}},
      NewArray<u64>{std::move(s.first), {k, 3}}, NewArray<u64>{std::move(s.second), {k, 6}},
      NewArray<i64>{std::move(s.box), {k, 6}});
}

const qs::Entry chunkSums =
    qs::declareNamed("chunk_sums", grainkit::labelsArg("chunk_sums", "block", "(nz, ny, nx)"),
                     qs::value<u64>("z0"), qs::value<u64>("y0"), qs::value<u64>("x0"))
        .calls([](const grainkit::Labels& b, u64 z0, u64 y0, u64 x0, qs::Interrupt& stop) {
          // The lambda is generic because the block's element type follows the array's dtype,
          // while the result has one type for all of them and can be converted outside. The range
          // goes along because the tables hold uint32 labels and the dtype may be signed or wider.
          return sumsToArrays(b.with([&](const auto& block, const grainkit::LabelRange& range) {
            return chunks::chunkSums(block, z0, y0, x0, stop, range);
          }));
        });

using grainkit::maskArg;
using grainkit::sampleMaskOf;

const qs::Entry chunkSumsMasked =
    qs::declareNamed("chunk_sums_masked",
                     grainkit::labelsArg("chunk_sums_masked", "block", "(nz, ny, nx)"), maskArg,
                     qs::value<u64>("z0"), qs::value<u64>("y0"), qs::value<u64>("x0"),
                     qs::value<int>("mz0"), qs::value<int>("mz1"), qs::value<int>("my0"),
                     qs::value<int>("my1"), qs::value<int>("mx0"), qs::value<int>("mx1"))
        .calls([](const grainkit::Labels& b, const auto& m, u64 z0, u64 y0, u64 x0, int mz0,
                  int mz1, int my0, int my1, int mx0, int mx1, qs::Interrupt& stop) {
          chunks::MaskedSums r = b.with([&](const auto& block, const grainkit::LabelRange& range) {
            // The mask is described inside the lambda because its shape is set against the typed
            // block. The six halo counts go low side then high side for z, y and x: a (4, 5, 6)
            // block with mz0 = 1 and the rest 0 goes with a (5, 5, 6) mask.
            const grainkit::SampleMask mask =
                sampleMaskOf("chunk_sums_masked", m, block, {mz0, mz1, my0, my1, mx0, mx1});
            return chunks::chunkSumsMasked(block, mask, z0, y0, x0, stop, range);
          });
          // The cut labels need a length of their own: a label whose voxels all lie outside the
          // mask is cut but has no row in the sums.
          const auto c = py::ssize_t(r.cut.size());
          // Python gets one flat tuple of seven: the five arrays of chunk_sums in the same order,
          // then the cut labels and the flag.
          return std::tuple_cat(sumsToArrays(std::move(r.sums)),
                                std::make_tuple(NewArray<u32>{std::move(r.cut), {c}}, r.outside));
        });

const qs::Entry chunkLabels =
    qs::declareNamed("chunk_labels", grainkit::labelsArg("chunk_labels", "block", "(nz, ny, nx)"))
        .calls([](const grainkit::Labels& b, qs::Interrupt& stop) {
          std::vector<u32> labels =
              b.with([&](const auto& block, const grainkit::LabelRange& range) {
                return chunks::chunkLabels(block, stop, range);
              });
          const auto k = py::ssize_t(labels.size());
          return NewArray<u32>{std::move(labels), {k}};
        });

const qs::Entry labelRange =
    qs::declareNamed("label_range", grainkit::labelsArg("label_range", "block", "(nz, ny, nx)"),
                     qs::value<int>("threads"))
        .calls([](const grainkit::Labels& b, int threads, qs::Interrupt& stop) {
          if (threads < 0) {
            qs::failValue(
                qs::cat("label_range: threads must be 0 (one per core) or more; got ", threads));
          }
          // The label range is left unnamed on purpose: this entry reports the values found,
          // including negative ones and ones above 2^32 - 1, so uint32 limits do not apply. The
          // signedness is passed because the bounds come back as 64-bit words that do not show it.
          const chunks::LabelBounds r = b.with([&](const auto& block, const grainkit::LabelRange&) {
            return chunks::labelBounds(block, b.isSigned, threads, stop);
          });
          // Signed bounds as int64, unsigned ones as uint64: Python ints of the voxels' values.
          using Bounds = std::variant<std::tuple<i64, i64>, std::tuple<u64, u64>>;
          // Stays empty, which Python sees as None, when lo > hi, the mark of a block without
          // voxels.
          std::optional<Bounds> out;
          // Both bounds must be cast before they are compared. For labels -5 to 3, lo as an
          // unsigned word is 2^64 - 5, which is greater than 3, so an unsigned test would take the
          // block for an empty one.
          if (b.isSigned && i64(r.lo) <= i64(r.hi)) out = std::make_tuple(i64(r.lo), i64(r.hi));
          // Kept as uint64 so that labels of 2^63 and above do not turn negative.
          if (!b.isSigned && r.lo <= r.hi) out = std::make_tuple(r.lo, r.hi);
          return out;
        });

// The scanned range, in the order z0, z1, y0, y1, x0, x1 of the Python arguments.
const auto z0 = qs::value<std::size_t>("z0"), z1 = qs::value<std::size_t>("z1");
const auto y0 = qs::value<std::size_t>("y0"), y1 = qs::value<std::size_t>("y1");
// Inside the lambdas below, parameters of the same names hide these six declarations, so there z0
// is a number and not an argument description.
const auto x0 = qs::value<std::size_t>("x0"), x1 = qs::value<std::size_t>("x1");

// Keys use whole-volume positions, so keys from different blocks can be compared and the smallest
// kept. With gny = 10, gnx = 20 and a block origin of (2, 0, 0), block voxel (1, 3, 4) is global
// (3, 3, 4): flat = (3 * 10 + 3) * 20 + 4 = 664, and its keys start at 5312.
const qs::Entry chunkContacts =
    qs::declareNamed("chunk_contacts", block, z0, z1, y0, y1, x0, x1, qs::value<i64>("gz0"),
                     qs::value<i64>("gy0"), qs::value<i64>("gx0"), qs::value<i64>("gny"),
                     qs::value<i64>("gnx"))
        .calls([](const auto& b, std::size_t z0, std::size_t z1, std::size_t y0, std::size_t y1,
                  std::size_t x0, std::size_t x1, i64 gz0, i64 gy0, i64 gx0, i64 gny, i64 gnx,
                  qs::Interrupt& stop) {
          // Filled by position, so the order matters: the scanned range in block indices, then the
          // block's origin and the volume's row sizes. The number of planes is not needed for a
          // C-order index.
          const chunks::ContactScan scan{{z0, z1, y0, y1, x0, x1}, {gz0, gy0, gx0, gny, gnx}};
          chunks::PairKeys p = chunks::chunkContacts(blockOf(b), scan, stop);
          // Counted from keys, which has one entry per pair where pairs has two, and read before
          // both are moved.
          const auto k = py::ssize_t(p.keys.size());
          return std::make_tuple(NewArray<u32>{std::move(p.pairs), {k, 2}},
                                 NewArray<i64>{std::move(p.keys), {k}});
        });

const qs::Entry lastForeign =
    qs::declareNamed("last_foreign", block, z0, z1, y0, y1, x0, x1)
        .calls([](const auto& b, std::size_t z0, std::size_t z1, std::size_t y0, std::size_t y1,
                  std::size_t x0, std::size_t x1, qs::Interrupt& stop) {
          const chunks::Block v = blockOf(b);
          const chunks::Range r{z0, z1, y0, y1, x0, x1};
          chunks::checkRange("last_foreign", v, r);  // before the output is sized from it
          // The differences are unsigned: z0 = 5 with z1 = 3 would wrap to 2^64 - 2. The memory
          // starts with arbitrary content, so the core has to write every voxel, zeros included.
          auto out = NewArray<u32>::uninitialised(
              {py::ssize_t(z1 - z0), py::ssize_t(y1 - y0), py::ssize_t(x1 - x0)});
          chunks::lastForeign(v, r, out.data(), stop);
          return out;
        });

const qs::Entry symmetricEigen =
    qs::declareNamed("symmetric_eigen", qs::read<double>("matrices", "(n, 3, 3)", qs::rank(3)))
        .calls([](const auto& a, qs::Interrupt& stop) {
          // The declaration fixes only the rank, so the two inner extents are tested here. n is
          // free, and n = 0 gives empty results.
          if (a.extent(1) != 3 || a.extent(2) != 3) {
            qs::failValue(qs::cat("symmetric_eigen: matrices must have shape (n, 3, 3); got (",
                                  a.extent(0), ", ", a.extent(1), ", ", a.extent(2), ")"));
          }
          const std::size_t n = a.extent(0);
          const auto k = py::ssize_t(n);
          auto values = NewArray<double>::uninitialised({k, 3});
          auto vectors = NewArray<double>::uninitialised({k, 3, 3});
          // The core receives a pointer and a count but no strides, so matrix i has to start at
          // value 9 * i.
          chunks::symmetricEigen3(a.data, n, values.data(), vectors.data(), stop);
          return std::make_tuple(std::move(values), std::move(vectors));
        });

// Labels and boxes are read as given (exactly uint32 and int64, rows contiguous), so that no
// cast changes a label or a box.
const qs::Entry shapeCounts =
    qs::declareNamed("shape_counts", grainkit::labelsArg("shape_counts", "block", "(nz, ny, nx)"),
                     qs::inPlace<u32>("labels", "(n,)", qs::rank(1)),
                     qs::inPlace<i64>("boxes", "(n, 6)", qs::columns(6)), qs::value<int>("threads"))
        .calls([](const grainkit::Labels& b, const auto& labels, const auto& boxes, int threads,
                  qs::Interrupt& stop) {
          if (threads < 0) {
            qs::failValue(
                qs::cat("shape_counts: threads must be 0 (one per core) or more; got ", threads));
          }
          const std::size_t n = labels.extent(0);
          // Row k of boxes belongs to labels[k], and the copy below reads n rows, so a shorter
          // table would be read past its end.
          if (boxes.extent(0) != n) {
            qs::failValue(qs::cat("shape_counts: boxes must have shape (n, 6) with n = ", n,
                                  ", as many rows as labels; got shape ",
                                  qs::shapeText(boxes.shape)));
          }
          // The core takes boxes as a bare pointer, so rows that may lie apart are packed first.
          // If boxes is the first six columns of an (n, 8) array, its row stride is 8: row 2
          // starts at value 16 and lands in box[12] to box[17].
          std::vector<i64> box(6 * n);
          for (std::size_t k = 0; k < n; ++k) {
            const i64* row = boxes.data + std::ptrdiff_t(k) * boxes.strides[0];
            std::copy(row, row + 6, box.begin() + std::ptrdiff_t(6 * k));
          }
          const auto k = py::ssize_t(n);
          auto cross = NewArray<i64>::uninitialised({k, grainshape::kDirections});
          auto hull = NewArray<i64>::uninitialised({k});
          // The lambda returns nothing; the results go straight into cross and hull, which start
          // uninitialised, so the core must fill every row, including the -1 of a grain without a
          // hull.
          b.with([&](const auto& block, const grainkit::LabelRange&) {
            grainshape::grainCounts("shape_counts", block, labels.data, box.data(), n, cross.data(),
                                    hull.data(), threads, stop);
          });
          return std::make_tuple(std::move(cross), std::move(hull));
        });

}  // namespace

PYBIND11_MODULE(_chunksums, m) {
  m.doc() = "Per-chunk tables for grainkit on dask (exact sums, contact keys).";
  qs::define(m, chunkSums,
             "Per-label (labels, count, first (z, y, x), second (zz, yy, xx, zy, zx, yx), box) of "
             "one block whose first voxel is (z0, y0, x0) of the volume; labels sorted, 0 left "
             "out.");
  qs::define(m, chunkSumsMasked,
             "chunk_sums of the voxels of the block inside the mask (uint8, nonzero inside; the "
             "block's shape with a halo of mz0, mz1, my0, my1, mx0, mx1 voxels (0 or 1) beyond "
             "its faces; no halo: a face of the volume, beyond which counts as inside), then the "
             "sorted labels of labelled voxels outside or with a face neighbour outside, and "
             "whether a voxel outside holds a label.");
  qs::define(m, chunkLabels, "The nonzero labels of one block, sorted.");
  qs::define(m, labelRange,
             "(smallest, largest) label of a block of any integer dtype, as Python ints, in one "
             "read on `threads` threads (0: all); None for a block without voxels.");
  qs::define(m, chunkContacts,
             "Pairs (smaller, larger) meeting corner to corner at voxels [z0:z1, y0:y1, x0:x1] "
             "of the block, each with the smallest key 8 * flat + k (flat: C-order index in a "
             "volume of rows gny x gnx, the block's voxel (0, 0, 0) being (gz0, gy0, gx0); k: "
             "neighbour order).");
  qs::define(m, lastForeign,
             "Per voxel of block[z0:z1, y0:y1, x0:x1], the label of its last foreign diagonal "
             "neighbour in labelContacts' order, or 0.");
  qs::define(m, symmetricEigen,
             "Eigenvalues (ascending, (n, 3)) and unit eigenvectors (columns, (n, 3, 3)) of n "
             "symmetric 3 x 3 matrices, as numpy.linalg.eigh gives them.");
  qs::define(m, shapeCounts,
             "Per grain (labels[k], inclusive box (z0, z1, y0, y1, x0, x1) in the block's voxel "
             "indices): its boundary crossings along the 13 lattice directions ((n, 13) int64) "
             "and the voxel centres in the convex hull of its voxel centres ((n,) int64; -1 for "
             "no hull in its dimension), on `threads` threads (0: all).");
  // Evaluated once, when the module is imported; a later change of level would not show here.
  m.attr("_simd_level") = qs::simd::name(qs::simd::level());
}
