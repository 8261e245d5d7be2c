// The binding layer of quarnel and sorvix: each registered function declares its arguments once,
// and this one implementation converts them, checks them, releases the GIL and runs the kernel,
// watching for Ctrl-C. A module's bindings.cpp reads
//
//   const qs::Entry volumes =
//       qs::declare("volumes",
//                   qs::read<std::uint32_t>("labels", "(nz, ny, nx)", qs::rank(3)),
//                   qs::read<std::uint16_t>("boxes", "(L, 6)", qs::columns(6)),
//                   qs::written<std::uint32_t>("voxelCounts", "(L,)", qs::rowsOf("L", "boxes", 1)))
//           .calls([](const auto& labels, const auto& boxes, const auto& voxelCounts,
//                     qs::Interrupt& stop) { /* value checks, then the core */ });
//
// and registers it with qs::define(m, volumes, "docstring"); the core itself lives in a file
// that includes nothing of Python (core.hpp, interrupt.hpp), so that C++ can call it without an
// interpreter. The arguments, in order:
//   read<T>(name, shape, rule)                  an input: any array-like, cast by NumPy to an
//                                               aligned C-contiguous array of T; the kernel gets
//                                               a View<const T>
//   written<T>(name, shape, rule[, qs::apart])  an output, and
//   readWritten<T>(name, shape, rule[, apart])  an array read and then written in place: the
//                                               caller's own writable aligned C-contiguous
//                                               ndarray of exactly T (filling a converted
//                                               temporary would lose the result without a word);
//                                               the kernel gets a View<T>
//   inPlace<T>(name, shape, rule)               an input read in place: the caller's own ndarray
//                                               of exactly T whose last axis is contiguous (a
//                                               view of a larger array, strided along its other
//                                               axes; a misaligned one, as a buffer received
//                                               from another process can be, is read from an
//                                               aligned copy); the kernel gets a
//                                               Strided<const T>
//   value<T>(name)                              anything else pybind11 converts (int, tables)
// `shape` is the text that error messages show; `rule` is what is checked:
//   rank(n)                        n axes
//   columns(n)                     two axes, the second of n
//   sameShapeAs(other)             exactly the shape of an earlier argument
//   rowsOf(symbol, other, width)   at least as many rows of `width` entries as `other` (an earlier
//                                  argument) has along its first axis, addressed as flat offsets
//                                  row * width + column, so only the element count is checked
//   entriesOf(symbol, other)       at least as many elements as `other` has rows
//   sameRowsAs(symbol, other)      two axes, the first as long as `other`'s
// qs::apart on a written argument: it must not share memory with any other array argument.
// Arguments are checked in the declared order, then the apart rules, then the body runs with
// the GIL released. The body receives the checked arguments and a qs::Interrupt (interrupt.hpp);
// it must not touch Python. What it throws (std::invalid_argument from qs::failValue) reaches
// Python as ValueError; if a poll found a pending signal whose handler raised, that error
// (KeyboardInterrupt) is raised once the body returns. A body may return a value for pybind11 to
// convert, which then happens with the GIL held again; a NewArray<T> (a vector and a shape, made
// without the GIL) becomes an ndarray that owns the vector, without a copy.
// Parameters show in signatures as arg0, arg1, ...; a declaration made with declareNamed instead
// of declare gives them the declared names, so that they can also be passed by keyword.
#pragma once

#include "core.hpp"
#include "interrupt.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace qs {
namespace py = pybind11;

constexpr int kNpyAligned = 0x0100;  // NPY_ARRAY_ALIGNED
template <class T>
using In = py::array_t<T, py::array::c_style | py::array::forcecast | kNpyAligned>;

// An array the kernel writes or reads in place: taken as the caller's object and checked by the
// layer, which can name it.
template <class T>
struct Given {
  py::object obj;
};
template <class T>
using Out = Given<T>;

// An array made by a body without the GIL, returned as an ndarray that owns `values`; or, made by
// uninitialised(), storage at data() for a result whose every element the core writes, allocated
// as NumPy allocates a large array (on huge pages where the system has them: a volume-sized
// result otherwise costs a page fault per 4 KiB).
template <class T>
struct NewArray {
  static_assert(std::is_trivially_copyable_v<T>, "uninitialised storage holds plain values");
  NewArray(std::vector<T> v, std::vector<py::ssize_t> s)
      : values(std::move(v)), shape(std::move(s)) {}

