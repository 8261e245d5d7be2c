// grainkit._segcore: the native steps of grainkit.segment. The cores (segment_core.hpp) are plain
// C++ on raw pointers; this file only declares their arguments for the binding layer, which
// checks them, releases the interpreter lock and relays Ctrl-C.
#include "binding.hpp"
#include "segment_core.hpp"

#include <cmath>
#include <cstdint>

namespace {
namespace py = pybind11;

// `dist2` has the shape of `solid` and may not share its memory. The sides are the only thing left
// to check by hand before the core runs.
const qs::Entry distanceSquared =
    qs::declare("distance_squared", qs::read<std::uint8_t>("solid", "(nz, ny, nx)", qs::rank(3)),
                qs::written<float>("dist2", "(nz, ny, nx)", qs::sameShapeAs("solid"), qs::apart),
                qs::value<double>("dz"), qs::value<double>("dy"), qs::value<double>("dx"))
        .calls([](const auto& solid, const auto& dist2, double dz, double dy, double dx,
                  qs::Interrupt& stop) {
          for (double s : {dz, dy, dx}) {
            // !(s > 0) also catches NaN, which s <= 0 would let through; isfinite then removes
            // infinity.
            if (!(s > 0) || !std::isfinite(s)) {
              qs::failValue(
                  qs::cat("distance_squared: dz, dy, dx must be finite and > 0; got ", s));
            }
          }
          // Only pointers and extents are passed, no strides, so the core depends on both arrays
          // being packed in C order.
          segcore::distanceSquared(solid.data, dist2.data, solid.shape[0], solid.shape[1],
                                   solid.shape[2], dz, dy, dx, stop);
        });

// Builds the entry for one element type D of the squared distances. The pointer `name` is
// captured, not its text, so it must outlive the entry; the string literals passed below do.
template <class D>
qs::Entry separateEntry(const char* name) {
  return qs::declare(name, qs::read<D>("dist2", "(nz, ny, nx)", qs::rank(3)),
                     qs::written<std::uint32_t>("labels", "(nz, ny, nx)", qs::sameShapeAs("dist2"),
                                                qs::apart),
                     qs::value<double>("h"), qs::value<std::int64_t>("min_volume"))
      .calls([name](const auto& dist2, const auto& labels, double h, std::int64_t minVolume,
                    qs::Interrupt& stop) -> std::int64_t {
        // h = 0 is allowed; a negative, NaN or infinite h is refused before any label is written.
        if (!(h >= 0) || !std::isfinite(h)) {
          qs::failValue(qs::cat(name, ": h must be finite and >= 0; got ", h));
        }
        // No voxel sides are passed here, which is the one difference from separate_spaced in the
        // call of the core. The result goes back to Python as it is, including the -1 of an
        // interrupted run.
        return segcore::separate<D>(dist2.data, labels.data, dist2.shape[0], dist2.shape[1],
                                    dist2.shape[2], h, minVolume, stop);
      });
}

const qs::Entry separate = separateEntry<float>("separate");

// Declared on its own because it takes three more arguments than separateEntry provides for. It
// exists for float distances only.
const qs::Entry separateSpaced =
    qs::declare(
        "separate_spaced", qs::read<float>("dist2", "(nz, ny, nx)", qs::rank(3)),
        qs::written<std::uint32_t>("labels", "(nz, ny, nx)", qs::sameShapeAs("dist2"), qs::apart),
        qs::value<double>("h"), qs::value<std::int64_t>("min_volume"), qs::value<double>("dz"),
        qs::value<double>("dy"), qs::value<double>("dx"))
        .calls([](const auto& dist2, const auto& labels, double h, std::int64_t minVolume,
                  double dz, double dy, double dx, qs::Interrupt& stop) -> std::int64_t {
          if (!(h >= 0) || !std::isfinite(h)) {
            qs::failValue(qs::cat("separate_spaced: h must be finite and >= 0; got ", h));
          }
          // The order is z, y, x, like the extents. The core receives a pointer to this local
          // array, which is valid only until the call returns.
          const double side[3] = {dz, dy, dx};
          for (double v : side) {
            if (!(v > 0) || !std::isfinite(v)) {
              qs::failValue(qs::cat("separate_spaced: dz, dy, dx must be finite and > 0; got ", v));
            }
          }
          return segcore::separate<float>(dist2.data, labels.data, dist2.shape[0], dist2.shape[1],
                                          dist2.shape[2], h, minVolume, stop, side);
        });
// A uint16 holds squared distances up to 65535, that is distances just below 256 voxels. A volume
// with deeper grains needs the float entry.
const qs::Entry separateU16 = separateEntry<std::uint16_t>("separate_u16");

using qs::NewArray;
using segcore::u32;
using segcore::u64;

// Edges as arrays: pairs (k, 2), saddle squared distances (k,), saddle voxels (k,).
auto edgeArrays(const std::vector<segcore::detail::Edge>& edges) {
  const auto k = py::ssize_t(edges.size());
  // The ends of an edge lie side by side, giving rows of two in C order: edge 1 with ends 4 and 9
  // fills pairs[2] and pairs[3].
  std::vector<u64> pairs(2 * edges.size()), at(edges.size());
  std::vector<float> d2(edges.size());
  for (std::size_t i = 0; i < edges.size(); ++i) {
    pairs[2 * i] = edges[i].a;
    pairs[2 * i + 1] = edges[i].b;
    d2[i] = edges[i].s.d2;
    at[i] = edges[i].s.at;
  }
  // The vectors are moved into the arrays, so they must not be used after this. An empty edge list
  // gives arrays of shape (0, 2), (0,) and (0,), so callers need no special case.
  return std::make_tuple(NewArray<u64>{std::move(pairs), {k, 2}},
                         NewArray<float>{std::move(d2), {k}}, NewArray<u64>{std::move(at), {k}});
}

// Takes one block of a larger volume: the flat `box` and `sides` are copied into a Box and
// checked, the core finds the basins, and its vectors become a tuple of eight items, the last two
// being triples of edge arrays.
const qs::Entry blockBasins =
    qs::declare("block_basins", qs::read<float>("dist2", "(nz, ny, nx)", qs::rank(3)),
                qs::read<std::int64_t>("box", "(4, 3)", qs::rank(2)),
                qs::read<double>("sides", "(3,)", qs::rank(1)))
        .calls([](const auto& dist2, const auto& box, const auto& sides, qs::Interrupt& stop) {
          // These two size checks must come before the loop below, which reads sides.data[0..2]
          // and box.data[0..11] without looking at the shapes again.
          if (sides.size != 3) qs::failValue("block_basins: sides must hold dz, dy, dx");
          if (box.shape[0] != 4 || box.shape[1] != 3) {
            qs::failValue("block_basins: box must be (4, 3): lo, hi, origin, whole");
          }
          segcore::detail::Box b{};
          // Row r of `box` begins at element 3 * r, so lo, hi, origin and whole start at 0, 3, 6
          // and 9. The upper bound of the core along y, for example, is box.data[4].
          for (int a = 0; a < 3; ++a) {
            b.n[a] = dist2.shape[a];
            b.lo[a] = box.data[a];
            b.hi[a] = box.data[3 + a];
            b.origin[a] = box.data[6 + a];
            b.whole[a] = box.data[9 + a];
            b.side[a] = sides.data[a];
            // lo == hi passes and means an empty core. With n = 10 and origin = 5, a whole of 15
            // is accepted and 14 is refused. The core's extents hi - lo computed further down rely
            // on this check to be non-negative.
            if (!(0 <= b.lo[a] && b.lo[a] <= b.hi[a] && b.hi[a] <= b.n[a]) || b.origin[a] < 0 ||
                b.origin[a] + b.n[a] > b.whole[a]) {
              qs::failValue("block_basins: the core must lie in the block, the block in the whole");
            }
          }
          segcore::BlockBasins r;
          // 32-bit indices are used while the block's size is below 4294967295, and 64-bit ones
          // from that value on. The comparison is strict, so the largest u32 value is never needed
          // as a size. Both branches fill the same result type.
          const bool done = u64(b.size()) < u64(std::numeric_limits<u32>::max())
                                ? segcore::blockBasins<u32>(dist2.data, b, r, stop)
                                : segcore::blockBasins<u64>(dist2.data, b, r, stop);
          (void)done;  // when stopped, the layer raises KeyboardInterrupt on return
          // Taken before the vectors are moved out below. It is the length of every per-basin
          // array, so end, exits, peak, count and first must have one element for each basin.
          const auto nb = py::ssize_t(r.end.size());
          std::vector<py::ssize_t> core{py::ssize_t(b.hi[0] - b.lo[0]),
                                        py::ssize_t(b.hi[1] - b.lo[1]),
                                        py::ssize_t(b.hi[2] - b.lo[2])};
          // A stopped run may leave the labels without their full length. Filling them to the
          // core's size keeps data and shape in agreement until the layer raises; the zeros are no
          // result.
          if (!done) r.labels.assign(std::size_t(core[0] * core[1] * core[2]), 0);
          // The labels cover the core only, not the whole block in dist2, so their shape is hi -
          // lo along each axis.
          return std::make_tuple(
              NewArray<u32>{std::move(r.labels), core}, NewArray<u64>{std::move(r.end), {nb}},
              NewArray<std::uint8_t>{std::move(r.exits), {nb}},
              NewArray<float>{std::move(r.peak), {nb}}, NewArray<u64>{std::move(r.count), {nb}},
              NewArray<u64>{std::move(r.first), {nb}}, edgeArrays(r.inner), edgeArrays(r.outer));
        });

// Works on plain lists of basins and passes, without any voxels. The rows are checked and brought
// to one form, sorted, and merged into one root for each basin. The interrupt argument is unnamed:
// this step does not look for Ctrl-C itself.
const qs::Entry mergeBasins =
    qs::declare("merge_basins", qs::read<float>("peak", "(nb,)", qs::rank(1)),
                qs::read<u64>("at", "(nb,)", qs::sameShapeAs("peak")),
                qs::read<u64>("pairs", "(k, 2)", qs::columns(2)),
                qs::read<float>("d2", "(k,)", qs::rank(1)),
                qs::read<u64>("sat", "(k,)", qs::rank(1)), qs::value<double>("h"))
        .calls([](const auto& peak, const auto& at, const auto& pairs, const auto& d2,
                  const auto& sat, double h, qs::Interrupt&) {
          const auto nb = std::int64_t(peak.size);
          const std::size_t k = std::size_t(pairs.shape[0]);
          // pairs, d2 and sat are declared separately, so their equal length has to be checked
          // here; the loop below indexes all three by the same i.
          if (std::size_t(d2.size) != k || std::size_t(sat.size) != k) {
            qs::failValue("merge_basins: pairs, d2 and sat must have as many rows");
          }
          if (!(h >= 0) || !std::isfinite(h)) {
            qs::failValue(qs::cat("merge_basins: h must be finite and >= 0; got ", h));
          }
          std::vector<segcore::detail::Edge> edges;
          edges.reserve(k);
          for (std::size_t i = 0; i < k; ++i) {
            u64 a = pairs.data[2 * i], b = pairs.data[2 * i + 1];
            // Basin numbers run from 0 to nb - 1 and index peak, at and root in the merge, which
            // gets bare pointers. The test comes before self pairs are skipped, so a self pair out
            // of range is reported too.
            if (a >= u64(nb) || b >= u64(nb)) qs::failValue("merge_basins: a pair past the basins");
            // A pass from a basin to itself has nothing to join.
            if (a == b) continue;
            // The smaller number goes first, so that rows (7, 3) and (3, 7) both become the pair
            // 3, 7. This has to be done before the sort, so that the edges are compared in that
            // form.
            if (a > b) std::swap(a, b);
            edges.push_back({a, b, {d2.data[i], sat.data[i]}});
          }
          segcore::detail::sortByKey(edges);
          std::vector<u32> root(std::size_t(nb), 0);
          // peak and at both have nb elements (at is declared with the shape of peak), and root
          // was sized to match. With no edges the call is still made, so root is always the
          // merge's own output.
          segcore::detail::merge(peak.data, at.data, nb, edges, h, root.data());
          return NewArray<u32>{std::move(root), {py::ssize_t(nb)}};
        });

// Builds the entry for one pixel type T. The kernel is computed here and the core receives only
// the finished weights, whose count 2 * radius + 1 carries the radius.
template <class T>
qs::Entry gaussianEntry(const char* name) {
  return qs::declare(name, qs::read<T>("image", "(nz, ny, nx)", qs::rank(3)),
                     qs::written<float>("out", "(nz, ny, nx)", qs::sameShapeAs("image"), qs::apart),
                     qs::value<double>("sigma"), qs::value<std::int64_t>("radius"))
      .calls([name](const auto& image, const auto& out, double sigma, std::int64_t radius,
                    qs::Interrupt& stop) {
        if (!(sigma > 0) || !std::isfinite(sigma)) {
          qs::failValue(qs::cat(name, ": sigma must be finite and > 0; got ", sigma));
        }
        // The bound keeps the kernel to at most 129 weights. Radius 0 is allowed and gives the
        // single weight 1.
        if (radius < 0 || radius > 64) {
          qs::failValue(qs::cat(name, ": radius must be in [0, 64]; got ", radius));
        }
        // The weights as scipy.ndimage computes them: in double, normalised, then used as float.
        std::vector<double> w(2 * radius + 1);
        double sum = 0;
        for (std::int64_t k = -radius; k <= radius; ++k) {
          // k runs from -radius, so the index is shifted by radius and the centre lies at
          // w[radius]. With sigma = 1 and radius = 1 the values are 0.6065, 1 and 0.6065, their
          // sum is 2.2131, and the weights become 0.2741, 0.4519 and 0.2741.
          w[k + radius] = std::exp(-0.5 * double(k * k) / (sigma * sigma));
          sum += w[k + radius];
        }
        std::vector<float> weights(w.size());
        // The sum is at least 1 because of the centre weight, so the division holds even where a
        // small sigma makes the other weights underflow to 0.
        for (std::size_t k = 0; k < w.size(); ++k) weights[k] = float(w[k] / sum);
        segcore::gaussian(image.data, out.data, image.shape[0], image.shape[1], image.shape[2],
                          weights, stop);
      });
}

// The string is both the name given to the entry and the prefix of its error messages. The output
// is float32 for each of the three pixel types.
const qs::Entry gaussianU8 = gaussianEntry<std::uint8_t>("gaussian_u8");
const qs::Entry gaussianU16 = gaussianEntry<std::uint16_t>("gaussian_u16");
const qs::Entry gaussianF32 = gaussianEntry<float>("gaussian_f32");

// The values may have any shape and are handled as one flat run. The counts are added to, not
// reset, so a volume can be counted in pieces; the caller has to zero them before the first piece.
const qs::Entry histogram =
    qs::declare("histogram", qs::read<float>("values", "(n, ...)"),
                qs::written<std::int64_t>("counts", "(bins,)", qs::rank(1)),
                qs::value<double>("lo"), qs::value<double>("hi"))
        .calls([](const auto& values, const auto& counts, double lo, double hi, qs::Interrupt&) {
          // An empty range would have bins of no width; !(hi > lo) refuses it, and NaN as well.
          // With lo = 0, hi = 10 and five bins, each bin is 2 wide.
          if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) {
            qs::failValue(qs::cat("histogram: need finite lo < hi; got ", lo, ", ", hi));
          }
          // Values outside the range go to the end bins, so at least one bin must exist.
          if (counts.size == 0) qs::failValue("histogram: counts must hold at least one bin");
          segcore::histogram(values.data, std::int64_t(values.size), lo, hi,
                             std::int64_t(counts.size), counts.data);
        });

}  // namespace

