// The exact Euclidean distance transform and nearest-feature transform of grainkit, free of
// Python: for every voxel, the nearest nonzero voxel of a label volume (its "feature"), with
// voxel sides (sz, sy, sx), and from it either the distance (distanceMap) or the feature's label
// (nearestLabel).
//
// Separable (Meijster, Roerdink and Hesselink; Felzenszwalb and Huttenlocher): along x the
// nearest feature of each row; along y and then z, for every line, the lower envelope of the
// parabolas left by the previous pass. A pass does not carry distances but the nearest feature
// itself: after the y pass a voxel holds the (y, x) of the nearest feature of its plane, packed
// into 32 bits in the output's own storage, so the distance map needs no scratch volume and the
// z pass computes every distance afresh from coordinates (no rounding is carried from pass to
// pass). nearestLabel also carries each feature's label, in a scratch of 4 bytes per voxel.
//
// The y and z passes take lines in tiles of 16 adjacent columns, read a cache line at a time.
// In a dense packing the keys (squared distances of the previous pass) of a tile are mostly
// small; such a tile is solved by an exact window search, vectorised across its 16 lines
// (windowTile), and any other one by an envelope per line.
// A plane too large for a core's cache takes its x and y passes strip of columns by strip, the
// x pass of a strip just before its y pass, so that the y pass reads from cache what the x pass
// wrote (rows carry their nearest feature left of the strip and the first one right of it).
//
// Ties: among features at the same distance, the one with the smallest flat (C-order) index wins.
// The x pass keeps the left one of two equidistant features, the y and z passes the parabola of
// the smaller index where two meet; taken in the order x, y, z this picks the smallest z, then y,
// then x: the smallest flat index. With cubic voxels every comparison is made in integers and is
// exact, so the rule holds without exception; with other voxel shapes the envelopes are computed
// in double precision, from differences of coordinates only (the same line gives the same choices
// wherever it lies in the volume).
//
// The result of a voxel depends on its lines only, never on how lines are shared among threads:
// the same bits for any thread count. Work is split in batches between which the calling thread
// asks the interrupt (interrupt.hpp); the parallel regions throw nothing (scratch is allocated
// before them).
#pragma once

#include "core.hpp"
#include "interrupt.hpp"
#include "simd.hpp"

#include <omp.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <vector>

