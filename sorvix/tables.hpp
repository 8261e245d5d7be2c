// Conversions between nested Python sequences and sorvix::Table, for computeCurvatures.
//
// A table and each of its rows must support the sequence protocol and be neither a str nor a
// bytes object (nor a subclass): lists, tuples and NumPy arrays qualify. The length is taken
// once and the items are fetched by index 0, 1, ...; an error that the sequence itself raises
// there propagates unchanged. Each entry converts exactly as pybind11 converts a scalar argument
// with conversion allowed:
//   - uint32 (List[List[int]]): a float or float subclass never converts; otherwise the entry is
//     read as an unsigned long, or failing that passed through int() once, and must lie in
//     0..4294967295 (so numpy.uint32(7) is 7, and 1.0, -1, 4294967296 and "1" are refused);
//   - double (List[List[float]]): a float as it is; otherwise the interpreter's float conversion,
//     or failing that float() once; a str never converts.
// Any entry, row or table that does not convert makes the whole argument not convert, which
// pybind11 reports as its usual TypeError naming the function and the accepted signature.
//
// A 2-D ndarray of a plain numeric dtype is read straight from its buffer instead of fetching a
// NumPy scalar per entry, which costs more than the curvature computation itself. The buffer
// path decides every entry as the element-wise path decides for the NumPy scalar it would have
// fetched there; any other array (subclass, other dtype, other byte order, other number of
// axes) goes element by element.
#pragma once

#include "binding.hpp"
#include "kernels.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace sorvix::tables {
namespace py = pybind11;

// Coordinate tables (double) show as List[List[float]], index tables (uint32) as List[List[int]].
template <class T>
constexpr bool kCoordinates = std::is_same_v<T, double>;

inline bool isTableSequence(PyObject* o) {
  return PySequence_Check(o) && !PyBytes_Check(o) && !PyUnicode_Check(o);
}

inline Py_ssize_t length(PyObject* seq) {
  const Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) throw py::error_already_set();
  return n;
}

// Item i of a sequence whose length was taken before. Lists and tuples are read directly (a list
// may have been shortened meanwhile by an entry's __int__, so its bound is checked again).
inline py::object item(PyObject* seq, Py_ssize_t i) {
  if (PyList_CheckExact(seq) && i < PyList_GET_SIZE(seq)) {
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq, i));
  }
  if (PyTuple_CheckExact(seq)) return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(seq, i));
  PyObject* o = PySequence_GetItem(seq, i);
  if (!o) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

// One entry by pybind11's own scalar rules; plain ints and floats take the shortcut that those
// rules amount to for them.
template <class T>
bool loadEntry(PyObject* o, bool convert, T& out) {
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    if (PyLong_CheckExact(o)) {
      const unsigned long v = PyLong_AsUnsignedLong(o);
      if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();  // negative or too large: int() of an int fails the same way
        return false;
      }
      if (v > 0xFFFFFFFFul) return false;
      out = static_cast<std::uint32_t>(v);
      return true;
    }
  } else {
    if (PyFloat_CheckExact(o)) {
      out = PyFloat_AS_DOUBLE(o);
      return true;
    }
  }
  py::detail::make_caster<T> caster;
  if (!caster.load(o, convert)) return false;
  out = py::detail::cast_op<T>(caster);
  return true;
}

template <class T>
bool loadElementwise(PyObject* outer, bool convert, Table<T>& t) {
  const Py_ssize_t n = length(outer);
  // A sequence may claim any length; 3 * n must not wrap around.
  if (static_cast<std::size_t>(n) > t.values.max_size() / 3) {
    throw std::length_error(qs::cat("a table of ", n, " rows does not fit in memory"));
  }
  t.rows = static_cast<std::size_t>(n);
  t.values.assign(3 * t.rows, T{});
  for (Py_ssize_t r = 0; r < n; ++r) {
    const py::object row = item(outer, r);
    if (!isTableSequence(row.ptr())) return false;
    const Py_ssize_t m = length(row.ptr());
    if (m < 3 && t.shortRow == Table<T>::kNone) {
      t.shortRow = static_cast<std::size_t>(r);
      t.shortRowLength = static_cast<std::size_t>(m);
    }
    T* dst = t.values.data() + 3 * r;
    for (Py_ssize_t c = 0; c < m; ++c) {
      T v;
      if (!loadEntry(item(row.ptr(), c).ptr(), convert, v)) return false;
      if (c < 3) dst[c] = v;
    }
  }
  return true;
}

// A NumPy bool, read as its byte: any non-zero byte is True.
enum class NumpyBool : std::uint8_t {};

