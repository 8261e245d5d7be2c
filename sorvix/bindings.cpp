// The Python face of sorvix: each kernel's entry declares its arguments (binding.hpp) and calls
// the core (kernels.hpp, the kernel files, built as a library without Python), and the module
// registers the entries in the order callers see them.
#include "binding.hpp"
#include "kernels.hpp"
#include "simd.hpp"
#include "tables.hpp"

#include <cstdint>

namespace sorvix {

// Const, so private to this file.
namespace entry {
const qs::Entry computeCorrelationFunction =
    qs::declare("computeCorrelationFunction", qs::read<float>("field", "(s0, s1, s2)", qs::rank(3)),
                qs::written<double>("correlation", "(nRows, 2)", qs::columns(2)),
                qs::value<std::uint32_t>("gridStep"), qs::value<std::uint32_t>("numThreads"))
        .calls([](const auto& field, const auto& correlation, std::uint32_t gridStep,
                  std::uint32_t numThreads, qs::Interrupt& stop) {
          const std::int64_t shape[3] = {field.shape[0], field.shape[1], field.shape[2]};
          sorvix::correlationFunction(field.data, shape, correlation.data, correlation.extent(0),
                                      gridStep, numThreads, stop);
        });

const qs::Entry computeCurvatures =
    qs::declare("computeCurvatures", qs::value<Table<std::uint32_t>>("triangles"),
                qs::value<Table<double>>("vertices"))
        .calls([](const Table<std::uint32_t>& triangles, const Table<double>& vertices,
                  qs::Interrupt& stop) { return sorvix::curvatures(triangles, vertices, stop); });

const qs::Entry porosityFieldBinary =
    qs::declare("porosityFieldBinary", qs::read<std::uint8_t>("image", "(nz, ny, nx)", qs::rank(3)),
                qs::read<std::int32_t>("nodes", "(N, 3)", qs::columns(3)),
                qs::read<std::int32_t>("halfWidths", "(N,)", qs::entriesOf("N", "nodes")),
                qs::written<float>("porosity", "(N,)", qs::entriesOf("N", "nodes"), qs::apart))
        .calls([](const auto& image, const auto& nodes, const auto& halfWidths,
                  const auto& porosity, qs::Interrupt& stop) {
          const std::int64_t shape[3] = {image.shape[0], image.shape[1], image.shape[2]};
          sorvix::porosityField(image.data, shape, nodes.data, halfWidths.data, nodes.extent(0),
                                porosity.data, stop);
        });
}  // namespace entry
}  // namespace sorvix

PYBIND11_MODULE(sorvix, m) {
  namespace entry = sorvix::entry;
  qs::define(m, entry::computeCorrelationFunction, "computeCorrelationFunction");
  qs::define(m, entry::computeCurvatures, "computeCurvatures");
  qs::define(m, entry::porosityFieldBinary, "porosityFieldBinary");
  m.attr("_simd_level") = qs::simd::name(qs::simd::level());
}