namespace gkdist {

using i64 = std::int64_t;
using u64 = std::uint64_t;
using u32 = std::uint32_t;
// The output's storage holds packed features before it holds the result: read and written
// through this type, which may alias a float.
using u32a = std::uint32_t __attribute__((may_alias));

// A voxel with no feature in its plane (packed) or line.
constexpr u32 kNone = 0xFFFFFFFFu;
// Packing (y, x) into 32 bits bounds those extents; kNone stays apart from every packed pair.
constexpr i64 kMaxYX = 65535;
// Columns per tile of the y and z passes: a tile's reads are whole cache lines of 64 bytes.
constexpr i64 kTile = 16;

// A label volume read in place: rows contiguous, planes and rows strided (in elements).
template <class L>
struct Labels {
  const L* data;
  i64 nz, ny, nx;
  std::ptrdiff_t sz, sy;
  const L* row(i64 z, i64 y) const { return data + z * sz + y * sy; }
};

// Voxel sides and whether they are all equal (the exact integer envelopes).
struct Sides {
  double z, y, x;
  bool cubic() const { return z == y && y == x; }
};

// ------------------------------------------------------------------------------ envelopes

namespace detail {

constexpr i64 kInfI = std::numeric_limits<i64>::max();

// Lines are read and written with a stride st (the lanes of a tile lie side by side).
// best[x] for x in qlo .. qhi: the index q in lo .. hi minimising f[q] + (x - q)^2 over the
// samples with f[q] < kInfI (the smallest such q on ties), or -1 when there is none; in integers,
// so exact, and without a division. Stack entry k > 0 holds parabola v[k] and where it starts
// to win over v[k - 1]: at x with (x - v[k - 1]) * den[k] > num[k]. The pop test compares two
// such fractions across in P: 64 bits hold it for lines of up to kShortLine samples (keys below
// 2^34 as y and x are, offsets below 2^16: each product below 4 * 2^48 + 2^35 * 2^17 < 2^53),
// 128 bits for any line; the query fits in 64 bits.
constexpr i64 kShortLine = 65535;

template <class P>
inline void envelopeInt(const i64* f, i64 st, i64 lo, i64 hi, i64 qlo, i64 qhi, std::int32_t* best,
                        std::int32_t* v, i64* num, i64* den) {
  i64 k = -1;
  for (i64 q = lo; q <= hi; ++q) {
    if (f[q * st] == kInfI) continue;
    i64 n = 0, d2 = 1;
    while (k >= 0) {
      const i64 p = v[k], d = q - p;
      n = (f[q * st] - f[p * st]) + d * d;  // q wins over p at (x - p) * 2d > n
      d2 = 2 * d;
      // v[k] wins nowhere when q takes over no later than v[k] does:
      // p + n / d2 <= v[k - 1] + num[k] / den[k].
      if (k > 0 && P(p - v[k - 1]) * d2 * den[k] + P(n) * den[k] <= P(num[k]) * d2) {
        --k;
      } else {
        break;
      }
    }
    ++k;
    v[k] = std::int32_t(q);
    num[k] = n;
    den[k] = d2;
  }
  if (k < 0) {
    for (i64 x = qlo; x <= qhi; ++x) best[x * st] = -1;
    return;
  }
  num[k + 1] = 0;  // a sentinel that never wins: 0 > 0 is false
  den[k + 1] = 0;
  i64 j = 0;
  for (i64 x = qlo; x <= qhi; ++x) {
    while ((x - v[j]) * den[j + 1] > num[j + 1]) ++j;
    best[x * st] = v[j];
  }
}

// The same with weight w: f[q * st] + w (x - q)^2, in double precision; f[q * st] = +inf holds no
// parabola. thr[k]: the offset x - v[k - 1] beyond which v[k] wins over v[k - 1], relative so
// that a line's choices do not depend on where it lies.
inline void envelopeReal(const double* f, i64 st, i64 lo, i64 hi, i64 qlo, i64 qhi, double w,
                         std::int32_t* best, std::int32_t* v, double* thr) {
  i64 k = -1;
  for (i64 q = lo; q <= hi; ++q) {
    if (std::isinf(f[q * st])) continue;
    double s = 0;
    while (k >= 0) {
      const i64 p = v[k];
      const double d = double(q - p);
      s = ((f[q * st] - f[p * st]) + w * d * d) / (2.0 * w * d);
      if (k > 0 && s + double(p - v[k - 1]) <= thr[k]) {
        --k;
      } else {
        break;
      }
    }
    ++k;
    v[k] = std::int32_t(q);
    thr[k] = s;
  }
  if (k < 0) {
    for (i64 x = qlo; x <= qhi; ++x) best[x * st] = -1;
    return;
  }
  thr[k + 1] = std::numeric_limits<double>::infinity();
  i64 j = 0;
  for (i64 x = qlo; x <= qhi; ++x) {
    while (thr[j + 1] < double(x - v[j])) ++j;
    best[x * st] = v[j];
  }
}

// best[x] for the whole line of n samples. A sample with f = 0 is its own best, and for x beyond
// it no parabola on its other side can win or tie (f[p * st] + w (x - p)^2 > w (x - q)^2): the line
// splits into independent runs between its zeros, and in a dense packing most samples are zeros.
template <class F, class Envelope>
inline void envelopeRuns(const F* f, i64 st, i64 n, std::int32_t* best, Envelope run) {
  i64 prev = -1;  // the last zero
  for (i64 q = 0; q <= n; ++q) {
    if (q < n && f[q * st] != F(0)) continue;
    if (q < n) best[q * st] = std::int32_t(q);
    if (q - prev > 1) run(prev < 0 ? 0 : prev, q < n ? q : n - 1, prev + 1, q - 1);
    prev = q;
  }
}

// The largest key of a tile that the window search takes (see windowTile): beyond it the
// envelopes, whose cost does not grow with the distance, are faster.
constexpr i64 kWindowKey = 576;

// The window search of a tile of kTile lines (cubic voxels, no sample without a feature):
// best[q][t] = the p minimising f[p][t] + (q - p)^2, the smallest on ties. Sample q's own key
// bounds its minimum, so p with (q - p)^2 > f[q][t] can neither win nor tie: p runs over
// |q - p| <= radius[q] = isqrt(max over the lanes of f[q][t]), in increasing order, a strict
// comparison keeping the first of equal values. The lanes lie side by side and keys and sums
// stay below 2 * kWindowKey, so one vector of 16 int32 holds a sample of every lane.
static_assert(kTile == 16, "a tile is one vector of 16 int32 lanes");
using Lanes = std::int32_t __attribute__((vector_size(64)));

inline __attribute__((always_inline)) void windowTileBody(const std::int32_t* f, i64 n,
                                                          const std::int32_t* radius,
                                                          std::int32_t* best) {
  for (i64 q = 0; q < n; ++q) {
    const i64 r = radius[q];
    const i64 lo = q - r < 0 ? 0 : q - r, hi = q + r >= n ? n - 1 : q + r;
    Lanes bv = Lanes{} + std::numeric_limits<std::int32_t>::max();
    Lanes bi = Lanes{};
    for (i64 p = lo; p <= hi; ++p) {
      Lanes row;
      std::memcpy(&row, f + p * kTile, sizeof row);
      const Lanes c = row + std::int32_t((q - p) * (q - p));
      const auto better = c < bv;
      bv = better ? c : bv;
      bi = better ? Lanes{} + std::int32_t(p) : bi;
    }
    std::memcpy(best + q * kTile, &bi, sizeof bi);
  }
}

inline void windowTileScalar(const std::int32_t* f, i64 n, const std::int32_t* r,
                             std::int32_t* best) {
  windowTileBody(f, n, r, best);
}
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) inline void windowTileAvx2(const std::int32_t* f, i64 n,
                                                           const std::int32_t* r,
                                                           std::int32_t* best) {
  windowTileBody(f, n, r, best);
}
__attribute__((target("avx2,avx512f"))) inline void windowTileAvx512(const std::int32_t* f, i64 n,
                                                                     const std::int32_t* r,
                                                                     std::int32_t* best) {
  windowTileBody(f, n, r, best);
}
#endif

using WindowTileFn = void (*)(const std::int32_t*, i64, const std::int32_t*, std::int32_t*);

inline WindowTileFn pickWindowTile() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (qs::simd::allows(qs::simd::Level::avx512)) return windowTileAvx512;
  if (qs::simd::allows(qs::simd::Level::avx2)) return windowTileAvx2;
#endif
  return windowTileScalar;
}

