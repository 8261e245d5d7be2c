// The Python face of quarnel: each kernel's entry declares its arguments (binding.hpp) and calls
// the core (kernels.hpp, the kernel files, built as a library without Python), and the module
// registers the entries in the order callers see them.
#include "binding.hpp"
#include "kernels.hpp"
#include "simd.hpp"

#include <cstdint>

namespace quarnel {
namespace {

// The labels argument, which every kernel of the module takes as a 3-D volume (declared rank 3).
Volume labelVolume(const qs::View<const std::uint32_t>& v) {
  // Axis 0 of the array is z, so a volume of shape (10, 20, 30) passes 10, 20, 30 in that order.
  // extent() indexes the shape without a bounds check, which is why each caller's labels must have
  // passed rank(3) first. The pointer is borrowed and stays valid only for the call.
  return {v.data, v.extent(0), v.extent(1), v.extent(2)};
}

// The opening words of the ValueError for a mesh of the wrong shape. Callers match on this text,
// so it stays word for word, "exiting" included, though nothing exits: the call raises.
constexpr const char* kShapeMessage = "Did not get 4 nodes or 3 coords per node, exiting.";

// Stands in for shape rules on the two mesh arrays, so that one message can carry the matched text
// and both shapes. It runs inside the body, without the GIL, and therefore raises through
// failValue and touches no Python object.
void requireMeshShapes(const qs::View<const std::uint32_t>& connectivity,
                       const qs::View<const float>& nodeCoordinates) {
  // Each ndim test must come before the extent(1) beside it: for connectivity of shape (12,) the
  // first test already decides, and extent(1) would read past the end of the shape vector. A mesh
  // with no rows, such as (0, 4), passes.
  if (connectivity.ndim() != 2 || connectivity.extent(1) != 4 || nodeCoordinates.ndim() != 2 ||
      nodeCoordinates.extent(1) != 3) {
    qs::failValue(qs::cat(kShapeMessage, " (tetPixelLabel: connectivity must be a ",
                          qs::dtypeName<std::uint32_t>(), " array of shape (T, 4) and ",
                          "nodeCoordinates a ", qs::dtypeName<float>(),
                          " array of shape (N, 3); got shapes ", qs::shapeText(connectivity.shape),
                          " and ", qs::shapeText(nodeCoordinates.shape), ")"));
  }
}
}  // namespace

// Const, so private to this file.
namespace entry {
// The row count of boxes sets L, the number of labels handled; nothing here compares it with the
// label values in the volume.
const qs::Entry boundingBoxes =
    qs::declare("boundingBoxes", qs::read<std::uint32_t>("labels", "(nz, ny, nx)", qs::rank(3)),
                qs::written<std::uint16_t>("boxes", "(L, 6)", qs::columns(6)))
        .calls([](const auto& labels, const auto& boxes, qs::Interrupt& stop) {
          quarnel::boundingBoxes(labelVolume(labels), boxes.data, boxes.extent(0), stop);
        });

// centres is checked by element count alone: with 5 boxes it needs at least 15 floats, so (5, 3)
// and (15,) pass, while (4, 3) gives 12 / 3 = 4 rows and is refused. boxes must stay declared
// before it, because the rule looks up an argument already checked.
const qs::Entry centresOfMass =
    qs::declare("centresOfMass", qs::read<std::uint32_t>("labels", "(nz, ny, nx)", qs::rank(3)),
                qs::read<std::uint16_t>("boxes", "(L, 6)", qs::columns(6)),
                qs::written<float>("centres", "(L, 3)", qs::rowsOf("L", "boxes", 3)),
                qs::value<int>("minVolume"))
        .calls([](const auto& labels, const auto& boxes, const auto& centres, int minVolume,
                  qs::Interrupt& stop) {
          // L comes from boxes, not from centres, which may be longer.
          quarnel::centresOfMass(labelVolume(labels), boxes.data, boxes.extent(0), centres.data,
                                 minVolume, stop);
        });

const qs::Entry volumes =
    qs::declare("volumes", qs::read<std::uint32_t>("labels", "(nz, ny, nx)", qs::rank(3)),
                qs::read<std::uint16_t>("boxes", "(L, 6)", qs::columns(6)),
                qs::written<std::uint32_t>("voxelCounts", "(L,)", qs::rowsOf("L", "boxes", 1)))
        .calls([](const auto& labels, const auto& boxes, const auto& voxelCounts,
                  qs::Interrupt& stop) {
          quarnel::volumes(labelVolume(labels), boxes.data, boxes.extent(0), voxelCounts.data,
                           stop);
        });

// Both shapes of eigenVectors hold 9 contiguous floats per label, so entry (i, r, c) of the (L, 3,
// 3) form is flat offset i * 9 + r * 3 + c, the same place as column r * 3 + c of the (L, 9) form.
const qs::Entry momentOfInertia =
    qs::declare(
        "momentOfInertia", qs::read<std::uint32_t>("labels", "(nz, ny, nx)", qs::rank(3)),
        qs::read<std::uint16_t>("boxes", "(L, 6)", qs::columns(6)),
        qs::read<float>("centres", "(L, 3)", qs::rowsOf("L", "boxes", 3)),
        qs::written<float>("eigenValues", "(L, 3)", qs::rowsOf("L", "boxes", 3)),
        qs::written<float>("eigenVectors", "(L, 9) or (L, 3, 3)", qs::rowsOf("L", "boxes", 9)))
        .calls([](const auto& labels, const auto& boxes, const auto& centres,
                  const auto& eigenValues, const auto& eigenVectors, qs::Interrupt& stop) {
          quarnel::momentOfInertia(labelVolume(labels), boxes.data, boxes.extent(0), centres.data,
                                   eigenValues.data, eigenVectors.data, stop);
        });

// float32 and uint32 elements have the same size, so a caller could pass two views of one buffer
// as labels and valueVolume; apart refuses that, and also any overlap with labelValues.
const qs::Entry labelToFloat =
    qs::declare(
        "labelToFloat", qs::read<std::uint32_t>("labels", "(nz, ny, nx)", qs::rank(3)),
        qs::read<float>("labelValues", "(M,)", qs::rank(1)),
        qs::written<float>("valueVolume", "(nz, ny, nx)", qs::sameShapeAs("labels"), qs::apart))
        .calls([](const auto& labels, const auto& labelValues, const auto& valueVolume,
                  qs::Interrupt&) {
          // One flat index serves both volumes because their shapes are equal and both are
          // C-contiguous. The Interrupt is left unused, so the call runs to its end without
          // polling for signals.
          quarnel::labelToFloat(labels.data, labels.size, labelValues.data, labelValues.size,
                                valueVolume.data);
        });

// Uninterruptible: a stop half way would leave the caller's volume half mapped.
const qs::Entry relabel =
    qs::declare("relabel", qs::readWritten<std::uint32_t>("labels", "(nz, ny, nx)", qs::rank(3)),
                qs::read<std::uint32_t>("labelMap", "(M,)", qs::rank(1)))
        .calls([](const auto& labels, const auto& labelMap, qs::Interrupt&) {
          // Shape rules cannot see values, so the length of labelMap is not compared with the
          // labels in the volume; both lengths go to the core.
          quarnel::relabel(labels.data, labels.size, labelMap.data, labelMap.size);
        });

const qs::Entry tetPixelLabel =
    qs::declare("tetPixelLabel",
                qs::written<std::uint32_t>("labels", "(nz, ny, nx)", qs::rank(3), qs::apart),
                qs::read<std::uint32_t>("connectivity", "(T, 4)"),
                qs::read<float>("nodeCoordinates", "(N, 3)"), qs::value<int>("numThreads"))
        .calls([](const auto& labels, const auto& connectivity, const auto& nodeCoordinates,
                  int numThreads, qs::Interrupt& stop) {
          // Has to precede the core call: the mesh arguments carry no rule, and extent(0) below
          // would index an empty shape if either were 0-dimensional.
          requireMeshShapes(connectivity, nodeCoordinates);
          quarnel::tetPixelLabel(labels.data, labels.extent(0), labels.extent(1), labels.extent(2),
                                 connectivity.data, connectivity.extent(0), nodeCoordinates.data,
                                 nodeCoordinates.extent(0), numThreads, stop);
        });

// labels comes first because two later rules take their shape from it. The "D + 1" in the text of
// shellIndex is only shown in messages; its rule checks for one axis and nothing about the length.
const qs::Entry setVoronoi =
    qs::declare("setVoronoi", qs::read<std::uint32_t>("labels", "(nz, ny, nx)", qs::rank(3)),
                qs::read<float>("distanceMap", "(nz, ny, nx)", qs::sameShapeAs("labels")),
                qs::written<std::uint32_t>("voronoiLabels", "(nz, ny, nx)",
                                           qs::sameShapeAs("labels"), qs::apart),
                qs::read<std::int32_t>("offsets", "(K, 3)", qs::columns(3)),
                qs::read<std::int32_t>("shellIndex", "(D + 1,)", qs::rank(1)))
        .calls([](const auto& labels, const auto& distanceMap, const auto& voronoiLabels,
                  const auto& offsets, const auto& shellIndex, qs::Interrupt& stop) {
          // shellIndex.size is the full length, D + 1: an array of 4 entries passes 4 for D = 3.
          // distanceMap and voronoiLabels need no extents of their own, having the shape of
          // labels.
          quarnel::setVoronoi(labelVolume(labels), distanceMap.data, voronoiLabels.data,
                              offsets.data, offsets.extent(0), shellIndex.data, shellIndex.size,
                              stop);
        });

// contactCounts must precede contactTable, whose row count is checked against it, while the
// table's width W is the caller's choice. The four arrays declared apart are tested against labels
// and against one another.
const qs::Entry labelContacts =
    qs::declare("labelContacts", qs::read<std::uint32_t>("labels", "(nz, ny, nx)", qs::rank(3)),
                qs::written<std::uint32_t>("contactVolume", "(nz, ny, nx)",
                                           qs::sameShapeAs("labels"), qs::apart),
                qs::readWritten<std::uint8_t>("contactCounts", "(L,)", qs::rank(1), qs::apart),
                qs::readWritten<std::uint32_t>("contactTable", "(L, W)",
                                               qs::sameRowsAs("L", "contactCounts"), qs::apart),
                qs::written<std::uint32_t>("contactPairs", "(C + 1, 2)", qs::columns(2), qs::apart))
        .calls([](const auto& labels, const auto& contactVolume, const auto& contactCounts,
                  const auto& contactTable, const auto& contactPairs, qs::Interrupt& stop) {
          // contactCounts goes without a length because it equals contactTable.extent(0). The last
          // count is all the rows of contactPairs, C + 1 of them, so room for C = 100 arrives as
          // 101.
          quarnel::labelContacts(labelVolume(labels), contactVolume.data, contactCounts.data,
                                 contactTable.data, contactTable.extent(0), contactTable.extent(1),
                                 contactPairs.data, contactPairs.extent(0), stop);
        });
}  // namespace entry
}  // namespace quarnel

// Entries are built when the library loads, before this body runs, so define() finds them ready.
// They all use declare, so Python callers pass arguments by position.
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
  // Keep this call in the init: it fixes the level for the module, and without it a bad cap would
  // surface as an error from whichever kernel first asked simd::allows().
  m.attr("_simd_level") = qs::simd::name(qs::simd::level());
}
