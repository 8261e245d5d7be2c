// Hand-written argument checks, kept only for the sorvix kernels until they declare their
// arguments through binding.hpp, which holds the types and the checks themselves; this file then
// goes away.
#pragma once

#include "binding.hpp"

#include <type_traits>

namespace qs {

struct Param {
  const char* fn;
  const char* name;
  const char* shape;  // e.g. "(L, 6)", "(nz, ny, nx)"
};

template <class T>
std::string expected(const Param& p, bool output, const std::string& extra = "") {
  return expected<T>(p.fn, p.name, p.shape, output, extra);
}

template <class T>
View<const T> view(const In<T>& a) {
  View<const T> v;
  v.data = a.data();
  v.shape.assign(a.shape(), a.shape() + a.ndim());
  v.size = static_cast<std::size_t>(a.size());
  return v;
}

template <class T>
View<T> view(const Param& p, const Out<T>& o) {
  Checks checks(p.fn);
  return checks.output<T>(p.name, p.shape, anyShape(), mayShare, o);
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

template <class V>
void requireShape(const Param& p, const V& v, const std::vector<std::int64_t>& shape, bool output) {
  using T = std::remove_const_t<std::remove_pointer_t<decltype(v.data)>>;
  if (v.shape != shape) {
    failValue(cat(expected<T>(p, output, cat(" = ", shapeText(shape))), "; got shape ",
                  shapeText(v.shape)));
  }
}

template <class A, class B>
bool sharesMemory(const View<A>& a, const View<B>& b) {
  const auto a0 = reinterpret_cast<std::uintptr_t>(a.data);
  const auto b0 = reinterpret_cast<std::uintptr_t>(b.data);
  const std::uintptr_t a1 = a0 + a.size * sizeof(A), b1 = b0 + b.size * sizeof(B);
  return a.size != 0 && b.size != 0 && a0 < b1 && b0 < a1;
}

template <class A, class B>
void requireApart(const Param& p, const View<A>& a, const char* otherName, const View<B>& b) {
  if (sharesMemory(a, b))
    failValue(cat(p.fn, ": ", p.name, " must not share memory with ", otherName));
}

}  // namespace qs