// floor(sqrt(k)) for 0 <= k <= kWindowKey, from a table made at compile time (nothing is
// allocated, nor can throw, inside the parallel regions that read it).
struct RootTable {
  std::int32_t root[kWindowKey + 1] = {};
  constexpr RootTable() {
    std::int32_t r = 0;
    for (i64 k = 0; k <= kWindowKey; ++k) {
      while (i64(r + 1) * (r + 1) <= k) ++r;
      root[k] = r;
    }
  }
};
constexpr RootTable kRoots{};

inline std::int32_t isqrt(i64 k) {
  return kRoots.root[k];
}

// Per-thread scratch of the y and z passes, for lines of up to n samples.
struct Scratch {
  std::vector<u32> feature;     // kTile lines: the previous pass's feature per sample
  std::vector<u32> label;       // kTile lines: its label (nearestLabel's z pass)
  std::vector<i64> keyInt;      // kTile lines: its squared distance (cubic voxels)
  std::vector<double> keyReal;  // the same, weighted
  std::vector<std::int32_t> best;
  std::vector<std::int32_t> v;
  std::vector<i64> numInt, denInt;
  std::vector<double> thrReal;
  std::vector<std::int32_t> radius;  // per sample: the window of windowTile
  std::vector<std::int32_t> key32;   // the keys for windowTile, where all are small
  std::vector<i64> last, ahead;      // per row of a plane: the carries of stripPass
  Scratch(i64 n, bool cubic)
      : feature(std::size_t(n * kTile)),
        label(std::size_t(n * kTile)),
        keyInt(cubic ? std::size_t(n * kTile) : 0),
        keyReal(cubic ? 0 : std::size_t(n * kTile)),
        best(std::size_t(n * kTile)),
        v(std::size_t(n)),
        numInt(cubic ? std::size_t(n + 1) : 0),
        denInt(cubic ? std::size_t(n + 1) : 0),
        thrReal(cubic ? 0 : std::size_t(n + 1)),
        radius(cubic ? std::size_t(n) : 0),
        key32(cubic ? std::size_t(n * kTile) : 0),
        last(std::size_t(n)),
        ahead(std::size_t(n)) {}
};

inline void envelopeLine(Scratch& s, i64 t, i64 n, double w, bool cubic) {
  std::int32_t* best = &s.best[std::size_t(t)];
  if (cubic) {
    const i64* f = &s.keyInt[std::size_t(t)];
    envelopeRuns(f, kTile, n, best, [&](i64 lo, i64 hi, i64 qlo, i64 qhi) {
      if (n <= kShortLine) {
        envelopeInt<i64>(f, kTile, lo, hi, qlo, qhi, best, s.v.data(), s.numInt.data(),
                         s.denInt.data());
      } else {
        envelopeInt<__int128>(f, kTile, lo, hi, qlo, qhi, best, s.v.data(), s.numInt.data(),
                              s.denInt.data());
      }
    });
  } else {
    const double* f = &s.keyReal[std::size_t(t)];
    envelopeRuns(f, kTile, n, best, [&](i64 lo, i64 hi, i64 qlo, i64 qhi) {
      envelopeReal(f, kTile, lo, hi, qlo, qhi, w, best, s.v.data(), s.thrReal.data());
    });
  }
}

