// What the kernel cores of quarnel and sorvix share, free of Python: the view through which a
// checked array argument reaches them, and how their error messages are composed and raised.
// A core refuses a value by throwing std::invalid_argument (failValue), which the binding layer
// raises in Python as ValueError; cores are callable from plain C++ as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace qs {

// Raw pointer plus extents of one C-contiguous array; valid while the call's arguments are alive.
template <class T>
struct View {
  T* data = nullptr;
  std::vector<std::int64_t> shape;
  std::size_t size = 0;
  int ndim() const { return static_cast<int>(shape.size()); }
  std::size_t extent(int axis) const { return static_cast<std::size_t>(shape[axis]); }
};

// The same for an array read in place, whose axes may be strided: element (i, j, ...) is
// data[i * strides[0] + j * strides[1] + ...], strides in elements.
template <class T>
struct Strided : View<T> {
  std::vector<std::ptrdiff_t> strides;
};

template <class... A>
std::string cat(const A&... parts) {
  std::ostringstream s;
  (s << ... << parts);
  return s.str();
}

inline std::string shapeText(const std::vector<std::int64_t>& shape) {
  std::ostringstream s;
  s << '(';
  for (std::size_t i = 0; i < shape.size(); ++i) s << (i ? ", " : "") << shape[i];
  s << (shape.size() == 1 ? ",)" : ")");
  return s.str();
}

// NumPy's name of the dtype that holds T.
template <class T>
constexpr const char* dtypeName() {
  using U = std::remove_const_t<T>;
  if constexpr (std::is_same_v<U, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, std::uint8_t>) {
    return "uint8";
  } else if constexpr (std::is_same_v<U, std::uint16_t>) {
    return "uint16";
  } else if constexpr (std::is_same_v<U, std::uint32_t>) {
    return "uint32";
  } else if constexpr (std::is_same_v<U, std::int32_t>) {
    return "int32";
  } else if constexpr (std::is_same_v<U, std::uint64_t>) {
    return "uint64";
  } else {
    static_assert(std::is_same_v<U, std::int64_t>, "a dtype the kernels take");
    return "int64";
  }
}

// Whether two byte ranges [a, a + aBytes) and [b, b + bBytes) share a byte. C-contiguous arrays
// occupy one range each, so for them the test is exact.
inline bool overlaps(const void* a, std::size_t aBytes, const void* b, std::size_t bBytes) {
  const auto a0 = reinterpret_cast<std::uintptr_t>(a), b0 = reinterpret_cast<std::uintptr_t>(b);
  return aBytes != 0 && bBytes != 0 && a0 < b0 + bBytes && b0 < a0 + aBytes;
}

[[noreturn]] inline void failValue(const std::string& msg) {
  throw std::invalid_argument(msg);
}

// "<fn>: <name> must be a[n] [writable C-contiguous ]<dtype> array of shape <shape><extra>"
template <class T>
std::string expected(const char* fn, const char* name, const char* shape, bool written,
                     const std::string& extra = "") {
  const std::string dtype = dtypeName<T>();
  const char* article = written ? "a writable C-contiguous " : (dtype[0] == 'i' ? "an " : "a ");
  return cat(fn, ": ", name, " must be ", article, dtype, " array of shape ", shape, extra);
}

}  // namespace qs
