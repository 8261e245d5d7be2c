// Module definition of quarnel: the registration table, in the order callers see it.
#include "binding.hpp"
#include "kernels.hpp"
#include "simd.hpp"

PYBIND11_MODULE(quarnel, m) {
  qs::define(m, quarnel::entry::boundingBoxes, "boundingBoxes c++ function");
  m.def("centresOfMass", &quarnel::centresOfMass, "centresOfMass c++ function");
  m.def("volumes", &quarnel::volumes, "volumes c++ function");
  m.def("momentOfInertia", &quarnel::momentOfInertia, "momentOfInertia c++ function");
  m.def("labelToFloat", &quarnel::labelToFloat, "labelToFloat c++ function");
  m.def("relabel", &quarnel::relabel, "relabel c++ function");
  m.def("tetPixelLabel", &quarnel::tetPixelLabel, "tetPixelLabel c++ function");
  m.def("setVoronoi", &quarnel::setVoronoi, "setVoronoi c++ function");
  m.def("labelContacts", &quarnel::labelContacts, "labelContacts c++ function");
  m.attr("_simd_level") = qs::simd::name(qs::simd::level());
}
