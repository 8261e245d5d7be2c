// Module definition of quarnel: the registration table, in the order callers see it.
#include "binding.hpp"
#include "kernels.hpp"
#include "simd.hpp"

PYBIND11_MODULE(quarnel, m) {
  namespace entry = quarnel::entry;
  qs::define(m, entry::boundingBoxes, "boundingBoxes c++ function");
  qs::define(m, entry::centresOfMass, "centresOfMass c++ function");
  qs::define(m, entry::volumes, "volumes c++ function");
  qs::define(m, entry::momentOfInertia, "momentOfInertia c++ function");
  qs::define(m, entry::labelToFloat, "labelToFloat c++ function");
  qs::define(m, entry::relabel, "relabel c++ function");
  qs::define(m, entry::tetPixelLabel, "tetPixelLabel c++ function");
  qs::define(m, entry::setVoronoi, "setVoronoi c++ function");
  qs::define(m, entry::labelContacts, "labelContacts c++ function");
  m.attr("_simd_level") = qs::simd::name(qs::simd::level());
}