// What the element-wise path makes of the NumPy scalar of source type S.
// For uint32: bool and integer scalars are read as their value, which must lie in range; float64
// scalars are float subclasses and never convert; float32 scalars go through int(), which
// truncates towards zero and fails for NaN and infinities.
// For double: every one of these scalars converts through float(), exactly.
template <class T, class S>
bool decide(S s, T& out) {
  if constexpr (std::is_same_v<S, NumpyBool>) {
    out = static_cast<std::uint8_t>(s) != 0 ? T(1) : T(0);
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    out = static_cast<double>(s);
    return true;
  } else if constexpr (std::is_same_v<S, double>) {
    return false;
  } else if constexpr (std::is_same_v<S, float>) {
    const double d = s;
    if (!(d > -1.0 && d < 4294967296.0)) return false;
    out = static_cast<std::uint32_t>(std::trunc(d));
    return true;
  } else {
    if constexpr (std::is_signed_v<S>) {
      if (s < 0) return false;
    }
    if (static_cast<std::uint64_t>(s) > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(s);
    return true;
  }
}

template <class T, class S>
bool loadGrid(const py::array& a, Table<T>& t) {
  const auto* base = static_cast<const char*>(a.data());
  const py::ssize_t rows = a.shape(0), cols = a.shape(1);
  const py::ssize_t rowStride = a.strides(0), colStride = a.strides(1);
  t.rows = static_cast<std::size_t>(rows);
  t.values.assign(3 * t.rows, T{});
  if (rows > 0 && cols < 3) t.shortRow = 0, t.shortRowLength = static_cast<std::size_t>(cols);
  for (py::ssize_t r = 0; r < rows; ++r) {
    const char* src = base + r * rowStride;
    T* dst = t.values.data() + 3 * r;
    for (py::ssize_t c = 0; c < cols; ++c) {
      S s;
      std::memcpy(&s, src + c * colStride, sizeof s);  // the array need not be aligned
      T v;
      if (!decide<T>(s, v)) return false;
      if (c < 3) dst[c] = v;
    }
  }
  return true;
}

// Reads a 2-D ndarray of a plain numeric dtype and tells whether it converts; nullopt for any
// other object, which then goes element by element.
template <class T>
std::optional<bool> loadArray(PyObject* o, Table<T>& t) {
  // Asking for NumPy's API would import NumPy: only do so for what is already an ndarray.
  if (std::strcmp(Py_TYPE(o)->tp_name, "numpy.ndarray") != 0) return std::nullopt;
  if (Py_TYPE(o) != py::detail::npy_api::get().PyArray_Type_) return std::nullopt;
  const auto a = py::reinterpret_borrow<py::array>(o);
  if (a.ndim() != 2) return std::nullopt;
  const py::dtype dt = a.dtype();
  // NumPy marks native byte order '=' (and '|' where order does not apply).
  if (dt.byteorder() != '=' && dt.byteorder() != '|') return std::nullopt;
  const char kind = dt.kind();
  const auto size = dt.itemsize();
  if (kind == 'b' && size == 1) return loadGrid<T, NumpyBool>(a, t);
  if (kind == 'i' && size == 1) return loadGrid<T, std::int8_t>(a, t);
  if (kind == 'i' && size == 2) return loadGrid<T, std::int16_t>(a, t);
  if (kind == 'i' && size == 4) return loadGrid<T, std::int32_t>(a, t);
  if (kind == 'i' && size == 8) return loadGrid<T, std::int64_t>(a, t);
  if (kind == 'u' && size == 1) return loadGrid<T, std::uint8_t>(a, t);
  if (kind == 'u' && size == 2) return loadGrid<T, std::uint16_t>(a, t);
  if (kind == 'u' && size == 4) return loadGrid<T, std::uint32_t>(a, t);
  if (kind == 'u' && size == 8) return loadGrid<T, std::uint64_t>(a, t);
  if (kind == 'f' && size == 4) return loadGrid<T, float>(a, t);
  if (kind == 'f' && size == 8) return loadGrid<T, double>(a, t);
  return std::nullopt;
}

}  // namespace sorvix::tables

namespace pybind11::detail {

template <class T>
struct type_caster<sorvix::Table<T>> {
  static_assert(std::is_same_v<T, std::uint32_t> || std::is_same_v<T, double>,
                "tables hold corner indices or coordinates");
  PYBIND11_TYPE_CASTER(sorvix::Table<T>,
                       const_name<sorvix::tables::kCoordinates<T>>("List[List[float]]",
                                                                   "List[List[int]]"));

  bool load(handle src, bool convert) {
    namespace tb = sorvix::tables;
    if (!tb::isTableSequence(src.ptr())) return false;
    value = sorvix::Table<T>{};
    if (convert) {
      if (const auto converted = tb::loadArray(src.ptr(), value)) return *converted;
    }
    return tb::loadElementwise(src.ptr(), convert, value);
  }

  // A new list of one new list per row, each of three new numbers.
  static handle cast(const sorvix::Table<T>& t, return_value_policy, handle) {
    // Each new row list counts as a container allocation, and a mesh's worth of them would set
    // off a growing series of full collections that can find nothing (rows hold numbers only).
    struct CollectorPause {
      int wasEnabled = PyGC_Disable();
      ~CollectorPause() {
        if (wasEnabled) PyGC_Enable();
      }
    } pause;
    list out(t.rows);
    for (std::size_t r = 0; r < t.rows; ++r) {
      PyObject* row = PyList_New(3);
      if (!row) throw error_already_set();
      PyList_SET_ITEM(out.ptr(), static_cast<ssize_t>(r), row);
      for (std::size_t c = 0; c < 3; ++c) {
        PyObject* v =
            make_caster<T>::cast(t.values[3 * r + c], return_value_policy::copy, {}).ptr();
        if (!v) throw error_already_set();
        PyList_SET_ITEM(row, static_cast<ssize_t>(c), v);
      }
    }
    return out.release();
  }
};

}  // namespace pybind11::detail
