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

}  // namespace qs