// Records sample q's largest key over the tile's w lanes (cubic voxels) and clears the unused
// lanes, which the window search reads too; returns that largest key.
inline i64 closeRow(Scratch& s, i64 q, i64 w) {
  const i64* row = &s.keyInt[std::size_t(q * kTile)];
  std::int32_t* small = &s.key32[std::size_t(q * kTile)];
  i64 top = 0;
  for (i64 t = 0; t < w; ++t) {
    top = std::max(top, row[t]);
    small[t] = std::int32_t(std::min(row[t], kWindowKey + 1));
  }
  for (i64 t = w; t < kTile; ++t) small[t] = 0;
  s.radius[std::size_t(q)] = isqrt(std::min(top, kWindowKey));
  return top;
}

// best for the tile's w lines of n samples: the window search when every key is small, else
// one envelope per line.
inline void solveTile(Scratch& s, i64 n, i64 w, double weight, bool cubic, i64 top) {
  if (cubic && top <= kWindowKey) {
    pickWindowTile()(s.key32.data(), n, s.radius.data(), s.best.data());
    return;
  }
  for (i64 t = 0; t < w; ++t) envelopeLine(s, t, n, weight, cubic);
}

// Along x: the nearest feature of each voxel of row (z, y), the left one of two at the same
// distance; kNone in a row without one.
// Given rowLabel, also the label of that feature (0 without one), read here from the row in
// cache, instead of from the plane where the y pass needs it.
template <class L>
inline void rowPass(const Labels<L>& lab, u32a* work, i64 z, i64 y, u32* rowLabel) {
  const L* in = lab.row(z, y);
  u32a* out = work + (z * lab.ny + y) * lab.nx;
  const i64 nx = lab.nx;
  u32* lbl = rowLabel == nullptr ? nullptr : rowLabel + (z * lab.ny + y) * nx;
  // No feature on a side: one farther than any on the other side (selects, not branches).
  constexpr i64 kFar = i64(1) << 40;
  i64 last = -1;
  for (i64 x = 0; x < nx; ++x) {
    last = in[x] != 0 ? x : last;
    out[x] = last < 0 ? kNone : u32(last);
  }
  if (last < 0) {  // no feature: every voxel already holds kNone
    if (lbl != nullptr) std::fill(lbl, lbl + nx, 0u);
    return;
  }
  i64 next = kFar;
  for (i64 x = nx - 1; x >= 0; --x) {
    next = in[x] != 0 ? x : next;
    const u32 l = out[x];
    const i64 left = l == kNone ? -kFar : i64(l);
    const i64 pick = next - x < x - left ? next : left;
    out[x] = u32(pick);
    if (lbl != nullptr) lbl[x] = u32(in[pick]);
  }
}

// rowPass on rows y .. y + 3 of plane z at once: each row's scan is a chain of selects, one
// voxel after the other, and four independent chains keep the processor's units busy.
template <bool kLabels, class L>
inline void rowPass4(const Labels<L>& lab, u32a* work, i64 z, i64 y, u32* rowLabel) {
  constexpr int kRows = 4;
  constexpr i64 kFar = i64(1) << 40;
  const i64 nx = lab.nx;
  const L* in[kRows];
  u32a* out[kRows];
  u32* lbl[kRows];
  i64 last[kRows], next[kRows];
  for (int r = 0; r < kRows; ++r) {
    in[r] = lab.row(z, y + r);
    out[r] = work + (z * lab.ny + y + r) * nx;
    lbl[r] = kLabels ? rowLabel + (z * lab.ny + y + r) * nx : nullptr;
    last[r] = -1;
    next[r] = kFar;
  }
  for (i64 x = 0; x < nx; ++x) {
    for (int r = 0; r < kRows; ++r) {
      last[r] = in[r][x] != 0 ? x : last[r];
      out[r][x] = last[r] < 0 ? kNone : u32(last[r]);
    }
  }
  bool seen[kRows];
  for (int r = 0; r < kRows; ++r) seen[r] = last[r] >= 0;
  for (i64 x = nx - 1; x >= 0; --x) {
    for (int r = 0; r < kRows; ++r) {
      next[r] = in[r][x] != 0 ? x : next[r];
      const u32 l = out[r][x];
      const i64 left = l == kNone ? -kFar : i64(l);
      const i64 pick = next[r] - x < x - left ? next[r] : left;
      out[r][x] = seen[r] ? u32(pick) : kNone;
      if constexpr (kLabels) lbl[r][x] = seen[r] ? u32(in[r][pick]) : 0u;
    }
  }
}

// The x pass over rows y0 .. y1 of plane z.
template <class L>
inline void rowPasses(const Labels<L>& lab, u32a* work, i64 z, i64 y0, i64 y1, u32* rowLabel) {
  i64 y = y0;
  for (; y + 4 <= y1; y += 4) {
    if (rowLabel != nullptr) {
      rowPass4<true>(lab, work, z, y, rowLabel);
    } else {
      rowPass4<false>(lab, work, z, y, rowLabel);
    }
  }
  for (; y < y1; ++y) rowPass(lab, work, z, y, rowLabel);
}

