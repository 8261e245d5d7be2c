// grainkit._contactsums: the contact sums of contact_core.hpp for grainkit.contacts, on z-slabs
// of a NumPy volume and on the chunks of a dask one: the per-block sums, their merge by pair and
// the finish. The entries declare their arguments through the binding layer of quarnel and sorvix
// (binding.hpp: checks, the GIL released, Ctrl-C).
#include "binding.hpp"
#include "contact_core.hpp"
#include "label_arg.hpp"
#include "mask_arg.hpp"
#include "simd.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using grainkit::contacts::i64;
using grainkit::contacts::u32;
using grainkit::contacts::u64;
using qs::NewArray;
namespace py = pybind11;
namespace gc = grainkit::contacts;

// Hands a flat row-major vector to Python as a two-dimensional array by moving it, so its values
// are not copied here. The row count is the size divided by width: 12 values at width 3 become
// shape (4, 3). The size must be a multiple of width and width must not be 0. An empty vector
// gives (0, width), so sums without geometry still have their column count.
template <class T>
NewArray<T> rowsOf(std::vector<T>&& v, std::size_t width) {
  // Read before the move below: a braced list is evaluated left to right, so by the time the shape
  // is built v has already been moved from.
  const auto k = py::ssize_t(v.size() / width);
  return NewArray<T>{std::move(v), {k, py::ssize_t(width)}};
}

// ((pairs, counts, mid, vec), (labels, count, first, second, box)) as Python receives them.
auto sumsToArrays(gc::PairSums&& s, gc::GrainSums&& t) {
  // The label count is taken while t.labels still holds its values, because the tuple below moves
  // every vector out of t. It also serves as the length of count, which has one entry per label.
  const auto L = py::ssize_t(t.labels.size());
  // Consumes both structures. The widths are the row layouts of the flat vectors: per label, 3
  // values in first, 6 in second and 6 in box.
  return std::make_tuple(
      std::make_tuple(rowsOf(std::move(s.pairs), 2), rowsOf(std::move(s.counts), gc::kCounts),
                      rowsOf(std::move(s.mid), 3), rowsOf(std::move(s.vec), 3)),
      std::make_tuple(NewArray<u32>{std::move(t.labels), {L}},
                      NewArray<u64>{std::move(t.count), {L}}, rowsOf(std::move(t.first), 3),
                      rowsOf(std::move(t.second), 6), rowsOf(std::move(t.box), 6)));
}

// The contact sums read a label block of any integer dtype in place (label_arg.hpp).
using grainkit::LabelRange;
using grainkit::Labels;

// A whole volume as one block: its own extents are its extents, no halo.
template <class T>
gc::BlockOf<T> wholeOf(const chunks::BlockOf<T>& v) {
  // The three zeros at the end place voxel (0, 0, 0) of the block at the origin of the volume. The
  // mask and out members are not listed here; volumeContactSumsMasked sets them on the block it
  // gets back.
  return {v.data, v.nz, v.ny, v.nx, v.sz, v.sy, v.nz, v.ny, v.nx, 0, 0, 0};
}

