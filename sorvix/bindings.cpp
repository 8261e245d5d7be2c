// Module definition of sorvix: the registration table, in the order callers see it. The nested
// lists of computeCurvatures are converted by the casters of tables.hpp.
#include "arrays.hpp"
#include "kernels.hpp"
#include "simd.hpp"
#include "tables.hpp"

PYBIND11_MODULE(sorvix, m) {
  m.def("computeCorrelationFunction", &sorvix::computeCorrelationFunction,
        "computeCorrelationFunction");
  m.def("computeCurvatures", &sorvix::computeCurvatures, "computeCurvatures");
  m.def("porosityFieldBinary", &sorvix::porosityFieldBinary, "porosityFieldBinary");
  m.attr("_simd_level") = qs::simd::name(qs::simd::level());
}