// The x pass of rows y .. y + kRows of plane z restricted to columns x0 .. x1, the same values
// as rowPass: last[y] carries the nearest feature left of x0 from the strip before (-1: none) and
// ahead[y] the first feature at or after some column up to x1 (-1 before the first strip; nx:
// none), found by a scan that only moves forward along the row, so every row's labels are read
// at most once beyond the strips themselves.
template <int kRows, bool kLabels, class L>
inline void stripPass(const Labels<L>& lab, u32a* work, i64 z, i64 y, i64 x0, i64 x1, Scratch& s,
                      u32* rowLabel) {
  constexpr i64 kFar = i64(1) << 40;
  const i64 nx = lab.nx;
  const L* in[kRows];
  u32a* out[kRows];
  u32* lbl[kRows];
  i64 last[kRows], next[kRows];
  for (int r = 0; r < kRows; ++r) {
    in[r] = lab.row(z, y + r);
    out[r] = work + (z * lab.ny + y + r) * nx;
    lbl[r] = kLabels ? rowLabel + (z * lab.ny + y + r) * nx : nullptr;
    last[r] = s.last[std::size_t(y + r)];
    i64& a = s.ahead[std::size_t(y + r)];
    if (a < x1) {
      a = x1;
      while (a < nx && !(in[r][a] != 0)) ++a;
    }
    next[r] = a < nx ? a : kFar;
  }
  for (i64 x = x0; x < x1; ++x) {
    for (int r = 0; r < kRows; ++r) {
      last[r] = in[r][x] != 0 ? x : last[r];
      out[r][x] = last[r] < 0 ? kNone : u32(last[r]);
    }
  }
  for (int r = 0; r < kRows; ++r) s.last[std::size_t(y + r)] = last[r];
  for (i64 x = x1 - 1; x >= x0; --x) {
    for (int r = 0; r < kRows; ++r) {
      next[r] = in[r][x] != 0 ? x : next[r];
      const u32 l = out[r][x];
      const i64 left = l == kNone ? -kFar : i64(l);
      const bool none = l == kNone && next[r] == kFar;
      const i64 pick = next[r] - x < x - left ? next[r] : left;
      out[r][x] = none ? kNone : u32(pick);
      if constexpr (kLabels) lbl[r][x] = none ? 0u : u32(in[r][pick]);
    }
  }
}

// The x pass over columns x0 .. x1 of every row of plane z (see stripPass).
template <class L>
inline void stripPasses(const Labels<L>& lab, u32a* work, i64 z, i64 x0, i64 x1, Scratch& s,
                        u32* rowLabel) {
  const i64 ny = lab.ny;
  i64 y = 0;
  for (; y + 4 <= ny; y += 4) {
    if (rowLabel != nullptr) {
      stripPass<4, true>(lab, work, z, y, x0, x1, s, rowLabel);
    } else {
      stripPass<4, false>(lab, work, z, y, x0, x1, s, rowLabel);
    }
  }
  for (; y < ny; ++y) {
    if (rowLabel != nullptr) {
      stripPass<1, true>(lab, work, z, y, x0, x1, s, rowLabel);
    } else {
      stripPass<1, false>(lab, work, z, y, x0, x1, s, rowLabel);
    }
  }
}

// Along y, columns x0 .. x0 + kTile of plane z: each voxel gets the packed (y, x) of the nearest
// feature of its plane, from the row features of rowPass; and, given planeLabel, that feature's
// label there (read now, while the plane's labels are in cache).
template <class L>
inline void columnPass(const Labels<L>& lab, u32a* work, i64 z, i64 x0, const Sides& side,
                       Scratch& s, u32* planeLabel) {
  const i64 ny = lab.ny, nx = lab.nx;
  const bool cubic = side.cubic();
  const i64 w = std::min(kTile, nx - x0);
  u32a* plane = work + z * ny * nx;
  i64 top = 0;
  for (i64 y = 0; y < ny; ++y) {
    const u32a* row = plane + y * nx + x0;
    // The next tile reads the following line of every row: ask for it now. A plane larger
    // than a core's cache (768^2 and up) is no longer there when the next tile comes, and the
    // rows' stride is beyond what the hardware prefetcher follows.
    __builtin_prefetch(row + kTile);
    for (i64 t = 0; t < w; ++t) {
      const u32 fx = row[t];
      s.feature[std::size_t(y * kTile + t)] = fx;
      const i64 dx = x0 + t - i64(fx);
      if (cubic) {
        s.keyInt[std::size_t(y * kTile + t)] = fx == kNone ? kInfI : dx * dx;
      } else {
        const double ex = double(dx) * side.x;
        s.keyReal[std::size_t(y * kTile + t)] =
            fx == kNone ? std::numeric_limits<double>::infinity() : ex * ex;
      }
    }
    if (cubic) top = std::max(top, closeRow(s, y, w));
    if (planeLabel != nullptr) {
      const u32* in = planeLabel + (z * ny + y) * nx + x0;
      __builtin_prefetch(in + kTile);
      for (i64 t = 0; t < w; ++t) s.label[std::size_t(y * kTile + t)] = in[t];
    }
  }
  solveTile(s, ny, w, side.y * side.y, cubic, top);
  for (i64 y = 0; y < ny; ++y) {
    u32a* row = plane + y * nx + x0;
    for (i64 t = 0; t < w; ++t) {
      const std::int32_t by = s.best[std::size_t(y * kTile + t)];
      row[t] = by < 0 ? kNone : (u32(by) << 16) | s.feature[std::size_t(by * kTile + t)];
    }
  }
  if (planeLabel == nullptr) return;
  for (i64 y = 0; y < ny; ++y) {
    u32* out = planeLabel + (z * ny + y) * nx + x0;
    for (i64 t = 0; t < w; ++t) {
      const std::int32_t by = s.best[std::size_t(y * kTile + t)];
      out[t] = by < 0 ? 0u : s.label[std::size_t(by * kTile + t)];
    }
  }
}

