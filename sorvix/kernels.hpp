// The kernels of the sorvix module, as registered in bindings.cpp, and the table type through
// which computeCurvatures takes and returns nested lists (converted in tables.hpp).
#pragma once

#include "arrays.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace sorvix {

using qs::In;
using qs::Out;

// A table of rows of numbers as computeCurvatures uses it: only the first three entries of a row
// are ever read, so only those are kept, flat, row r at values[3 * r]. Every entry of every row
// is still converted (and so checked) on the way in. A row of fewer than three entries keeps
// zeros in its missing places; the first such row is recorded so the kernel can refuse it.
template <class T>
struct Table {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t rows = 0;
  std::vector<T> values;
  std::size_t shortRow = kNone;
  std::size_t shortRowLength = 0;
};

void computeCorrelationFunction(const In<float>& field, const Out<double>& correlation,
                                std::uint32_t gridStep, std::uint32_t numThreads);
Table<double> computeCurvatures(const Table<std::uint32_t>& triangles,
                                const Table<double>& vertices);
void porosityFieldBinary(const In<std::uint8_t>& image, const In<std::int32_t>& nodes,
                         const In<std::int32_t>& halfWidths, const Out<float>& porosity);

}  // namespace sorvix
