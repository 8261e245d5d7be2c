// A label volume as the per-grain sums take it from Python: read in place whatever its integer
// dtype, declared once (labelsArg) and dispatched once (Labels::with) to the core instantiated
// for its width. uint8, uint16, uint32 and uint64 are read as they are; int8 .. int64 as the
// unsigned type of their width, which leaves every label >= 0 as it is and turns a negative one
// into a value above the largest signed one, which the cores refuse (LabelRange) when they first
// meet it; bool reads as uint8 (one grain, label 1). Shared by _chunksums and _contactsums.
#pragma once

#include "binding.hpp"
#include "chunks.hpp"
#include "label_runs.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace grainkit {

namespace py = pybind11;

// The Python object of a label argument, passed through untouched to be checked by LabelsArg.
struct AnyLabels {
  py::object obj;
};

// A checked label volume: a strided view of its voxels as unsigned labels of its width.
struct Labels {
  std::variant<qs::Strided<const std::uint8_t>, qs::Strided<const std::uint16_t>,
               qs::Strided<const std::uint32_t>, qs::Strided<const std::uint64_t>>
      array;
  bool isSigned = false;
  const char* fn = "";
  const char* name = "labels";
  py::object view;  // a signed volume viewed as unsigned, held for the call

  std::size_t extent(int a) const {
    return std::visit([&](const auto& s) { return s.extent(a); }, array);
  }
  std::ptrdiff_t stride(int a) const {
    return std::visit([&](const auto& s) { return s.strides[std::size_t(a)]; }, array);
  }

  // f(block, range): the core for this volume's width, on its three axes as a block.
  template <class F>
  decltype(auto) with(F&& f) const {
    return std::visit(
        [&](const auto& s) -> decltype(auto) {
          using T = std::remove_const_t<std::remove_pointer_t<decltype(s.data)>>;
          const chunks::BlockOf<T> b{s.data,      s.extent(0),  s.extent(1),
                                     s.extent(2), s.strides[0], s.strides[1]};
          return f(b, LabelRange::of<T>(isSigned, fn, name));
        },
        array);
  }
};

// A label volume read in place (rank 3): the caller's own ndarray of an integer (or bool) dtype
// in native byte order, whose rows (last axis) are contiguous.
struct LabelsArg {
  using Param = AnyLabels;
  using Checked = Labels;
  const char* fn;
  const char* name;
  const char* shape;

  Labels check(qs::Checks& checks, const AnyLabels& p) const {
    const auto& api = py::detail::npy_api::get();
    const std::string want =
        qs::cat(fn, ": ", name, " must be an ndarray ", shape,
                " of labels (uint8, uint16, uint32, uint64, a signed integer type or bool)");
    if (!api.PyArray_Check_(p.obj.ptr()))
      qs::failType(qs::cat(want, "; got ", Py_TYPE(p.obj.ptr())->tp_name));
    auto a = py::reinterpret_borrow<py::array>(p.obj);
    const py::dtype dt = a.dtype();
    const char kind = dt.kind();
    const py::ssize_t size = dt.itemsize();
    const bool native = dt.attr("isnative").cast<bool>();
    if (!native || (kind != 'u' && kind != 'i' && kind != 'b') ||
        (size != 1 && size != 2 && size != 4 && size != 8)) {
      qs::failType(qs::cat(want, "; got ", std::string(py::str(py::object(dt)))));
    }
    Labels out;
    out.isSigned = kind == 'i';
    out.fn = fn;
    out.name = name;
    const auto take = [&](auto tag) {
      using T = decltype(tag);
      py::object obj = p.obj;
      if (kind != 'u') {
        out.view = a.attr("view")(py::dtype::of<T>());
        obj = out.view;
      }
      out.array = checks.inPlace<T>(name, shape, qs::rank(3), qs::Given<T>{obj});
    };
    switch (size) {
      case 1:
        take(std::uint8_t{});
        break;
      case 2:
        take(std::uint16_t{});
        break;
      case 4:
        take(std::uint32_t{});
        break;
      default:
        take(std::uint64_t{});
        break;
    }
    return out;
  }
};

inline LabelsArg labelsArg(const char* fn, const char* name, const char* shape) {
  return {fn, name, shape};
}

}  // namespace grainkit

namespace pybind11::detail {
template <>
struct type_caster<grainkit::AnyLabels> {
  PYBIND11_TYPE_CASTER(grainkit::AnyLabels, const_name("numpy.ndarray"));
  bool load(handle src, bool) {
    value.obj = reinterpret_borrow<object>(src);
    return true;
  }
  static handle cast(const grainkit::AnyLabels& o, return_value_policy, handle) {
    return o.obj.inc_ref();
  }
};
}  // namespace pybind11::detail