  static NewArray uninitialised(std::vector<py::ssize_t> shape) {
    std::size_t bytes = sizeof(T);
    for (py::ssize_t e : shape) bytes *= std::size_t(e);
    NewArray a({}, std::move(shape));
    a.storage.reset(static_cast<T*>(std::malloc(bytes ? bytes : 1)));
    if (!a.storage) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    constexpr std::size_t kHuge = std::size_t(4) << 20, kPage = 4096;
    if (bytes >= kHuge) {
      const auto at = reinterpret_cast<std::uintptr_t>(a.storage.get());
      const std::uintptr_t first = (at + kPage - 1) & ~(kPage - 1);
      madvise(reinterpret_cast<void*>(first), (at + bytes - first) & ~(kPage - 1), MADV_HUGEPAGE);
    }
#endif
    return a;
  }
  T* data() { return storage ? storage.get() : values.data(); }

  struct Free {
    void operator()(T* p) const { std::free(p); }
  };
  std::vector<T> values;
  std::vector<py::ssize_t> shape;
  std::unique_ptr<T, Free> storage;
};

[[noreturn]] inline void failType(const std::string& msg) {
  throw py::type_error(msg);
}

// ------------------------------------------------------------------------------ declarations

struct Shape {
  enum Kind : unsigned char { kAny, kRank, kColumns, kSameAs, kRowsOf, kEntriesOf, kSameRowsAs };
  Kind kind = kAny;
  int n = 0;                     // axes, columns or row width
  const char* symbol = nullptr;  // how messages name the other argument's extent ("L", "N")
  const char* other = nullptr;   // the earlier argument the rule refers to
};
constexpr Shape anyShape() {
  return {};
}
constexpr Shape rank(int n) {
  return {Shape::kRank, n, nullptr, nullptr};
}
constexpr Shape columns(int n) {
  return {Shape::kColumns, n, nullptr, nullptr};
}
constexpr Shape sameShapeAs(const char* other) {
  return {Shape::kSameAs, 0, nullptr, other};
}
constexpr Shape rowsOf(const char* symbol, const char* other, int width) {
  return {Shape::kRowsOf, width, symbol, other};
}
constexpr Shape entriesOf(const char* symbol, const char* other) {
  return {Shape::kEntriesOf, 0, symbol, other};
}
constexpr Shape sameRowsAs(const char* symbol, const char* other) {
  return {Shape::kSameRowsAs, 2, symbol, other};
}

enum Sharing : bool { mayShare = false, apart = true };

class Checks;

enum class Access { read, written, readWritten, inPlace };

template <class T, Access A>
struct ArrayArg {
  static constexpr bool kWritten = A == Access::written || A == Access::readWritten;
  using Param = std::conditional_t<A == Access::read, In<T>, Given<T>>;
  using Checked = std::conditional_t<A == Access::inPlace, Strided<const T>,
                                     View<std::conditional_t<kWritten, T, const T>>>;
  const char* name;
  const char* shape;
  Shape rule;
  Sharing sharing;
  Checked check(Checks& checks, const Param& p) const;
};

template <class T>
struct ValueArg {
  using Param = T;
  using Checked = const T&;
  const char* name;
  const T& check(Checks&, const T& p) const { return p; }
};

template <class T>
ArrayArg<T, Access::read> read(const char* name, const char* shape, Shape rule = anyShape()) {
  return {name, shape, rule, mayShare};
}
template <class T>
ArrayArg<T, Access::written> written(const char* name, const char* shape, Shape rule = anyShape(),
                                     Sharing sharing = mayShare) {
  return {name, shape, rule, sharing};
}
template <class T>
ArrayArg<T, Access::readWritten> readWritten(const char* name, const char* shape,
                                             Shape rule = anyShape(), Sharing sharing = mayShare) {
  return {name, shape, rule, sharing};
}
template <class T>
ArrayArg<T, Access::inPlace> inPlace(const char* name, const char* shape, Shape rule = anyShape()) {
  return {name, shape, rule, mayShare};
}
template <class T>
ValueArg<T> value(const char* name) {
  return {name};
}

// ---------------------------------------------------------------------------------- checks

// The arrays of one call seen so far, and the checks that relate them.
class Checks {
 public:
  explicit Checks(const char* fn) : fn_(fn) {}