// Entry for one block of a larger volume. The caller states how many voxels the block owns along
// each axis and where it lies in the volume; the array itself may be one voxel longer per axis.
// The result is in the same form as that of the whole-volume entry below.
const qs::Entry contactSums =
    qs::declareNamed("contact_sums", grainkit::labelsArg("contact_sums", "block", "(nz, ny, nx)"),
                     qs::value<std::size_t>("oz"), qs::value<std::size_t>("oy"),
                     qs::value<std::size_t>("ox"), qs::value<u64>("z0"), qs::value<u64>("y0"),
                     qs::value<u64>("x0"), qs::value<bool>("geometry"))
        .calls([](const Labels& b, std::size_t oz, std::size_t oy, std::size_t ox, u64 z0, u64 y0,
                  u64 x0, bool geometry, qs::Interrupt& stop) {
          // Own extents in axis order z, y, x, so that the index a matches b.extent(a) and the
          // axis number in the message.
          const std::size_t own[3] = {oz, oy, ox};
          for (int a = 0; a < 3; ++a) {
            const std::size_t e = b.extent(a);
            // With an own extent of 64, arrays of 64 or 65 pass and 63 or 66 fail. The order of
            // the two tests matters: own[a] + 1 is computed only once own[a] <= e is known.
            if (own[a] > e || e > own[a] + 1) {
              qs::failValue(qs::cat("contact_sums: the block's extent along axis ", a,
                                    " must be the own extent ", own[a],
                                    " or one more (the halo); got ", e));
            }
          }
          // Declared outside the visitor because their types do not depend on the label dtype:
          // whichever instantiation of the lambda runs fills the same two structures.
          gc::PairSums s;
          gc::GrainSums t;
          b.with([&](const auto& v, const LabelRange& range) {
            // The label type is taken from the view that b.with passes in, so the block reads the
            // array in its own dtype. The order of the initialisers carries the meaning: data, the
            // array's extents with the halo, its two strides, the own extents without the halo,
            // then the origin.
            const gc::BlockOf<typename std::decay_t<decltype(v)>::Label> block{
                v.data, v.nz, v.ny, v.nx, v.sz, v.sy, oz, oy, ox, z0, y0, x0};
            // The null argument sits where contactSumsMasked passes its MaskFound; without a mask
            // there is nothing to report there.
            gc::contactSums(block, geometry, s, t, stop, nullptr, range);
          });
          return sumsToArrays(std::move(s), std::move(t));
        });

// Entry for a volume held in one array. It needs no own extents or origin, as wholeOf derives them
// from the array, and takes the slab thickness and thread count instead.
const qs::Entry volumeContactSums =
    qs::declareNamed(
        "volume_contact_sums", grainkit::labelsArg("volume_contact_sums", "volume", "(nz, ny, nx)"),
        qs::value<bool>("geometry"), qs::value<std::size_t>("planes"), qs::value<int>("threads"))
        .calls([](const Labels& b, bool geometry, std::size_t planes, int threads,
                  qs::Interrupt& stop) {
          // planes is unsigned, so 0 is its one invalid value, while threads is signed and may be
          // 0, which asks for all threads. Both are checked before any work starts.
          if (planes == 0 || threads < 0) {
            qs::failValue(qs::cat("volume_contact_sums: planes must be > 0 and threads >= 0; got ",
                                  planes, " and ", threads));
          }
          gc::PairSums s;
          gc::GrainSums t;
          b.with([&](const auto& v, const LabelRange& range) {
            const auto block = wholeOf(v);
            gc::volumeContactSums(block, geometry, planes, threads, s, t, stop, nullptr, range);
          });
          return sumsToArrays(std::move(s), std::move(t));
        });

using grainkit::maskArg;
using grainkit::sampleMaskOf;

// The halo test of contactSums with the entry's name as a parameter. Taking a reference to an
// array of exactly three lets the caller pass a braced list such as {oz, oy, ox}, in axis order.
void checkOwn(const char* fn, const Labels& b, const std::size_t (&own)[3]) {
  for (int a = 0; a < 3; ++a) {
    const std::size_t e = b.extent(a);
    if (own[a] > e || e > own[a] + 1) {
      qs::failValue(qs::cat(fn, ": the block's extent along axis ", a, " must be the own extent ",
                            own[a], " or one more (the halo); got ", e));
    }
  }
}