// Along z, columns x0 .. x0 + kTile of row y: the nearest feature (fz, fy, fx) of each voxel z,
// handed to emit(flat index, z, y, x, fz, packed (fy, fx), label) or, without one, with fz = -1
// and kNone; label from planeLabel when given (else 0). Every packed value of the tile is read
// before emit writes any.
template <class Emit>
inline void depthPass(u32a* work, i64 nz, i64 ny, i64 nx, i64 y, i64 x0, const Sides& side,
                      Scratch& s, const u32* planeLabel, Emit emit) {
  const bool cubic = side.cubic();
  const i64 w = std::min(kTile, nx - x0);
  const i64 planeStride = ny * nx;
  i64 top = 0;
  for (i64 z = 0; z < nz; ++z) {
    const u32a* row = work + z * planeStride + y * nx + x0;
    // The next tile reads the following line of every plane: ask for it now, a plane's stride
    // apart is beyond what the hardware prefetcher follows.
    __builtin_prefetch(row + kTile);
    for (i64 t = 0; t < w; ++t) {
      const u32 f = row[t];
      s.feature[std::size_t(z * kTile + t)] = f;
      const i64 dy = y - i64(f >> 16), dx = x0 + t - i64(f & 0xFFFFu);
      if (cubic) {
        s.keyInt[std::size_t(z * kTile + t)] = f == kNone ? kInfI : dy * dy + dx * dx;
      } else {
        const double ey = double(dy) * side.y, ex = double(dx) * side.x;
        s.keyReal[std::size_t(z * kTile + t)] =
            f == kNone ? std::numeric_limits<double>::infinity() : ey * ey + ex * ex;
      }
    }
    if (planeLabel != nullptr) {
      const u32* in = planeLabel + z * planeStride + y * nx + x0;
      __builtin_prefetch(in + kTile);
      for (i64 t = 0; t < w; ++t) s.label[std::size_t(z * kTile + t)] = in[t];
    }
    if (cubic) top = std::max(top, closeRow(s, z, w));
  }
  solveTile(s, nz, w, side.z * side.z, cubic, top);
  for (i64 z = 0; z < nz; ++z) {
    for (i64 t = 0; t < w; ++t) {
      const std::int32_t bz = s.best[std::size_t(z * kTile + t)];
      const std::size_t at = std::size_t((bz < 0 ? 0 : bz) * kTile + t);
      emit(z * planeStride + y * nx + x0 + t, z, y, x0 + t, bz, bz < 0 ? kNone : s.feature[at],
           planeLabel != nullptr ? s.label[at] : 0u);
    }
  }
}

struct Free {
  void operator()(void* p) const { std::free(p); }
};

// Storage for n values that the passes write before they read, on huge pages where the system
// has them (first touches of 4 KiB pages cost a fault each).
template <class T>
T* allocateLarge(i64 n) {
  const std::size_t bytes = std::size_t(n) * sizeof(T);
  void* p = nullptr;
  constexpr std::size_t kHuge = std::size_t(2) << 20;
  if (posix_memalign(&p, kHuge, bytes ? bytes : 1) != 0) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (bytes >= kHuge) madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return static_cast<T*>(p);
}

inline int teamSize(int threads) {
  return threads > 0 ? threads : std::max(1, omp_get_max_threads());
}

// Voxels per batch between two polls of the interrupt.
constexpr i64 kBatchVoxels = i64(1) << 22;