  template <class T>
  View<const T> input(const char* name, const char* shape, const Shape& rule, const In<T>& a) {
    View<const T> v;
    v.data = a.data();
    v.shape.assign(a.shape(), a.shape() + a.ndim());
    v.size = static_cast<std::size_t>(a.size());
    applyRule<T>(name, shape, rule, v.shape, v.size, false);
    note(name, v, false, mayShare);
    return v;
  }

  // An output must be the caller's own writable, aligned, C-contiguous ndarray of exactly T.
  template <class T>
  View<T> output(const char* name, const char* shape, const Shape& rule, Sharing sharing,
                 const Out<T>& o) {
    const std::string want = expected<T>(fn_, name, shape, true);
    py::array a = exactly<T>(want, o.obj);
    const int flags = py::detail::array_proxy(a.ptr())->flags;
    if (!(flags & py::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_)) {
      failValue(cat(want, "; got a non-contiguous array"));
    }
    if (!(flags & kNpyAligned)) failValue(cat(want, "; got a misaligned array"));
    if (!(flags & py::detail::npy_api::NPY_ARRAY_WRITEABLE_)) {
      failValue(cat(want, "; got a read-only array"));
    }
    View<T> v;
    v.data = static_cast<T*>(a.mutable_data());
    v.shape.assign(a.shape(), a.shape() + a.ndim());
    v.size = static_cast<std::size_t>(a.size());
    applyRule<T>(name, shape, rule, v.shape, v.size, true);
    note(name, v, true, sharing);
    return v;
  }

  // An array read in place must be the caller's own ndarray of exactly T whose last axis is
  // contiguous; its other strides are whole elements, of either sign.
  template <class T>
  Strided<const T> inPlace(const char* name, const char* shape, const Shape& rule,
                           const Given<T>& g) {
    const std::string want = expected<T>(fn_, name, shape, false);
    py::array a = exactly<T>(want, g.obj);
    if (!(py::detail::array_proxy(a.ptr())->flags & kNpyAligned)) {
      a = In<T>::ensure(a);  // the same values, in an aligned C-contiguous copy
      if (!a) throw py::error_already_set();
      kept_.push_back(a);
    }
    Strided<const T> v;
    v.data = static_cast<const T*>(a.data());
    v.shape.assign(a.shape(), a.shape() + a.ndim());
    v.size = static_cast<std::size_t>(a.size());
    applyRule<T>(name, shape, rule, v.shape, v.size, false);
    // Bytes from the lowest to past the highest element, for the apart rules.
    std::ptrdiff_t lo = 0, hi = v.size ? std::ptrdiff_t(sizeof(T)) : 0;
    for (int d = 0; d < a.ndim(); ++d) {
      const py::ssize_t stride = a.strides(d), n = a.shape(d);
      const bool last = d + 1 == a.ndim();
      // An array with no element has no layout to honour (NumPy gives it zero strides).
      if (v.size && n > 1 &&
          (last ? stride != py::ssize_t(sizeof(T)) : stride % py::ssize_t(sizeof(T)))) {
        failValue(cat(want, " whose rows are contiguous; got strides ",
                      shapeText(std::vector<std::int64_t>(a.strides(), a.strides() + a.ndim()))));
      }
      v.strides.push_back(stride / std::ptrdiff_t(sizeof(T)));
      if (v.size) (stride < 0 ? lo : hi) += stride * (n - 1);
    }
    seen_.push_back(
        {name, v.shape, static_cast<const char*>(a.data()) + lo, std::size_t(hi - lo), false});
    return v;
  }

  // Every array declared apart against every other one. A pair of two such arrays is named by
  // the later one ("contactTable must not share memory with contactCounts").
  void checkApart() const {
    for (std::size_t s = 0; s < seen_.size(); ++s) {
      if (!seen_[s].apart) continue;
      for (std::size_t o = 0; o < seen_.size(); ++o) {
        if (o == s || (seen_[o].apart && o > s)) continue;
        const Seen &a = seen_[s], &b = seen_[o];
        if (overlaps(a.data, a.bytes, b.data, b.bytes)) {
          failValue(cat(fn_, ": ", a.name, " must not share memory with ", b.name));
        }
      }
    }
  }