// The block entry with a mask. The six flags mz0 to mx1 describe the halo of the mask on each side
// of each axis, which is separate from the halo of the labels: that one lies only at the upper
// ends and is found from the extents.
const qs::Entry contactSumsMasked =
    qs::declareNamed("contact_sums_masked",
                     grainkit::labelsArg("contact_sums_masked", "block", "(nz, ny, nx)"), maskArg,
                     qs::value<std::size_t>("oz"), qs::value<std::size_t>("oy"),
                     qs::value<std::size_t>("ox"), qs::value<u64>("z0"), qs::value<u64>("y0"),
                     qs::value<u64>("x0"), qs::value<bool>("geometry"), qs::value<int>("mz0"),
                     qs::value<int>("mz1"), qs::value<int>("my0"), qs::value<int>("my1"),
                     qs::value<int>("mx0"), qs::value<int>("mx1"))
        .calls([](const Labels& b, const auto& m, std::size_t oz, std::size_t oy, std::size_t ox,
                  u64 z0, u64 y0, u64 x0, bool geometry, int mz0, int mz1, int my0, int my1,
                  int mx0, int mx1, qs::Interrupt& stop) {
          const char* fn = "contact_sums_masked";
          // Done before the dispatch on dtype, so that a wrong extent is reported before the mask
          // is looked at.
          checkOwn(fn, b, {oz, oy, ox});
          gc::PairSums s;
          gc::GrainSums t;
          gc::MaskFound found;
          b.with([&](const auto& v, const LabelRange& range) {
            // Not const, unlike the block in contactSums: the mask is built from the block and is
            // then attached to it.
            gc::BlockOf<typename std::decay_t<decltype(v)>::Label> block{
                v.data, v.nz, v.ny, v.nx, v.sz, v.sy, oz, oy, ox, z0, y0, x0};
            // A local of the visitor, to which the block keeps a bare pointer. The sums must
            // therefore be computed inside this lambda, while the mask is alive.
            const grainkit::SampleMask mask =
                sampleMaskOf(fn, m, block, {mz0, mz1, my0, my1, mx0, mx1});
            block.mask = &mask;
            gc::contactSums(block, geometry, s, t, stop, &found, range);
          });
          // Taken in a statement of its own, before found.cut is moved into the result. Only cut
          // is moved, so found.outside can still be read in the same call, whatever order the
          // arguments are evaluated in.
          const auto c = py::ssize_t(found.cut.size());
          return std::make_tuple(sumsToArrays(std::move(s), std::move(t)),
                                 NewArray<u32>{std::move(found.cut), {c}}, found.outside);
        });

// Whole-volume entry with a mask and, on request, a relabelled copy made in the same pass. The
// mask is declared with rank 3 only; sampleMaskOf is given the block to set it against.
const qs::Entry volumeContactSumsMasked =
    qs::declareNamed("volume_contact_sums_masked",
                     grainkit::labelsArg("volume_contact_sums_masked", "volume", "(nz, ny, nx)"),
                     qs::inPlace<std::uint8_t>("mask", "the shape of volume", qs::rank(3)),
                     qs::value<bool>("geometry"), qs::value<std::size_t>("planes"),
                     qs::value<int>("threads"), qs::value<bool>("copy"))
        .calls([](const Labels& b, const auto& m, bool geometry, std::size_t planes, int threads,
                  bool copy, qs::Interrupt& stop) {
          const char* fn = "volume_contact_sums_masked";
          if (planes == 0 || threads < 0) {
            qs::failValue(qs::cat(fn, ": planes must be > 0 and threads >= 0; got ", planes,
                                  " and ", threads));
          }
          // The extents come from the type-erased argument, as the shape of the copy is needed
          // before the visitor runs.
          const std::size_t nz = b.extent(0), ny = b.extent(1), nx = b.extent(2);
          // Pages of the copy that the pass does not write cost nothing. The copy holds uint32
          // labels, whatever the volume's dtype (the labels in it are checked).
          const std::vector<py::ssize_t> none{0, 0, 0};
          // Without copy this is an array of shape (0, 0, 0), and its data pointer is never given
          // to the block.
          auto out = NewArray<u32>::uninitialised(
              copy ? std::vector<py::ssize_t>{py::ssize_t(nz), py::ssize_t(ny), py::ssize_t(nx)}
                   : none);
          gc::PairSums s;
          gc::GrainSums t;
          gc::MaskFound found;
          b.with([&](const auto& v, const LabelRange& range) {
            auto block = wholeOf(v);
            // Six zeros: the mask has no halo on any side, so it covers just the voxels of the
            // volume.
            const grainkit::SampleMask mask = sampleMaskOf(fn, m, block, {0, 0, 0, 0, 0, 0});
            block.mask = &mask;
            // The strides count elements, not bytes, and describe a contiguous array with x
            // fastest. For ny = 100 and nx = 200, one step in z is 20000 elements and one step in
            // y is 200. They do not depend on the strides of the input volume.
            if (copy) {
              block.out = out.data();
              block.osz = std::ptrdiff_t(ny * nx);
              block.osy = std::ptrdiff_t(nx);
            }
            gc::volumeContactSums(block, geometry, planes, threads, s, t, stop, &found, range);
          });
          const auto c = py::ssize_t(found.cut.size());
          // When the pass reports that it wrote no copy, out is dropped and an empty array is
          // returned instead, so its uninitialised memory does not reach Python.
          return std::make_tuple(sumsToArrays(std::move(s), std::move(t)),
                                 NewArray<u32>{std::move(found.cut), {c}}, found.outside,
                                 found.wrote ? std::move(out) : NewArray<u32>::uninitialised(none));
        });

