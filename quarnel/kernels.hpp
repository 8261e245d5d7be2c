// The kernels of the quarnel module, as registered in bindings.cpp.
#pragma once

#include "arrays.hpp"

#include <cstdint>

namespace quarnel {

using qs::In;
using qs::InOut;
using qs::Out;

void boundingBoxes(const In<std::uint32_t>& labels, const Out<std::uint16_t>& boxes);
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