 private:
  struct Seen {
    const char* name;
    std::vector<std::int64_t> shape;
    const void* data;
    std::size_t bytes;
    bool apart;
  };

  // The caller's own ndarray of exactly T, or TypeError.
  template <class T>
  static py::array exactly(const std::string& want, const py::object& obj) {
    const auto& api = py::detail::npy_api::get();
    if (!api.PyArray_Check_(obj.ptr())) failType(cat(want, "; got ", Py_TYPE(obj.ptr())->tp_name));
    auto a = py::reinterpret_borrow<py::array>(obj);
    if (!api.PyArray_EquivTypes_(a.dtype().ptr(), py::dtype::of<T>().ptr())) {
      failType(cat(want, "; got ", std::string(py::str(a.dtype()))));
    }
    return a;
  }

  template <class V>
  void note(const char* name, const V& v, bool written, Sharing sharing) {
    seen_.push_back(
        {name, v.shape, v.data, v.size * sizeof(*v.data), written && sharing == Sharing::apart});
  }

  const Seen& find(const char* name) const {
    for (const Seen& s : seen_) {
      if (std::strcmp(s.name, name) == 0) return s;
    }
    throw std::logic_error(cat(fn_, ": a rule refers to ", name, ", not declared before it"));
  }

  std::size_t rowsOf(const char* name) const {
    const Seen& s = find(name);
    return s.shape.empty() ? 0 : static_cast<std::size_t>(s.shape[0]);
  }

  template <class T>
  void applyRule(const char* name, const char* shape, const Shape& rule,
                 const std::vector<std::int64_t>& got, std::size_t size, bool written) const {
    const auto fail = [&](const std::string& extra, const std::string& between = "") {
      failValue(cat(expected<T>(fn_, name, shape, written, extra), between, "; got shape ",
                    shapeText(got)));
    };
    const int ndim = static_cast<int>(got.size());
    switch (rule.kind) {
      case Shape::kAny:
        return;
      case Shape::kRank:
        if (ndim != rule.n) fail("");
        return;
      case Shape::kColumns:
        if (ndim != 2 || got[1] != rule.n) fail("");
        return;
      case Shape::kSameAs: {
        const std::vector<std::int64_t>& want = find(rule.other).shape;
        if (got != want) fail(cat(" = ", shapeText(want)));
        return;
      }
      case Shape::kRowsOf: {
        const std::size_t rows = rowsOf(rule.other);
        if (ndim < 1 || size / std::size_t(rule.n) < rows)
          fail(cat(" with ", rule.symbol, " = ", rows));
        return;
      }
      case Shape::kEntriesOf: {
        const std::size_t n = rowsOf(rule.other);
        if (size < n) fail(cat(" with ", rule.symbol, " = ", n));
        return;
      }
      case Shape::kSameRowsAs: {
        if (ndim != 2) fail("");
        const std::size_t rows = rowsOf(rule.other);
        if (std::size_t(got[0]) != rows) {
          fail(cat(" with ", rule.symbol, " = ", rows), cat(", as many rows as ", rule.other));
        }
        return;
      }
    }
  }

  const char* fn_;
  std::vector<Seen> seen_;
  std::vector<py::object> kept_;  // copies that the call reads
};

template <class T, Access A>
auto ArrayArg<T, A>::check(Checks& checks, const Param& p) const -> Checked {
  if constexpr (A == Access::inPlace) {
    return checks.inPlace<T>(name, shape, rule, p);
  } else if constexpr (kWritten) {
    return checks.output<T>(name, shape, rule, sharing, p);
  } else {
    return checks.input<T>(name, shape, rule, p);
  }
}

// ------------------------------------------------------------------------------ the call

// Pending signals for an Interrupt: only the main thread runs Python's signal handlers, so a call
// from any other thread is never polled.
class Signals {
 public:
  Signals() : main_(isMainThread()) {}
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  bool polled() const { return main_; }

  // Runs on the calling thread with the GIL released: takes it for the handlers and gives it back.
  static bool poll(void* self) {
    auto* s = static_cast<Signals*>(self);
    const PyGILState_STATE state = PyGILState_Ensure();
    if (PyErr_CheckSignals() != 0) s->raised_ = true;
    PyGILState_Release(state);
    return s->raised_;
  }

  // With the GIL held: the error a handler raised, if one did.
  void raisePending() const {
    if (raised_) throw py::error_already_set();
  }