// These four declarations are shared by mergePairSums and finishPairs, so both take pair tables in
// the same layout.
const auto pairs = qs::read<u32>("pairs", "(m, 2)", qs::columns(2));
// The declaration ties only the rows to those of pairs; the number of columns is checked in
// geometryOf.
const auto counts = qs::read<u64>("counts", "(m, 5)", qs::sameRowsAs("m", "pairs"));
// Only the columns are fixed here, as a table without geometry has no rows in mid. The choice
// between no rows and one per pair is also checked in geometryOf.
const auto mid = qs::read<u64>("mid", "(m, 3) or (0, 3)", qs::columns(3));
// Having the shape of mid, vec needs no check of its own: what geometryOf establishes for mid
// holds for vec too.
const auto vec = qs::read<i64>("vec", "the shape of mid", qs::sameShapeAs("mid"));

// Rows of mid and vec: those of pairs (with geometry) or none.
template <class C, class M>
bool geometryOf(const char* fn, const C& counts, const M& mid, std::size_t rows) {
  // Needed before any pointer arithmetic on counts, which steps by gc::kCounts values per row.
  if (counts.extent(1) != gc::kCounts) {
    qs::failValue(
        qs::cat(fn, ": counts must have ", gc::kCounts, " columns; got ", counts.extent(1)));
  }
  // A partly filled mid is refused: for 10 pairs, 10 rows or 0 rows pass and 4 rows fail.
  if (mid.extent(0) != rows && mid.extent(0) != 0) {
    qs::failValue(qs::cat(fn, ": mid and vec must have as many rows as pairs (", rows,
                          ") or none; got ", mid.extent(0)));
  }
  // With no pairs at all, mid has 0 rows and the second test alone would hold. The first makes an
  // empty table count as having no geometry, which finishPairs has to allow for.
  return rows > 0 && mid.extent(0) == rows;
}