PYBIND11_MODULE(_segcore, m) {
  m.doc() = "Native steps of grainkit.segment: distance map, and grains split at its saddles.";
  qs::define(m, distanceSquared,
             "distance_squared(solid, dist2, dz, dy, dx): squared Euclidean distance of each voxel "
             "solid != 0 to the nearest voxel solid == 0, in units of the voxel sides; 0 "
             "on pore; the float32 maximum when there is no pore at all.");
  qs::define(m, gaussianU8, "gaussian_u8(image, out, sigma, radius): Gaussian filter to float32.");
  qs::define(m, gaussianU16, "gaussian_u16(image, out, sigma, radius): as gaussian_u8.");
  qs::define(m, gaussianF32, "gaussian_f32(image, out, sigma, radius): as gaussian_u8.");
  qs::define(m, histogram,
             "histogram(values, counts, lo, hi): adds to counts (int64, one per bin) the values "
             "in equal bins over [lo, hi]; values outside go to the end bins.");
  qs::define(m, separateSpaced,
             "separate_spaced(dist2, labels, h, min_volume, dz, dy, dx): separate, the climb's "
             "steps measured with voxel sides dz, dy, dx (in units of the smallest).");
  qs::define(m, separateU16,
             "separate_u16(dist2, labels, h, min_volume): separate on integer squared "
             "distances (cubic voxels) held as uint16.");
  qs::define(
      m, blockBasins,
      "block_basins(dist2, box, sides) -> (labels, end, exits, peak, count, first, inner, outer). "
      "box: int64 (4, 3) rows lo, hi (the core within dist2), origin (of dist2 in the "
      "whole volume), whole (its extents). Basins of the core: labels (basin + 1, 0 on "
      "pore); per basin the flat index of its end, 1 if that lies outside the core, the "
      "squared distance there, its core voxels, its first core voxel; passes inner "
      "(between basins) and outer (a basin to a voxel outside the core), each (pairs, "
      "d2, at).");
  // block_basins numbers its basins from 0 in each call. To merge basins of several blocks, the
  // caller has to shift those numbers so that they index one common peak array.
  qs::define(m, mergeBasins,
             "merge_basins(peak, at, pairs, d2, sat, h) -> root (uint32, per basin): basins "
             "joined at their passes from the highest down unless the lower peak stands h "
             "above the pass.");
  // Here `separate` is the float entry defined above, not the function template segcore::separate
  // that it calls.
  qs::define(m, separate,
             "separate(dist2, labels, h, min_volume) -> number of grains, or -1 when "
             "interrupted. Labels the voxels dist2 > 0: basins of steepest ascent joined at "
             "their saddles unless a peak stands h above it; grains below min_volume voxels "
             "dropped; numbered in C order of their first voxel.");
}
