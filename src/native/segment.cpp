// grainkit._segcore: the native steps of grainkit.segment. The cores (segment_core.hpp) are plain
// C++ on raw pointers; this file only declares their arguments for the binding layer, which
// checks them, releases the interpreter lock and relays Ctrl-C.
#include "binding.hpp"
#include "segment_core.hpp"

#include <cmath>
#include <cstdint>

namespace {

const qs::Entry floodMaxima =
    qs::declare("flood_maxima", qs::read<float>("dist", "(nz, ny, nx)", qs::rank(3)),
                qs::written<std::uint32_t>("labels", "(nz, ny, nx)", qs::sameShapeAs("dist"),
                                           qs::apart),
                qs::value<double>("h"), qs::value<double>("rel"), qs::value<int>("connectivity"))
        .calls([](const auto& dist, const auto& labels, double h, double rel, int connectivity,
                  qs::Interrupt& stop) -> std::int64_t {
          if (!(h >= 0) || !std::isfinite(h)) {
            qs::failValue(qs::cat("flood_maxima: h must be finite and >= 0; got ", h));
          }
          if (!(rel >= 0 && rel < 1)) {
            qs::failValue(qs::cat("flood_maxima: rel must be in [0, 1); got ", rel));
          }
          if (connectivity < 1 || connectivity > 3) {
            qs::failValue(
                qs::cat("flood_maxima: connectivity must be 1, 2 or 3; got ", connectivity));
          }
          return segcore::floodMaxima(dist.data, labels.data, dist.shape[0], dist.shape[1],
                                      dist.shape[2], h, rel, connectivity, stop);
        });

}  // namespace

PYBIND11_MODULE(_segcore, m) {
  m.doc() = "Native steps of grainkit.segment (watershed of a distance map from its maxima).";
  qs::define(m, floodMaxima,
             "flood_maxima(dist, labels, h, rel, connectivity) -> number of grains, or -1 when "
             "interrupted. Labels the voxels dist > 0 by flooding from the maxima whose dynamic "
             "reaches h and rel * peak; grains numbered in C order of their first voxel.");
}
