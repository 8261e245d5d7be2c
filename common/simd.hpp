// The widest instruction set that run-time dispatch may choose: what the processor supports,
// capped by the environment variable GRAINKIT_SIMD. Every kernel picks its vector path through
// simd::allows(); nothing else calls __builtin_cpu_supports.
//
// Levels, from the narrowest:
//   scalar  the portable C++ loops, the paths that processors without x86 vectors run (the
//           compiler may still auto-vectorise them for the build's baseline);
//   sse2    the x86-64 baseline: only the run scan of labelScan.hpp has a path of its own here;
//   avx2    the AVX2 paths of quarnel and of the correlation;
//   avx512  the AVX-512F path of the correlation.
// GRAINKIT_SIMD unset or empty means no cap. The variable is read once, when the module is
// imported (each module calls simd::level() from its init); an unknown value makes the import
// fail with the list of levels, so a mistyped cap never runs the native paths unnoticed. A cap
// above what the processor has is not an error: the level is then the processor's own.
// The modules expose the chosen level as `_simd_level`, for tests to check which path ran.
//
// Plain C++: included by kernel cores as well as by the bindings.
#pragma once

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace qs {
namespace simd {

enum class Level { scalar = 0, sse2 = 1, avx2 = 2, avx512 = 3 };

inline const char* name(Level l) {
  static const char* const names[] = {"scalar", "sse2", "avx2", "avx512"};
  return names[static_cast<int>(l)];
}

// The widest level the processor runs. AVX-512 also requires AVX2, which the AVX-512 paths mix
// in for their tails.
inline Level cpuLevel() {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    return __builtin_cpu_supports("avx512f") ? Level::avx512 : Level::avx2;
  }
  return __builtin_cpu_supports("sse2") ? Level::sse2 : Level::scalar;
#else
  return Level::scalar;
#endif
}

// The level named by GRAINKIT_SIMD, or cpuLevel() when it is unset or empty. Throws
// std::invalid_argument for any other value (pybind11 turns it into ImportError at import).
inline Level parseCap() {
  const Level cpu = cpuLevel();
  const char* cap = std::getenv("GRAINKIT_SIMD");
  if (cap == nullptr || *cap == '\0') return cpu;
  for (int l = 0; l <= static_cast<int>(Level::avx512); ++l) {
    if (std::strcmp(cap, name(Level(l))) == 0) return l < static_cast<int>(cpu) ? Level(l) : cpu;
  }
  throw std::invalid_argument(std::string("GRAINKIT_SIMD must be one of scalar, sse2, avx2, "
                                          "avx512 (or unset for no cap); got '") +
                              cap + "'");
}

// The level dispatch uses in this module; the first call, from the module's init, reads the
// environment, later calls return the same value.
inline Level level() {
  static const Level chosen = parseCap();
  return chosen;
}

// Whether a kernel may take its path for level l.
inline bool allows(Level l) {
  return static_cast<int>(level()) >= static_cast<int>(l);
}

}  // namespace simd
}  // namespace qs