// The x and y passes over the whole volume: work[v] = packed (y, x) of the nearest feature of
// voxel v's plane, or kNone. False if stopped.
template <class L>
bool planePasses(const Labels<L>& lab, u32a* work, const Sides& side, int team,
                 std::vector<Scratch>& scratch, u32* planeLabel, qs::Interrupt& stop) {
  const i64 nz = lab.nz, ny = lab.ny, nx = lab.nx;
  const i64 tiles = (nx + kTile - 1) / kTile;
  // Columns per strip: a plane whose features fit in the core's cache takes the x pass over
  // whole rows, then the y pass; a larger one is done strip by strip, each strip's x pass just
  // before its y pass, which then finds it in cache (with the labels read, the strip's working
  // set stays about kStripBytes).
  constexpr i64 kPlaneBytes = i64(768) << 10, kStripBytes = i64(256) << 10;
  const i64 strip = ny * nx * i64(sizeof(u32)) <= kPlaneBytes
                        ? nx
                        : kTile * std::max<i64>(1, kStripBytes / (ny * kTile * i64(sizeof(u32))));
  if (nz >= team) {
    // A plane per task: its rows and columns stay in cache between the two passes.
    const i64 batch = std::max<i64>(team, kBatchVoxels / std::max<i64>(1, ny * nx));
    for (i64 z0 = 0; z0 < nz; z0 += batch) {
      const i64 z1 = std::min(nz, z0 + batch);
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
      for (i64 z = z0; z < z1; ++z) {
        Scratch& s = scratch[std::size_t(omp_get_thread_num())];
        if (strip >= nx) {
          rowPasses(lab, work, z, 0, ny, planeLabel);
          for (i64 t = 0; t < tiles; ++t) columnPass(lab, work, z, t * kTile, side, s, planeLabel);
          continue;
        }
        std::fill(s.last.begin(), s.last.begin() + ny, i64(-1));
        std::fill(s.ahead.begin(), s.ahead.begin() + ny, i64(-1));
        for (i64 x0 = 0; x0 < nx; x0 += strip) {
          const i64 x1 = std::min(nx, x0 + strip);
          stripPasses(lab, work, z, x0, x1, s, planeLabel);
          for (i64 x = x0; x < x1; x += kTile) columnPass(lab, work, z, x, side, s, planeLabel);
        }
      }
      if (stop.requested(u64(z1 - z0) * u64(ny * nx))) return false;
    }
    return true;
  }
  // Fewer planes than threads: rows, then (plane, tile) pairs, shared out separately.
  const i64 rows = nz * ny;
#pragma omp parallel for schedule(static) num_threads(team)
  for (i64 r = 0; r < rows; ++r) rowPasses(lab, work, r / ny, r % ny, r % ny + 1, planeLabel);
  if (stop.requested(u64(nz * ny * nx))) return false;
  const i64 tasks = nz * tiles;
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
  for (i64 k = 0; k < tasks; ++k) {
    columnPass(lab, work, k / tiles, (k % tiles) * kTile, side,
               scratch[std::size_t(omp_get_thread_num())], planeLabel);
  }
  return !stop.requested(u64(nz * ny * nx));
}

// The z pass over the whole volume, emit called for every voxel. False if stopped.
template <class Emit>
bool depthPasses(u32a* work, i64 nz, i64 ny, i64 nx, const Sides& side, int team,
                 std::vector<Scratch>& scratch, const u32* planeLabel, qs::Interrupt& stop,
                 const Emit& emit) {
  const i64 tiles = (nx + kTile - 1) / kTile;
  const i64 tasks = ny * tiles;
  const i64 batch = std::max<i64>(4 * team, kBatchVoxels / std::max<i64>(1, nz * kTile));
  for (i64 k0 = 0; k0 < tasks; k0 += batch) {
    const i64 k1 = std::min(tasks, k0 + batch);
#pragma omp parallel for schedule(static) num_threads(team)
    for (i64 k = k0; k < k1; ++k) {
      depthPass(work, nz, ny, nx, k / tiles, (k % tiles) * kTile, side,
                scratch[std::size_t(omp_get_thread_num())], planeLabel, emit);
    }
    if (stop.requested(u64(k1 - k0) * u64(nz * kTile))) return false;
  }
  return true;
}

inline void checkExtents(const char* fn, i64 nz, i64 ny, i64 nx) {
  if (ny > kMaxYX || nx > kMaxYX || nz > i64(std::numeric_limits<std::int32_t>::max())) {
    qs::failValue(qs::cat(fn,
                          ": labels must have at most 65535 voxels along y and x and 2**31 - 1 "
                          "along z; got shape (",
                          nz, ", ", ny, ", ", nx, ")"));
  }
}

inline void checkSides(const char* fn, const Sides& side) {
  for (double s : {side.z, side.y, side.x}) {
    if (!(s > 0) || !std::isfinite(s)) {
      qs::failValue(qs::cat(fn, ": dz, dy, dx must be finite and > 0; got ", s));
    }
  }
}