// Merges tables that the caller has stacked into one set of arrays, with bounds marking where each
// begins and ends. The Interrupt is left unnamed because the merge is not handed it.
const qs::Entry mergePairSums =
    qs::declareNamed("merge_pair_sums", pairs, counts, mid, vec,
                     qs::read<i64>("bounds", "(k + 1,)", qs::rank(1)))
        .calls([](const auto& p, const auto& n, const auto& m, const auto& v, const auto& bounds,
                  qs::Interrupt&) {
          const char* fn = "merge_pair_sums";
          const std::size_t rows = p.extent(0);
          const bool geometry = geometryOf(fn, n, m, rows);
          const std::size_t k = bounds.extent(0);
          // The test for k == 0 comes first so that an empty bounds array is never read.
          if (k == 0 || bounds.data[0] != 0) {
            qs::failValue("merge_pair_sums: bounds must start at 0");
          }
          std::vector<gc::PairTable> tables;
          // k bounds make k - 1 tables. With 7 rows, bounds 0, 3, 3, 7 give tables of 3, 0 and 4
          // rows; the single bound 0 gives none.
          for (std::size_t t = 0; t + 1 < k; ++t) {
            const i64 a = bounds.data[t], e = bounds.data[t + 1];
            // The first bound is 0 and each next one is at least its predecessor, so e is not
            // negative when it is cast to u64. Equal bounds are allowed and make an empty table.
            if (a > e || u64(e) > rows) {
              qs::failValue(qs::cat(fn, ": bounds must increase from 0 to at most ", rows, "; got ",
                                    a, " then ", e));
            }
            const std::size_t r = std::size_t(a);
            // Each table is a set of pointers into the input arrays, offset by whole rows: a table
            // starting at row 3 begins at element 6 of pairs and element 9 of mid. The inputs must
            // outlive the merge. Without geometry mid and vec have no rows to point at, so null is
            // passed.
            tables.push_back({p.data + 2 * r, n.data + gc::kCounts * r,
                              geometry ? m.data + 3 * r : nullptr,
                              geometry ? v.data + 3 * r : nullptr, std::size_t(e - a)});
          }
          gc::PairSums s;
          gc::mergePairTables(fn, tables, geometry, s);
          return std::make_tuple(rowsOf(std::move(s.pairs), 2),
                                 rowsOf(std::move(s.counts), gc::kCounts),
                                 rowsOf(std::move(s.mid), 3), rowsOf(std::move(s.vec), 3));
        });

// Last step after the merge: turns the integer sums into the geometry of each pair. It needs the
// per-label sums as well, matched by row through label, voxels and first.
const qs::Entry finishPairs =
    qs::declareNamed("finish_pairs", pairs, counts, mid, vec,
                     qs::read<u32>("label", "(n,)", qs::rank(1)),
                     qs::read<u64>("voxels", "(n,)", qs::sameShapeAs("label")),
                     qs::read<u64>("first", "(n, 3)", qs::sameRowsAs("n", "label")),
                     qs::value<int>("connectivity"), qs::value<double>("dz"),
                     qs::value<double>("dy"), qs::value<double>("dx"))
        .calls([](const auto& p, const auto& n, const auto& m, const auto& v, const auto& label,
                  const auto& voxels, const auto& first, int connectivity, double dz, double dy,
                  double dx, qs::Interrupt&) {
          const char* fn = "finish_pairs";
          const std::size_t rows = p.extent(0);
          // geometryOf also returns false when there are no pairs, so the row count is tested too:
          // an empty table is valid input, while pairs without mid and vec are refused.
          if (!geometryOf(fn, n, m, rows) && rows > 0) {
            qs::failValue("finish_pairs: mid and vec must have a row per pair");
          }
          // first is declared only to have as many rows as label, and it is passed on as a bare
          // pointer, so its width has to be checked here.
          if (first.extent(1) != 3) {
            qs::failValue(qs::cat(fn, ": first must have 3 columns; got ", first.extent(1)));
          }
          if (connectivity != 6 && connectivity != 18 && connectivity != 26) {
            qs::failValue(qs::cat(fn, ": connectivity must be 6, 18 or 26; got ", connectivity));
          }
          const double spacing[3] = {dz, dy, dx};
          for (double d : spacing) {
            // Written as a negated condition so that NaN fails as well, since every comparison
            // with it is false. The upper limit rejects infinity.
            if (!(d > 0 && d <= std::numeric_limits<double>::max())) {
              qs::failValue(qs::cat(fn, ": dz, dy and dx must be finite and > 0; got ", dz, ", ",
                                    dy, ", ", dx));
            }
          }
          gc::Finished f;
          // The arrays go in as bare pointers with two lengths: rows for the four pair arrays and
          // the extent of label for the three per-label ones. The checks above are what make those
          // lengths hold for each array.
          gc::finishPairs(fn, p.data, n.data, m.data, v.data, rows, label.data, voxels.data,
                          first.data, label.extent(0), connectivity, spacing, f);
          // Counted from the result, not from rows, as the chosen connectivity decides which pairs
          // are kept. Read before f.area is moved below.
          const auto c = py::ssize_t(f.area.size());
          return std::make_tuple(
              rowsOf(std::move(f.pairs), 2), NewArray<double>{std::move(f.area), {c}},
              rowsOf(std::move(f.centre), 3), rowsOf(std::move(f.normal), 3),
              rowsOf(std::move(f.branch), 3), NewArray<double>{std::move(f.length), {c}});
        });

}  // namespace

