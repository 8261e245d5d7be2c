// grainkit._distance: the exact distance map and nearest-label transform of grainkit
// (distance_core.hpp). This file only declares the arguments for the binding layer, which checks
// them, releases the interpreter lock and relays Ctrl-C. Labels are read in place (rows
// contiguous, planes and rows of any stride), in the unsigned type of their width: a signed
// volume is passed as its unsigned view, whose zeros are the same voxels.
#include "binding.hpp"
#include "distance_core.hpp"
#include "simd.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace {

template <class L>
gkdist::Labels<L> labelsOf(const qs::Strided<const L>& v) {
  return {v.data,
          std::int64_t(v.extent(0)),
          std::int64_t(v.extent(1)),
          std::int64_t(v.extent(2)),
          v.strides[0],
          v.strides[1]};
}

// More threads than this are refused: each gets scratch of a few lines, and a team that size
// is beyond any machine the transform runs on (the result never depends on the count).
constexpr int kMaxThreads = 1024;

void checkThreads(const char* fn, int threads) {
  if (threads < 0 || threads > kMaxThreads) {
    qs::failValue(qs::cat(fn, ": threads must be in 0..", kMaxThreads,
                          " (0: OpenMP's default); got ", threads));
  }
}

template <class L>
qs::Entry distanceEntry(const char* name) {
  return qs::declareNamed(
             name, qs::inPlace<L>("labels", "(nz, ny, nx)", qs::rank(3)),
             qs::written<float>("out", "(nz, ny, nx)", qs::sameShapeAs("labels"), qs::apart),
             qs::value<double>("dz"), qs::value<double>("dy"), qs::value<double>("dx"),
             qs::value<int>("threads"))
      .calls([name](const auto& labels, const auto& out, double dz, double dy, double dx,
                    int threads, qs::Interrupt& stop) {
        checkThreads(name, threads);
        gkdist::distanceMap(name, labelsOf(labels), out.data, gkdist::Sides{dz, dy, dx}, threads,
                            stop);
      });
}

const qs::Entry distanceUint8 = distanceEntry<std::uint8_t>("distance_map_uint8");
const qs::Entry distanceUint16 = distanceEntry<std::uint16_t>("distance_map_uint16");
const qs::Entry distanceUint32 = distanceEntry<std::uint32_t>("distance_map_uint32");
const qs::Entry distanceUint64 = distanceEntry<std::uint64_t>("distance_map_uint64");

const qs::Entry nearestLabel =
    qs::declareNamed(
        "nearest_label", qs::inPlace<std::uint32_t>("labels", "(nz, ny, nx)", qs::rank(3)),
        qs::written<std::uint32_t>("cells", "(nz, ny, nx)", qs::sameShapeAs("labels"), qs::apart),
        qs::value<double>("reach"), qs::value<int>("threads"))
        .calls([](const auto& labels, const auto& cells, double reach, int threads,
                  qs::Interrupt& stop) {
          constexpr const char* fn = "nearest_label";
          checkThreads(fn, threads);
          if (!(reach >= 0)) {
            qs::failValue(qs::cat(fn, ": reach must be >= 0 (inf for no limit); got ", reach));
          }
          gkdist::nearestLabel(fn, labelsOf(labels), cells.data, reach, threads, stop);
        });

}  // namespace

PYBIND11_MODULE(_distance, m) {
  m.doc() = "Exact Euclidean distance map and nearest-label transform of a label volume.";
  const char* distanceDoc =
      "distance_map_<dtype>(labels, out, dz, dy, dx, threads): out = the exact distance from "
      "every voxel to the nearest nonzero voxel of labels, voxel sides (dz, dy, dx); 0 on "
      "nonzero voxels, inf everywhere when there is none. float32 of the double-precision "
      "square root. threads: 0 for OpenMP's default.";
  qs::define(m, distanceUint8, distanceDoc);
  qs::define(m, distanceUint16, distanceDoc);
  qs::define(m, distanceUint32, distanceDoc);
  qs::define(m, distanceUint64, distanceDoc);
  qs::define(m, nearestLabel,
             "nearest_label(labels, cells, reach, threads): cells = the label of the nearest "
             "nonzero voxel of labels (cubic voxels; of the nearest, the one of smallest C-order "
             "index) where the float32 distance is below reach, and on the nonzero voxels; 0 "
             "elsewhere.");
  m.attr("_simd_level") = qs::simd::name(qs::simd::level());
}
