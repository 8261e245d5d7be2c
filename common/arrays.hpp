// Array arguments shared by the quarnel and sorvix modules: how kernels receive NumPy arrays,
// the checked views through which they reach raw memory, and the error texts they raise.
// Included first by every kernel source.
//
// Inputs (`In<T>`) are cast by NumPy to an aligned C-contiguous array of T, so any array-like
// is accepted and a strided view is read as the array it is. Outputs (`Out<T>`) are taken as the
// caller's own object and must already be a writable, aligned, C-contiguous ndarray of exactly T:
// filling a converted temporary would lose the result without a word.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qs {
namespace py = pybind11;

constexpr int kNpyAligned = 0x0100;  // NPY_ARRAY_ALIGNED
template <class T>
using In = py::array_t<T, py::array::c_style | py::array::forcecast | kNpyAligned>;

template <class T>
struct Out {
  py::object obj;
};
// An array that a kernel reads and then writes in place is held to the rules of an output: a
// converted copy would lose what is written.
template <class T>
using InOut = Out<T>;

// Raw pointer plus extents of one argument; valid while the call's arguments are alive.
template <class T>
struct View {
  T* data = nullptr;
  std::vector<py::ssize_t> shape;
  std::size_t size = 0;
  int ndim() const { return static_cast<int>(shape.size()); }
  std::size_t extent(int axis) const { return static_cast<std::size_t>(shape[axis]); }
};

// Names the function, the parameter and what it must be, for every error about that parameter.
struct Param {
  const char* fn;
  const char* name;
  const char* shape;  // e.g. "(L, 6)", "(nz, ny, nx)"
};

template <class... A>
std::string cat(const A&... parts) {
  std::ostringstream s;
  (s << ... << parts);
  return s.str();
}

inline std::string shapeText(const std::vector<py::ssize_t>& shape) {
  std::ostringstream s;
  s << '(';
  for (std::size_t i = 0; i < shape.size(); ++i) s << (i ? ", " : "") << shape[i];
  s << (shape.size() == 1 ? ",)" : ")");
  return s.str();
}

template <class T>
std::string dtypeName() {
  return py::str(py::dtype::of<T>()).cast<std::string>();
}

// "<fn>: <name> must be a[n] [writable C-contiguous ]<dtype> array of shape <shape><extra>; got
// <got>"
template <class T>
std::string expected(const Param& p, bool output, const std::string& extra = "") {
  const std::string dtype = dtypeName<T>();
  const char* article = output ? "a writable C-contiguous " : (dtype[0] == 'i' ? "an " : "a ");
  return cat(p.fn, ": ", p.name, " must be ", article, dtype, " array of shape ", p.shape, extra);
}

[[noreturn]] inline void failValue(const std::string& msg) {
  throw py::value_error(msg);
}
[[noreturn]] inline void failType(const std::string& msg) {
  throw py::type_error(msg);
}

template <class T>
View<const T> view(const In<T>& a) {
  View<const T> v;
  v.data = a.data();
  v.shape.assign(a.shape(), a.shape() + a.ndim());
  v.size = static_cast<std::size_t>(a.size());
  return v;
}

// Checks that an output is the caller's own writable C-contiguous array of exactly T.
template <class T>
View<T> view(const Param& p, const Out<T>& o) {
  const auto& api = py::detail::npy_api::get();
  PyObject* obj = o.obj.ptr();
  if (!api.PyArray_Check_(obj)) {
    failType(cat(expected<T>(p, true), "; got ", Py_TYPE(obj)->tp_name));
  }
  auto a = py::reinterpret_borrow<py::array>(o.obj);
  if (!api.PyArray_EquivTypes_(a.dtype().ptr(), py::dtype::of<T>().ptr())) {
    failType(cat(expected<T>(p, true), "; got ", std::string(py::str(a.dtype()))));
  }
  const int flags = py::detail::array_proxy(obj)->flags;
  if (!(flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_)) {
    failValue(cat(expected<T>(p, true), "; got a non-contiguous array"));
  }
  if (!(flags & kNpyAligned)) failValue(cat(expected<T>(p, true), "; got a misaligned array"));
  if (!(flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_)) {
    failValue(cat(expected<T>(p, true), "; got a read-only array"));
  }
  View<T> v;
  v.data = static_cast<T*>(a.mutable_data());
  v.shape.assign(a.shape(), a.shape() + a.ndim());
  v.size = static_cast<std::size_t>(a.size());
  return v;
}

template <class V>
void requireNdim(const Param& p, const V& v, int ndim, bool output) {
  using T = std::remove_const_t<std::remove_pointer_t<decltype(v.data)>>;
  if (v.ndim() != ndim) failValue(cat(expected<T>(p, output), "; got shape ", shapeText(v.shape)));
}

// Tables are addressed by flat offsets (row * width + column), so only the element count must
// cover rows * width; the documented shape is what the message shows.
template <class V>
void requireRows(const Param& p, const V& v, std::size_t rows, std::size_t width, bool output) {
  using T = std::remove_const_t<std::remove_pointer_t<decltype(v.data)>>;
  if (v.ndim() < 1 || v.size / width < rows) {
    failValue(
        cat(expected<T>(p, output, cat(" with L = ", rows)), "; got shape ", shapeText(v.shape)));
  }
}

// Arrays addressed with another argument's flat index must have exactly that argument's shape.
template <class V>
void requireShape(const Param& p, const V& v, const std::vector<py::ssize_t>& shape, bool output) {
  using T = std::remove_const_t<std::remove_pointer_t<decltype(v.data)>>;
  if (v.shape != shape) {
    failValue(cat(expected<T>(p, output, cat(" = ", shapeText(shape))), "; got shape ",
                  shapeText(v.shape)));
  }
}

// Whether two arrays share memory. Both are C-contiguous, so each occupies one byte range and
// the test is exact.
template <class A, class B>
bool sharesMemory(const View<A>& a, const View<B>& b) {
  const auto a0 = reinterpret_cast<std::uintptr_t>(a.data);
  const auto b0 = reinterpret_cast<std::uintptr_t>(b.data);
  const std::uintptr_t a1 = a0 + a.size * sizeof(A), b1 = b0 + b.size * sizeof(B);
  return a.size != 0 && b.size != 0 && a0 < b1 && b0 < a1;
}

// A written array must not share memory with another argument: the kernels read and write in
// an order (or on threads) that the caller cannot see.
template <class A, class B>
void requireApart(const Param& p, const View<A>& a, const char* otherName, const View<B>& b) {
  if (sharesMemory(a, b))
    failValue(cat(p.fn, ": ", p.name, " must not share memory with ", otherName));
}

}  // namespace qs

namespace pybind11::detail {
// An output is passed through untouched and checked by the kernel, which can name it; its
// signature text is the one of the array type it stands for.
template <class T>
struct type_caster<qs::Out<T>> {
  PYBIND11_TYPE_CASTER(qs::Out<T>, handle_type_name<array_t<T>>::name);
  bool load(handle src, bool) {
    value.obj = reinterpret_borrow<object>(src);
    return true;
  }
  static handle cast(const qs::Out<T>& o, return_value_policy, handle) { return o.obj.inc_ref(); }
};
}  // namespace pybind11::detail
