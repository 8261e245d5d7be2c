// The kernels of the sorvix module. Each has a core, plain C++ on raw pointers and extents that
// runs with the GIL released (callable from C++ and test harnesses; it refuses a bad value with
// std::invalid_argument), in a kernel file that includes nothing of Python; the cores are built as
// a library of their own. bindings.cpp declares each kernel's Python arguments (binding.hpp),
// calls the core and registers the entries.
#pragma once

#include "core.hpp"
#include "interrupt.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace sorvix {

// A table of rows of numbers as computeCurvatures uses it: only the first three entries of a row
// are ever read, so only those are kept, flat, row r at values[3 * r]. Every entry of every row
// is still converted (and so checked) on the way in (tables.hpp). A row of fewer than three
// entries keeps zeros in its missing places; the first such row is recorded so the kernel can
// refuse it.
template <class T>
struct Table {
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t rows = 0;
  std::vector<T> values;
  std::size_t shortRow = kNone;
  std::size_t shortRowLength = 0;
};

// ------------------------------------------------------------------------------------ cores

// field: s0 x s1 x s2 floats in C order; correlation: nRows rows of (distance, mean product).
void correlationFunction(const float* field, const std::int64_t shape[3], double* correlation,
                         std::size_t nRows, std::uint32_t gridStep, std::uint32_t numThreads,
                         qs::Interrupt& stop);

// Rows (H, K, A) per vertex; an interrupted call returns an empty table.
Table<double> curvatures(const Table<std::uint32_t>& triangles, const Table<double>& vertices,
                         qs::Interrupt& stop);

// image: nz x ny x nx bytes in C order; nodes: N rows of (z, y, x); halfWidths, porosity: N
// entries.
void porosityField(const std::uint8_t* image, const std::int64_t shape[3],
                   const std::int32_t* nodes, const std::int32_t* halfWidths, std::size_t N,
                   float* porosity, qs::Interrupt& stop);

}  // namespace sorvix
