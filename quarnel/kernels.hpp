// The kernels of the quarnel module. Each has a core, plain C++ on raw pointers and extents,
// which the module runs with the GIL released and which C++ code and test harnesses can call as
// well: a core refuses a bad value with std::invalid_argument and, where it can run long, returns
// early once `stop` asks it to (interrupt.hpp; pass a default qs::Interrupt to run to the end).
// The cores, one per kernel file, include nothing of Python and are built as a library of their
// own; bindings.cpp declares each kernel's Python arguments (binding.hpp), calls the core and
// registers the entries. Tables are addressed by flat offsets: row r of boxes, centres,
// eigenValues and eigenVectors starts at 6 r, 3 r, 3 r and 9 r.
#pragma once

#include "interrupt.hpp"

#include <cstddef>
#include <cstdint>

namespace quarnel {

// A C-order label volume indexed (z, y, x).
struct Volume {
  const std::uint32_t* data;
  std::size_t nz, ny, nx;
  std::size_t voxels() const { return nz * ny * nx; }
  const std::uint32_t* row(std::size_t z, std::size_t y) const { return data + (z * ny + y) * nx; }
};

void boundingBoxes(const Volume& labels, std::uint16_t* boxes, std::size_t L, qs::Interrupt& stop);
void centresOfMass(const Volume& labels, const std::uint16_t* boxes, std::size_t L, float* centres,
                   int minVolume, qs::Interrupt& stop);
void volumes(const Volume& labels, const std::uint16_t* boxes, std::size_t L,
             std::uint32_t* voxelCounts, qs::Interrupt& stop);
void momentOfInertia(const Volume& labels, const std::uint16_t* boxes, std::size_t L,
                     const float* centres, float* eigenValues, float* eigenVectors,
                     qs::Interrupt& stop);
// n voxels, M entries in labelValues / labelMap.
void labelToFloat(const std::uint32_t* labels, std::size_t n, const float* labelValues,
                  std::size_t M, float* valueVolume);
void relabel(std::uint32_t* labels, std::size_t n, const std::uint32_t* labelMap, std::size_t M);
// T rows of 4 node numbers in connectivity, N rows of 3 coordinates in nodeCoordinates.
void tetPixelLabel(std::uint32_t* labels, std::size_t nz, std::size_t ny, std::size_t nx,
                   const std::uint32_t* connectivity, std::size_t T, const float* nodeCoordinates,
                   std::size_t N, int numThreads, qs::Interrupt& stop);
// K rows of 3 in offsets, `shells` entries in shellIndex.
void setVoronoi(const Volume& labels, const float* distanceMap, std::uint32_t* voronoiLabels,
                const std::int32_t* offsets, std::size_t K, const std::int32_t* shellIndex,
                std::size_t shells, qs::Interrupt& stop);
// L entries in contactCounts, L rows of W in contactTable, pairRows rows of 2 in contactPairs.
void labelContacts(const Volume& labels, std::uint32_t* contactVolume, std::uint8_t* contactCounts,
                   std::uint32_t* contactTable, std::size_t L, std::size_t W,
                   std::uint32_t* contactPairs, std::size_t pairRows, qs::Interrupt& stop);

}  // namespace quarnel