// Binds the six entries above to the module; their Python names are those given to declareNamed.
PYBIND11_MODULE(_contactsums, m) {
  m.doc() = "Per-block contact sums for grainkit.contacts (exact integer sums per label pair).";
  qs::define(m, contactSums,
             "Contact sums of the cubes whose lowest corner is one of the block's own voxels "
             "[0:oz, 0:oy, 0:ox] (the block may hold one more plane, row and voxel: the halo), the "
             "block's voxel (0, 0, 0) being (z0, y0, x0) of the volume, and the per-label sums of "
             "the own voxels. Returns ((pairs (m, 2) uint32, counts (m, 5) uint64 of face (normal "
             "to z, y, x), edge "
             "and corner voxel pairs, mid (m, 3) uint64 sums of p + q, vec (m, 3) int64 sums of "
             "q - p from the lower label's voxel), sorted by pair, mid and vec without rows when "
             "geometry is False; (labels, count, first, second, box) as _chunksums.chunk_sums "
             "gives them).");
  qs::define(m, volumeContactSums,
             "contact_sums of a whole volume (no halo) in z-slabs of `planes` planes on "
             "`threads` threads (0: all), merged by pair and by label: the same integers as one "
             "block.");
  qs::define(m, contactSumsMasked,
             "contact_sums of the voxels inside the mask (uint8, nonzero inside; the block's "
             "shape with a halo of mz0, mz1, my0, my1, mx0, mx1 voxels (0 or 1) beyond its faces; "
             "no halo: a face of the volume, beyond which counts as inside): voxels outside read "
             "as background. Returns (the sums as contact_sums gives them, the sorted labels of "
             "the own voxels outside or with a face neighbour outside, whether an own voxel "
             "outside holds a label).");
  qs::define(m, volumeContactSumsMasked,
             "contact_sums_masked of a whole volume and its mask (of the volume's shape) in "
             "z-slabs of `planes` planes on `threads` threads (0: all), merged: the same as one "
             "block; then, with copy and a label outside, the volume with 0 outside the mask "
             "(else an array of shape (0, 0, 0)).");
  qs::define(m, mergePairSums,
             "The pair tables rows bounds[t]:bounds[t + 1] (each sorted by pair) merged by pair, "
             "sums added: (pairs, counts, mid, vec), sorted by pair; mid and vec without rows "
             "when given without rows.");
  qs::define(
      m, finishPairs,
      "The pairs of one connectivity (6: sharing a face, 18: a face or an edge, 26: all) "
      "and their geometry from merged sums and the grains' sorted labels, voxel counts and "
      "first moments: (pairs (c, 2), area (c,), centre (c, 3), normal (c, 3), branch (c, 3), "
      "branch_length (c,)), lengths in units of the spacing (dz, dy, dx).");
  // Evaluated once, when the module is imported, so Python can see which SIMD level was reported
  // at that time.
  m.attr("_simd_level") = qs::simd::name(qs::simd::level());
}
