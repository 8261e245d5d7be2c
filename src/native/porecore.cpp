// grainkit._porecore: the native core of grainkit.local_thickness (thickness_core.hpp). This
// file only declares the arguments for the binding layer, which checks them, releases the
// interpreter lock and relays Ctrl-C.
#include "binding.hpp"
#include "thickness_core.hpp"

#include <cmath>
#include <cstdint>

namespace {

const qs::Entry coveringRadius2 =
    qs::declareNamed("covering_radius2", qs::read<float>("dist2", "(nz, ny, nx)", qs::rank(3)),
                     qs::written<float>("out", "(nz, ny, nx)", qs::sameShapeAs("dist2"), qs::apart),
                     qs::value<double>("dz"), qs::value<double>("dy"), qs::value<double>("dx"))
        .calls([](const auto& dist2, const auto& out, double dz, double dy, double dx,
                  qs::Interrupt& stop) -> std::int64_t {
          for (double s : {dz, dy, dx}) {
            if (!(s > 0) || !std::isfinite(s)) {
              qs::failValue(
                  qs::cat("covering_radius2: dz, dy, dx must be finite and > 0; got ", s));
            }
          }
          if (dist2.shape[1] > INT32_MAX || dist2.shape[2] > INT32_MAX) {
            qs::failValue("covering_radius2: dist2 rows and planes must be shorter than 2^31");
          }
          return thickness::coveringRadius2(dist2.data, out.data, dist2.shape[0], dist2.shape[1],
                                            dist2.shape[2], dz, dy, dx, stop);
        });

}  // namespace

PYBIND11_MODULE(_porecore, m) {
  m.doc() = "Native core of grainkit.local_thickness: the largest inscribed ball over each voxel.";
  qs::define(m, coveringRadius2,
             "covering_radius2(dist2, out, dz, dy, dx) -> centres painted, or -1 when "
             "interrupted. out[x] = the largest dist2[c] over the voxels c with |x - c|^2 < "
             "dist2[c] (voxel sides dz, dy, dx in the unit of dist2), 0 where none.");
}