inline std::vector<Scratch> scratchFor(int team, i64 n, bool cubic) {
  return std::vector<Scratch>(std::size_t(team), Scratch(n, cubic));
}

// Squared distance of an offset, summed z, y, x as NumPy sums the axes of a stacked array.
inline double squared(i64 dz, i64 dy, i64 dx, const Sides& side) {
  const double ez = double(dz) * side.z, ey = double(dy) * side.y, ex = double(dx) * side.x;
  return (ez * ez + ey * ey) + ex * ex;
}

}  // namespace detail

// out[v] = the distance from voxel v to the nearest nonzero voxel of lab, in the unit of the
// sides, float32 of the square root in double precision of the squared distance (0 on nonzero
// voxels, +inf everywhere when there is none). out has the shape of lab, C-contiguous. threads:
// 0 for OpenMP's default. False if stopped (out then partly written).
template <class L>
bool distanceMap(const char* fn, const Labels<L>& lab, float* out, const Sides& side, int threads,
                 qs::Interrupt& stop) {
  detail::checkSides(fn, side);
  detail::checkExtents(fn, lab.nz, lab.ny, lab.nx);
  const i64 nz = lab.nz, ny = lab.ny, nx = lab.nx;
  if (nz == 0 || ny == 0 || nx == 0) return true;
  const int team = detail::teamSize(threads);
  std::vector<detail::Scratch> scratch = detail::scratchFor(team, std::max(ny, nz), side.cubic());
  auto* work = reinterpret_cast<u32a*>(out);
  if (!detail::planePasses(lab, work, side, team, scratch, nullptr, stop)) return false;
  const float inf = std::numeric_limits<float>::infinity();
  const auto write = [out, inf, &side](i64 at, i64 z, i64 y, i64 x, std::int32_t fz, u32 f, u32) {
    if (fz < 0) {
      out[at] = inf;
      return;
    }
    out[at] =
        float(std::sqrt(detail::squared(z - fz, y - i64(f >> 16), x - i64(f & 0xFFFFu), side)));
  };
  return detail::depthPasses(work, nz, ny, nx, side, team, scratch, nullptr, stop, write);
}

// cells[v] = the label of the nearest nonzero voxel of lab (the smallest flat index among the
// nearest), for the voxels whose float32 distance (as distanceMap gives it) is below reach and
// the nonzero voxels themselves; 0 elsewhere. Cubic voxels only: the ties must be exact.
template <class L>
bool nearestLabel(const char* fn, const Labels<L>& lab, L* cells, double reach, int threads,
                  qs::Interrupt& stop) {
  detail::checkExtents(fn, lab.nz, lab.ny, lab.nx);
  const i64 nz = lab.nz, ny = lab.ny, nx = lab.nx;
  if (nz == 0 || ny == 0 || nx == 0) return true;
  const Sides side{1.0, 1.0, 1.0};
  const int team = detail::teamSize(threads);
  std::vector<detail::Scratch> scratch = detail::scratchFor(team, std::max(ny, nz), true);
  static_assert(sizeof(L) == sizeof(u32), "the cells' storage holds the packed features");
  auto* work = reinterpret_cast<u32a*>(cells);
  // The label of each voxel's nearest feature in its plane: 4 bytes per voxel, the price of
  // reading labels in order (a lookup at each voxel's feature in the z pass misses the cache).
  const std::unique_ptr<u32, detail::Free> planeLabel(detail::allocateLarge<u32>(nz * ny * nx));
  if (!detail::planePasses(lab, work, side, team, scratch, planeLabel.get(), stop)) return false;
  if (std::isinf(reach)) {
    // Every voxel with a feature takes its label: no distance to compute.
    const auto all = [cells](i64 at, i64, i64, i64, std::int32_t fz, u32, u32 label) {
      cells[at] = fz < 0 ? L(0) : L(label);
    };
    return detail::depthPasses(work, nz, ny, nx, side, team, scratch, planeLabel.get(), stop, all);
  }
  const auto write = [cells, reach](i64 at, i64 z, i64 y, i64 x, std::int32_t fz, u32 f,
                                    u32 label) {
    if (fz < 0) {
      cells[at] = 0;
      return;
    }
    const i64 fy = i64(f >> 16), fx = i64(f & 0xFFFFu);
    const i64 dz = z - fz, dy = y - fy, dx = x - fx;
    const i64 d2 = dz * dz + dy * dy + dx * dx;
    const bool near = d2 == 0 || double(float(std::sqrt(double(d2)))) < reach;
    cells[at] = near ? L(label) : L(0);
  };
  return detail::depthPasses(work, nz, ny, nx, side, team, scratch, planeLabel.get(), stop, write);
}

}  // namespace gkdist
