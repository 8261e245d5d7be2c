// grainkit._contactsums: the per-block contact sums of contact_core.hpp for grainkit.contacts,
// on z-slabs of a NumPy volume and on the chunks of a dask one. The core runs with the
// interpreter lock released and stops at Ctrl-C when called from the main thread.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "binding.hpp"  // qs::Signals: Ctrl-C for a core that runs without the GIL
#include "contact_core.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace {

using grainkit::contacts::i64;
using grainkit::contacts::u32;
using grainkit::contacts::u64;

template <class T>
py::array_t<T> toArray(std::vector<T>&& v, std::vector<py::ssize_t> shape) {
  auto* heap = new std::vector<T>(std::move(v));
  py::capsule owner(heap, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(shape, heap->data(), owner);
}

// A uint32 block with rows contiguous along x (a z-slab view of a larger volume is read in place).
const u32* checkBlock(const char* fn, const py::array& block) {
  if (block.dtype().kind() != 'u' || block.itemsize() != 4 ||
      !block.dtype().attr("isnative").cast<bool>()) {
    throw py::type_error(std::string(fn) + ": block must be a uint32 ndarray; got dtype " +
                         std::string(py::str(block.dtype())));
  }
  if (block.ndim() != 3) {
    throw py::value_error(std::string(fn) + ": block must have three axes; got " +
                          std::to_string(block.ndim()));
  }
  const bool rows = (block.shape(2) <= 1 || block.strides(2) == 4) && block.strides(0) % 4 == 0 &&
                    block.strides(1) % 4 == 0 &&
                    reinterpret_cast<std::uintptr_t>(block.data()) % 4 == 0;
  if (!rows) throw py::value_error(std::string(fn) + ": block must be contiguous along x");
  return static_cast<const u32*>(block.data());
}

}  // namespace

PYBIND11_MODULE(_contactsums, m) {
  m.doc() = "Per-block contact sums for grainkit.contacts (exact integer sums per label pair).";
  m.attr("_simd_level") = qs::simd::name(qs::simd::level());

  m.def(
      "contact_sums",
      [](const py::array& block, std::size_t oz, std::size_t oy, std::size_t ox, u64 z0, u64 y0,
         u64 x0, bool geometry) {
        const char* fn = "contact_sums";
        const u32* v = checkBlock(fn, block);
        const auto n = block.shape();
        const auto st = block.strides();
        const std::size_t own[3] = {oz, oy, ox};
        for (int a = 0; a < 3; ++a) {
          const std::size_t e = std::size_t(n[a]);
          if (own[a] > e || e > own[a] + 1) {
            throw py::value_error(std::string(fn) + ": the block's extent along axis " +
                                  std::to_string(a) + " must be the own extent " +
                                  std::to_string(own[a]) + " or one more (the halo); got " +
                                  std::to_string(e));
          }
        }
        const grainkit::contacts::Block b{
            v,  std::size_t(n[0]), std::size_t(n[1]), std::size_t(n[2]), st[0] / 4, st[1] / 4, oz,
            oy, ox,                z0,                y0,                x0};
        grainkit::contacts::PairSums s;
        grainkit::contacts::GrainSums t;
        qs::Signals signals;
        qs::Interrupt stop =
            signals.polled() ? qs::Interrupt(&qs::Signals::poll, &signals) : qs::Interrupt();
        {
          py::gil_scoped_release release;
          grainkit::contacts::contactSums(b, geometry, s, t, stop);
        }
        signals.raisePending();
        const py::ssize_t k = py::ssize_t(s.pairs.size() / 2);
        const py::ssize_t g = geometry ? k : 0;
        const py::ssize_t L = py::ssize_t(t.labels.size());
        return py::make_tuple(
            py::make_tuple(toArray(std::move(s.pairs), {k, 2}), toArray(std::move(s.counts), {k, 3}),
                           toArray(std::move(s.mid), {g, 3}), toArray(std::move(s.vec), {g, 3})),
            py::make_tuple(toArray(std::move(t.labels), {L}), toArray(std::move(t.count), {L}),
                           toArray(std::move(t.first), {L, 3}), toArray(std::move(t.second), {L, 6}),
                           toArray(std::move(t.box), {L, 6})));
      },
      py::arg("block"), py::arg("oz"), py::arg("oy"), py::arg("ox"), py::arg("z0"), py::arg("y0"),
      py::arg("x0"), py::arg("geometry") = true,
      "Contact sums of the cubes whose lowest corner is one of the block's own voxels "
      "[0:oz, 0:oy, 0:ox] (the block may hold one more plane, row and voxel: the halo), the "
      "block's voxel (0, 0, 0) being (z0, y0, x0) of the volume, and the per-label sums of the "
      "own voxels. Returns ((pairs (m, 2) uint32, counts (m, 3) uint64 of face, edge and corner "
      "voxel pairs, mid (m, 3) uint64 sums of p + q, vec (m, 3) int64 sums of q - p from the "
      "lower label's voxel), sorted by pair, mid and vec without rows when geometry is False; "
      "(labels, count, first, second, box) as _chunksums.chunk_sums gives them).");
}