 private:
  static bool isMainThread() {
#if PY_VERSION_HEX < 0x030D0000
    return _PyOS_IsMainThread() != 0;
#else
    return true;  // elsewhere PyErr_CheckSignals itself does nothing
#endif
  }
  bool main_;
  bool raised_ = false;
};

namespace detail {
template <class Body, class... A, std::size_t... I, class... P>
auto call(const char* fn, const std::tuple<A...>& declared, const Body& body,
          std::index_sequence<I...>, const P&... p) {
  Checks checks(fn);
  // Braces: the arguments are checked in the declared order.
  const std::tuple<typename A::Checked...> args{std::get<I>(declared).check(checks, p)...};
  checks.checkApart();

  Signals signals;
  Interrupt stop = signals.polled() ? Interrupt(&Signals::poll, &signals) : Interrupt();
  using R = decltype(body(std::get<I>(args)..., stop));
  try {
    if constexpr (std::is_void_v<R>) {
      {
        py::gil_scoped_release release;
        body(std::get<I>(args)..., stop);
      }
      signals.raisePending();
    } else {
      R result = [&] {
        py::gil_scoped_release release;
        return body(std::get<I>(args)..., stop);
      }();
      signals.raisePending();
      return result;
    }
  } catch (const py::error_already_set&) {
    throw;
  } catch (...) {
    signals.raisePending();  // an interrupt wins over what the stopped core threw
    throw;
  }
}
}  // namespace detail

// A declared function, ready to be registered with define().
struct Entry {
  const char* name;
  std::function<void(py::module_&, const char*)> define;
};

namespace detail {
template <class F, class... A, std::size_t... I>
void defineNamed(py::module_& m, const char* name, F&& f, const std::tuple<A...>& declared,
                 const char* doc, std::index_sequence<I...>) {
  m.def(name, std::forward<F>(f), py::arg(std::get<I>(declared).name)..., doc);
}
}  // namespace detail

template <class... A>
struct Declaration {
  const char* fn;
  std::tuple<A...> args;
  bool named = false;

  template <class Body>
  Entry calls(Body body) const {
    const char* name = fn;
    const std::tuple<A...> declared = args;
    const bool withNames = named;
    return {fn, [name, declared, body, withNames](py::module_& m, const char* doc) {
              auto f = [name, declared, body](const typename A::Param&... p) {
                return detail::call(name, declared, body, std::index_sequence_for<A...>{}, p...);
              };
              if (withNames) {
                detail::defineNamed(m, name, f, declared, doc, std::index_sequence_for<A...>{});
              } else {
                m.def(name, f, doc);
              }
            }};
  }
};

template <class... A>
Declaration<A...> declare(const char* fn, A... args) {
  return {fn, std::tuple<A...>(args...)};
}
template <class... A>
Declaration<A...> declareNamed(const char* fn, A... args) {
  return {fn, std::tuple<A...>(args...), true};
}

inline void define(py::module_& m, const Entry& entry, const char* doc) {
  entry.define(m, doc);
}

}  // namespace qs

namespace pybind11::detail {
// An output or an array read in place passes through untouched, to be checked by the layer; its
// signature text is the one of the array type it stands for.
template <class T>
struct type_caster<qs::Given<T>> {
  PYBIND11_TYPE_CASTER(qs::Given<T>, handle_type_name<array_t<T>>::name);
  bool load(handle src, bool) {
    value.obj = reinterpret_borrow<object>(src);
    return true;
  }
  static handle cast(const qs::Given<T>& o, return_value_policy, handle) { return o.obj.inc_ref(); }
};

// A new array leaves its vector to the ndarray, which frees it with itself.
template <class T>
struct type_caster<qs::NewArray<T>> {
  PYBIND11_TYPE_CASTER(qs::NewArray<T>, handle_type_name<array_t<T>>::name);
  bool load(handle, bool) { return false; }
  static handle cast(qs::NewArray<T>&& a, return_value_policy, handle) {
    if (a.storage) {
      T* data = a.storage.release();
      capsule owner(data, [](void* p) { std::free(p); });
      return array_t<T>(a.shape, data, owner).release();
    }
    auto* heap = new std::vector<T>(std::move(a.values));
    capsule owner(heap, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return array_t<T>(a.shape, heap->data(), owner).release();
  }
};
}  // namespace pybind11::detail
