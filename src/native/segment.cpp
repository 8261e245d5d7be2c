// grainkit._segcore: the native steps of grainkit.segment. The cores (segment_core.hpp) are plain
// C++ on raw pointers; this file only declares their arguments for the binding layer, which
// checks them, releases the interpreter lock and relays Ctrl-C.
#include "binding.hpp"
#include "segment_core.hpp"

#include <cmath>
#include <cstdint>

namespace {

// The result goes into the caller's dist2. The core still reads solid while it fills dist2 in its
// first pass, so the two arrays must not share memory.
const qs::Entry distanceSquared =
    qs::declare("distance_squared", qs::read<std::uint8_t>("solid", "(nz, ny, nx)", qs::rank(3)),
                qs::written<float>("dist2", "(nz, ny, nx)", qs::sameShapeAs("solid"), qs::apart),
                qs::value<double>("dz"), qs::value<double>("dy"), qs::value<double>("dx"))
        .calls([](const auto& solid, const auto& dist2, double dz, double dy, double dx,
                  qs::Interrupt& stop) {
          for (double s : {dz, dy, dx}) {
            // The negated comparison catches NaN as well as zero and negatives. The squared sides
            // become divisors where the core intersects parabolas, so a zero side would divide by
            // zero.
            if (!(s > 0) || !std::isfinite(s)) {
              qs::failValue(
                  qs::cat("distance_squared: dz, dy, dx must be finite and > 0; got ", s));
            }
          }
          // Shape and voxel sides go in the same axis order. With dz = 2, a pore voxel two planes
          // away gives 2 * 2 voxels squared times 2 * 2, that is 16.
          segcore::distanceSquared(solid.data, dist2.data, solid.shape[0], solid.shape[1],
                                   solid.shape[2], dz, dy, dx, stop);
        });

// For volumes below 2^32 - 1 voxels the core also keeps its pointers in labels, while it goes on
// reading dist2 for saddles and peaks; hence two separate arrays.
const qs::Entry separate =
    qs::declare(
        "separate", qs::read<float>("dist2", "(nz, ny, nx)", qs::rank(3)),
        qs::written<std::uint32_t>("labels", "(nz, ny, nx)", qs::sameShapeAs("dist2"), qs::apart),
        qs::value<double>("h"), qs::value<std::int64_t>("min_volume"))
        .calls([](const auto& dist2, const auto& labels, double h, std::int64_t minVolume,
                  qs::Interrupt& stop) -> std::int64_t {
          // h is a distance although the map holds squares: a peak of 25 and a saddle of 16 differ
          // by 5 - 4 = 1, so h = 1.5 joins them. At h = 0 nothing is joined, as no saddle stands
          // above its peaks.
          if (!(h >= 0) || !std::isfinite(h)) {
            qs::failValue(qs::cat("separate: h must be finite and >= 0; got ", h));
          }
          // A min_volume of 1 or less, negative included, drops no grain. After -1, labels may
          // hold pointers or basin numbers instead of grains.
          return segcore::separate(dist2.data, labels.data, dist2.shape[0], dist2.shape[1],
                                   dist2.shape[2], h, minVolume, stop);
        });

// The returned entry outlives this call, so the lambda copies the name pointer; pass a string that
// lives as long as the module, such as a literal.
template <class T>
qs::Entry gaussianEntry(const char* name) {
  return qs::declare(name, qs::read<T>("image", "(nz, ny, nx)", qs::rank(3)),
                     qs::written<float>("out", "(nz, ny, nx)", qs::sameShapeAs("image"), qs::apart),
                     qs::value<double>("sigma"), qs::value<std::int64_t>("radius"))
      .calls([name](const auto& image, const auto& out, double sigma, std::int64_t radius,
                    qs::Interrupt& stop) {
        // With sigma 0 the middle weight would be 0 / 0, and NaN would spread to the whole output.
        if (!(sigma > 0) || !std::isfinite(sigma)) {
          qs::failValue(qs::cat(name, ": sigma must be finite and > 0; got ", sigma));
        }
        // Must precede the allocation below: a negative radius would turn into a huge vector size.
        if (radius < 0 || radius > 64) {
          qs::failValue(qs::cat(name, ": radius must be in [0, 64]; got ", radius));
        }
        // The weights as scipy.ndimage computes them: in double, normalised, then used as float.
        std::vector<double> w(2 * radius + 1);
        double sum = 0;
        // Offset k is stored at k + radius. For sigma 1 and radius 1 the terms are 0.607, 1, 0.607
        // with sum 2.213, giving weights 0.274, 0.452, 0.274.
        for (std::int64_t k = -radius; k <= radius; ++k) {
          w[k + radius] = std::exp(-0.5 * double(k * k) / (sigma * sigma));
          sum += w[k + radius];
        }
        std::vector<float> weights(w.size());
        for (std::size_t k = 0; k < w.size(); ++k) weights[k] = float(w[k] / sum);
        // The core takes the radius back from the number of weights, halved and rounded down, so
        // that number must stay odd.
        segcore::gaussian(image.data, out.data, image.shape[0], image.shape[1], image.shape[2],
                          weights, stop);
      });
}

const qs::Entry gaussianU8 = gaussianEntry<std::uint8_t>("gaussian_u8");
const qs::Entry gaussianU16 = gaussianEntry<std::uint16_t>("gaussian_u16");
const qs::Entry gaussianF32 = gaussianEntry<float>("gaussian_f32");

// The core adds to counts without clearing it: zero it before the first call, and several calls
// can then accumulate in one histogram.
const qs::Entry histogram =
    qs::declare("histogram", qs::read<float>("values", "(n, ...)"),
                qs::written<std::int64_t>("counts", "(bins,)", qs::rank(1)),
                qs::value<double>("lo"), qs::value<double>("hi"))
        .calls([](const auto& values, const auto& counts, double lo, double hi, qs::Interrupt&) {
          // The core divides by hi - lo.
          if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi)) {
            qs::failValue(qs::cat("histogram: need finite lo < hi; got ", lo, ", ", hi));
          }
          // With no bins, the index of the last bin would be -1.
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
  qs::define(m, separate,
             "separate(dist2, labels, h, min_volume) -> number of grains, or -1 when "
             "interrupted. Labels the voxels dist2 > 0: basins of steepest ascent joined at "
             "their saddles unless a peak stands h above it; grains below min_volume voxels "
             "dropped; numbered in C order of their first voxel.");
}
