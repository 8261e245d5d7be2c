// The kernels of the quarnel module. Each has a core, plain C++ on raw pointers and extents that
// runs with the GIL released (callable from C++ and test harnesses; it refuses a bad value with
// std::invalid_argument), and an entry that declares its Python arguments (binding.hpp) and is
// registered in bindings.cpp.
#pragma once

#include "arrays.hpp"
#include "interrupt.hpp"

#include <cstddef>
#include <cstdint>

namespace qs {
struct Entry;
}

namespace quarnel {

// A C-order label volume indexed (z, y, x).
struct Volume {
  const std::uint32_t* data;
  std::size_t nz, ny, nx;
  std::size_t voxels() const { return nz * ny * nx; }
  const std::uint32_t* row(std::size_t z, std::size_t y) const { return data + (z * ny + y) * nx; }
};

// ------------------------------------------------------------------------------------ cores
// boxes, centres, eigenValues, eigenVectors: tables of L rows of 6, 3, 3 and 9 entries.

void boundingBoxes(const Volume& labels, std::uint16_t* boxes, std::size_t L, qs::Interrupt& stop);

// ---------------------------------------------------------------------- entries, for Python

namespace entry {
extern const qs::Entry boundingBoxes;
}  // namespace entry

using qs::In;
using qs::InOut;
using qs::Out;

void centresOfMass(const In<std::uint32_t>& labels, const In<std::uint16_t>& boxes,
                   const Out<float>& centres, int minVolume);
void volumes(const In<std::uint32_t>& labels, const In<std::uint16_t>& boxes,
             const Out<std::uint32_t>& voxelCounts);
void momentOfInertia(const In<std::uint32_t>& labels, const In<std::uint16_t>& boxes,
                     const In<float>& centres, const Out<float>& eigenValues,
                     const Out<float>& eigenVectors);
void labelToFloat(const In<std::uint32_t>& labels, const In<float>& labelValues,
                  const Out<float>& valueVolume);
void relabel(const InOut<std::uint32_t>& labels, const In<std::uint32_t>& labelMap);
void labelContacts(const In<std::uint32_t>& labels, const Out<std::uint32_t>& contactVolume,
                   const InOut<std::uint8_t>& contactCounts,
                   const InOut<std::uint32_t>& contactTable,
                   const Out<std::uint32_t>& contactPairs);
void tetPixelLabel(const Out<std::uint32_t>& labels, const In<std::uint32_t>& connectivity,
                   const In<float>& nodeCoordinates, int numThreads);
void setVoronoi(const In<std::uint32_t>& labels, const In<float>& distanceMap,
                const Out<std::uint32_t>& voronoiLabels, const In<std::int32_t>& offsets,
                const In<std::int32_t>& shellIndex);

}  // namespace quarnel
