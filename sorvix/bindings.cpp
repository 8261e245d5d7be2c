// Module definition of sorvix: the registration table, in the order callers see it.
#include "binding.hpp"
#include "kernels.hpp"
#include "simd.hpp"

PYBIND11_MODULE(sorvix, m) {
  namespace entry = sorvix::entry;
  qs::define(m, entry::computeCorrelationFunction, "computeCorrelationFunction");
  qs::define(m, entry::computeCurvatures, "computeCurvatures");
  qs::define(m, entry::porosityFieldBinary, "porosityFieldBinary");
  m.attr("_simd_level") = qs::simd::name(qs::simd::level());
}
