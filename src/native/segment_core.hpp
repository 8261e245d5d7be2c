// The native steps of grainkit.segment, free of Python: plain C++ on raw pointers and extents,
// OpenMP over planes, Ctrl-C asked between batches of planes on the calling thread.
//
// distanceSquared: the exact squared Euclidean distance of every solid voxel to the nearest pore
// voxel, with anisotropic voxels; separable (a pass along x, then lower envelopes of parabolas
// along y and z). The volume's faces are not pore: a grain cut by a face is not eroded there.
//
// separate: splits the solid into grains at the saddles of the distance map.
// 1. Every solid voxel points to the neighbour (of the 26 around it) of steepest rise of the
//    distance, (sqrt(d2[u]) - sqrt(d2[v])) / |u - v|, among those higher than itself; voxels
//    are ordered by distance, then by lower flat (C-order) index, a strict order, so a plateau
//    drains to one voxel; ties of the rise go to the lower neighbour index. Following the
//    pointers leads to a maximum: the voxel's basin.
// 2. Where two basins touch, their saddle is the higher of the lower voxels of their touching
//    pairs. Saddles are taken from the highest down (ties in the same strict order, then by the
//    pair of basin numbers, since one voxel can be the saddle of several pairs): the basin
//    with the lower peak joins the other if its dynamic, peak minus saddle (in distance units),
//    is below h; otherwise it stays a grain and takes part in no more joins. This is the h-maxima
//    rule of a seeded watershed: a maximum starts a grain only if it stands h above the pass to
//    any higher one, so the ridge of an elongated grain or a bump on a rough surface does not
//    split it.
// 3. Grains are numbered 1, 2, ... in C order of their first voxel; grains of fewer than
//    minVolume voxels become pore (0) and the others are numbered without gaps.
// Everything is a function of the input alone: every sort has a total order (the voxel index or
// the pair of basins as its last key), what threads gather apart is merged in key order, and no
// result depends on the number of threads.
//
// gaussian: a separable Gaussian filter (weights exp(-x^2 / 2 sigma^2) for |x| <= radius,
// normalised to sum 1) along z, then y, then x, the edges extended by their nearest voxel; float
// sums in a fixed order, so that a voxel's value depends only on the input within the radius
// (a block grown by the radius gives its core voxels the values of the whole volume).
// histogram: counts of values in equal bins over [lo, hi]; values outside go to the end bins,
// NaN to none.
#pragma once

#include "interrupt.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <unordered_map>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace segcore {

using i64 = std::int64_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr float kFar = std::numeric_limits<float>::max();

namespace detail {

// Planes per batch between two polls of the interrupt.
inline i64 batchPlanes(i64 ny, i64 nx) {
  return std::max<i64>(1, (i64(1) << 21) / std::max<i64>(1, ny * nx));
}

// Lower envelope of parabolas f[q] + w (p - q)^2 over one line of n samples (Felzenszwalb &
// Huttenlocher), in place; kFar samples hold no parabola. v, z: scratch of n and n + 1.
inline void envelope(float* f, i64 n, double w, std::vector<i64>& v, std::vector<double>& z,
                     std::vector<float>& out) {
  i64 k = -1;
  for (i64 q = 0; q < n; ++q) {
    if (f[q] >= kFar) continue;
    const double fq = f[q];
    while (k >= 0) {
      const i64 p = v[k];
      const double s = ((fq + w * double(q) * q) - (double(f[p]) + w * double(p) * p)) /
                       (2.0 * w * double(q - p));
      if (s <= z[k]) {
        --k;
      } else {
        ++k;
        v[k] = q;
        z[k] = s;
        z[k + 1] = std::numeric_limits<double>::infinity();
        break;
      }
    }
    if (k < 0) {
      k = 0;
      v[0] = q;
      z[0] = -std::numeric_limits<double>::infinity();
      z[1] = std::numeric_limits<double>::infinity();
    }
  }
  if (k < 0) return;  // no pore on this line nor on any line it sees: all stay kFar
  i64 j = 0;
  for (i64 q = 0; q < n; ++q) {
    while (z[j + 1] < double(q)) ++j;
    const double d = double(q - v[j]);
    out[q] = float(double(f[v[j]]) + w * d * d);
  }
  for (i64 q = 0; q < n; ++q) f[q] = out[q];
}

}  // namespace detail

// dist2[i] = squared distance from solid voxel i (solid[i] != 0) to the nearest pore voxel, in
// units of the spacing; 0 on pore; kFar if there is no pore voxel at all. False if stopped.
inline bool distanceSquared(const std::uint8_t* solid, float* dist2, i64 nz, i64 ny, i64 nx,
                            double sz, double sy, double sx, qs::Interrupt& stop) {
  const i64 batch = detail::batchPlanes(ny, nx);
  const double wx = sx * sx, wy = sy * sy, wz = sz * sz;
  // Along x: distance in voxels to the nearest pore voxel of the row, squared and weighted.
  for (i64 z0 = 0; z0 < nz; z0 += batch) {
    const i64 z1 = std::min(nz, z0 + batch);
#pragma omp parallel for schedule(static)
    for (i64 z = z0; z < z1; ++z) {
      for (i64 y = 0; y < ny; ++y) {
        const std::uint8_t* s = solid + (z * ny + y) * nx;
        float* d = dist2 + (z * ny + y) * nx;
        i64 last = -1;  // last pore voxel seen
        for (i64 x = 0; x < nx; ++x) {
          if (!s[x]) last = x;
          d[x] = last < 0 ? kFar : float(double(x - last) * double(x - last) * wx);
        }
        last = -1;
        for (i64 x = nx - 1; x >= 0; --x) {
          if (!s[x]) last = x;
          if (last >= 0) d[x] = std::min(d[x], float(double(last - x) * double(last - x) * wx));
        }
      }
    }
    if (stop.requested(u64(z1 - z0) * u64(ny * nx))) return false;
  }
  // Along y, one plane at a time; along z, tiles of adjacent columns so that each cache line
  // read serves several lines.
  for (i64 z0 = 0; z0 < nz; z0 += batch) {
    const i64 z1 = std::min(nz, z0 + batch);
#pragma omp parallel
    {
      std::vector<i64> v(ny);
      std::vector<double> zz(ny + 1);
      std::vector<float> line(ny), out(ny);
#pragma omp for schedule(static)
      for (i64 z = z0; z < z1; ++z) {
        for (i64 x = 0; x < nx; ++x) {
          float* base = dist2 + z * ny * nx + x;
          for (i64 y = 0; y < ny; ++y) line[y] = base[y * nx];
          detail::envelope(line.data(), ny, wy, v, zz, out);
          for (i64 y = 0; y < ny; ++y) base[y * nx] = line[y];
        }
      }
    }
    if (stop.requested(u64(z1 - z0) * u64(ny * nx))) return false;
  }
  constexpr i64 kTile = 16;
  const i64 rowBatch = std::max<i64>(1, batch * nx / std::max<i64>(1, nz));
  for (i64 y0 = 0; y0 < ny; y0 += rowBatch) {
    const i64 y1 = std::min(ny, y0 + rowBatch);
#pragma omp parallel
    {
      std::vector<i64> v(nz);
      std::vector<double> zz(nz + 1);
      std::vector<float> tile(nz * kTile), line(nz), out(nz);
#pragma omp for schedule(static)
      for (i64 y = y0; y < y1; ++y) {
        for (i64 x0 = 0; x0 < nx; x0 += kTile) {
          const i64 w = std::min(kTile, nx - x0);
          for (i64 z = 0; z < nz; ++z) {
            const float* row = dist2 + (z * ny + y) * nx + x0;
            for (i64 t = 0; t < w; ++t) tile[t * nz + z] = row[t];
          }
          for (i64 t = 0; t < w; ++t) detail::envelope(&tile[t * nz], nz, wz, v, zz, out);
          for (i64 z = 0; z < nz; ++z) {
            float* row = dist2 + (z * ny + y) * nx + x0;
            for (i64 t = 0; t < w; ++t) row[t] = tile[t * nz + z];
          }
        }
      }
    }
    if (stop.requested(u64(y1 - y0) * u64(nz * nx))) return false;
  }
  return true;
}

// out = the input smoothed by the Gaussian `weights` (2 radius + 1 of them). False if stopped.
template <class T>
bool gaussian(const T* in, float* out, i64 nz, i64 ny, i64 nx, const std::vector<float>& weights,
              qs::Interrupt& stop) {
  const i64 r = i64(weights.size() / 2);
  const i64 plane = ny * nx;
  const i64 batch = detail::batchPlanes(ny, nx);
  const float* w = weights.data();
  for (i64 z0 = 0; z0 < nz; z0 += batch) {
    const i64 z1 = std::min(nz, z0 + batch);
#pragma omp parallel
    {
      std::vector<float> tmp(plane), row(nx + 2 * r);
#pragma omp for schedule(static)
      for (i64 z = z0; z < z1; ++z) {
        // Along z, into tmp, one plane at a time.
        for (i64 i = 0; i < plane; ++i) tmp[i] = 0.0f;
        for (i64 k = -r; k <= r; ++k) {
          const T* src = in + std::clamp<i64>(z + k, 0, nz - 1) * plane;
          const float wk = w[k + r];
          for (i64 i = 0; i < plane; ++i) tmp[i] += wk * float(src[i]);
        }
        // Along y, from tmp into the output plane.
        float* dst = out + z * plane;
        for (i64 y = 0; y < ny; ++y) {
          float* o = dst + y * nx;
          for (i64 x = 0; x < nx; ++x) o[x] = 0.0f;
          for (i64 k = -r; k <= r; ++k) {
            const float* src = tmp.data() + std::clamp<i64>(y + k, 0, ny - 1) * nx;
            const float wk = w[k + r];
            for (i64 x = 0; x < nx; ++x) o[x] += wk * src[x];
          }
        }
        // Along x, row by row through a padded copy.
        for (i64 y = 0; y < ny; ++y) {
          float* o = dst + y * nx;
          for (i64 x = 0; x < nx; ++x) row[x + r] = o[x];
          for (i64 x = 0; x < r; ++x) {
            row[x] = o[0];
            row[nx + r + x] = o[nx - 1];
          }
          for (i64 x = 0; x < nx; ++x) {
            float acc = 0.0f;
            for (i64 k = 0; k <= 2 * r; ++k) acc += w[k] * row[x + k];
            o[x] = acc;
          }
        }
      }
    }
    if (stop.requested(u64(z1 - z0) * u64(plane) * u64(2 * r + 1))) return false;
  }
  return true;
}

// counts[b] += values in bin b of `bins` equal bins over [lo, hi].
inline void histogram(const float* values, i64 n, double lo, double hi, i64 bins,
                      std::int64_t* counts) {
  const double scale = double(bins) / (hi - lo);
  int threads = 1;
#ifdef _OPENMP
  threads = omp_get_max_threads();
#endif
  std::vector<std::vector<std::int64_t>> part(threads, std::vector<std::int64_t>(bins, 0));
#pragma omp parallel
  {
    int t = 0;
#ifdef _OPENMP
    t = omp_get_thread_num();
#endif
    std::int64_t* c = part[t].data();
#pragma omp for schedule(static)
    for (i64 i = 0; i < n; ++i) {
      const double b = (double(values[i]) - lo) * scale;
      if (b != b) continue;  // NaN: in no bin
      const i64 k = b < 0 ? 0 : b >= double(bins) ? bins - 1 : i64(b);
      ++c[k];
    }
  }
  for (int t = 0; t < threads; ++t)
    for (i64 b = 0; b < bins; ++b) counts[b] += part[t][b];
}

namespace detail {

// Relaxed atomic access to a pointer entry that other threads may write at the same time.
template <class Index>
inline Index load(const Index& x) {
  return __atomic_load_n(&x, __ATOMIC_RELAXED);
}
template <class Index>
inline void store(Index& x, Index v) {
  __atomic_store_n(&x, v, __ATOMIC_RELAXED);
}

// A voxel's place in the strict order: larger distance first, then lower index.
inline bool higher(float da, u64 a, float db, u64 b) {
  return da > db || (da == db && a < b);
}

struct Saddle {
  float d2;  // squared distance of the pass
  u64 at;    // its voxel (flat index in the whole volume), for the order of ties
};

inline void keepHigher(Saddle& s, float d2, u64 at) {
  if (higher(d2, at, s.d2, s.at)) s = {d2, at};
}

// A box of a volume: the grown block held in memory (extents n), the block's own voxels in it
// [lo, hi), and where the grown block lies in the whole volume (origin, extents whole), so that
// every voxel also has its flat index in the whole volume, the index of the order of ties.
struct Box {
  i64 n[3];
  i64 lo[3], hi[3];
  i64 origin[3];
  i64 whole[3];
  double side[3] = {1.0, 1.0, 1.0};  // voxel sides, in units of the smallest, for step lengths
  i64 size() const { return n[0] * n[1] * n[2]; }
  i64 plane() const { return n[1] * n[2]; }
  bool inCore(i64 z, i64 y, i64 x) const {
    return z >= lo[0] && z < hi[0] && y >= lo[1] && y < hi[1] && x >= lo[2] && x < hi[2];
  }
  bool inCore(i64 v) const {
    const i64 x = v % n[2], y = (v / n[2]) % n[1], z = v / plane();
    return inCore(z, y, x);
  }
  // Flat index in the whole volume of the local flat index v.
  u64 global(i64 v) const {
    const i64 x = v % n[2], y = (v / n[2]) % n[1], z = v / plane();
    return (u64(z + origin[0]) * u64(whole[1]) + u64(y + origin[1])) * u64(whole[2]) +
           u64(x + origin[2]);
  }
  bool isWhole() const {
    for (int a = 0; a < 3; ++a)
      if (lo[a] != 0 || hi[a] != n[a]) return false;
    return true;
  }
};

// Offsets of the 26 neighbours in increasing order (so in increasing flat index), with their
// displacements.
struct Neighbours {
  i64 offset[26];
  int d[26][3];
  float inverseLength[26];  // 1 / the step's length in voxels: 1, 1 / sqrt(2), 1 / sqrt(3)
  explicit Neighbours(const Box& b) {
    int k = 0;
    for (int dz = -1; dz <= 1; ++dz)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if (dz || dy || dx) {
            offset[k] = dz * b.plane() + dy * b.n[2] + dx;
            d[k][0] = dz;
            d[k][1] = dy;
            d[k][2] = dx;
            const double lz = dz * b.side[0], ly = dy * b.side[1], lx = dx * b.side[2];
            inverseLength[k] = float(1.0 / std::sqrt(lz * lz + ly * ly + lx * lx));
            ++k;
          }
  }
};

// Steepest ascent: every solid core voxel points to its neighbour of steepest rise among those
// higher than itself in the strict order (else to itself: a maximum); solid voxels outside the core
// point to themselves (the end of the core's part of a climb), pore voxels to kNone.
template <class Index, class D>
bool climb(const D* dist2, Index* ptr, const Box& b, qs::Interrupt& stop) {
  constexpr Index kNone = std::numeric_limits<Index>::max();
  const i64 nz = b.n[0], ny = b.n[1], nx = b.n[2], plane = b.plane();
  const i64 batch = batchPlanes(ny, nx);
  const Neighbours nb(b);
  const i64* offsets = nb.offset;
  for (i64 z0 = 0; z0 < nz; z0 += batch) {
    const i64 z1 = std::min(nz, z0 + batch);
#pragma omp parallel for schedule(static)
    for (i64 z = z0; z < z1; ++z) {
      for (i64 y = 0; y < ny; ++y) {
        const bool edgeZY = z == 0 || z + 1 == nz || y == 0 || y + 1 == ny;
        const bool coreZY = z >= b.lo[0] && z < b.hi[0] && y >= b.lo[1] && y < b.hi[1];
        for (i64 x = 0; x < nx; ++x) {
          const i64 v = (z * ny + y) * nx + x;
          const float dv = float(dist2[v]);
          if (!(dv > 0.0f)) {
            ptr[v] = kNone;
            continue;
          }
          if (!coreZY || x < b.lo[2] || x >= b.hi[2]) {
            ptr[v] = Index(v);
            continue;
          }
          // Of the neighbours higher in the strict order, the one of steepest rise of the
          // distance per unit of path (the step to a corner neighbour is sqrt(3) long); ties
          // to the lower neighbour index (the first met). A rise in squared distance would
          // favour the longer diagonal steps.
          const float sv = std::sqrt(dv);
          i64 best = v;
          float slope = -1.0f;
          if (!edgeZY && x > 0 && x + 1 < nx) {
            for (int k = 0; k < 26; ++k) {
              const i64 u = v + offsets[k];
              const float du = float(dist2[u]);
              if (!(du > dv || (du == dv && k < 13))) continue;
              const float s = (std::sqrt(du) - sv) * nb.inverseLength[k];
              if (s > slope) {
                slope = s;
                best = u;
              }
            }
          } else {
            for (int k = 0; k < 26; ++k) {
              const i64 zz = z + nb.d[k][0], yy = y + nb.d[k][1], xx = x + nb.d[k][2];
              if (zz < 0 || zz >= nz || yy < 0 || yy >= ny || xx < 0 || xx >= nx) continue;
              const i64 u = v + offsets[k];
              const float du = float(dist2[u]);
              if (!higher(du, u64(u), dv, u64(v))) continue;
              const float s = (std::sqrt(du) - sv) * nb.inverseLength[k];
              if (s > slope) {
                slope = s;
                best = u;
              }
            }
          }
          ptr[v] = Index(best);
        }
      }
    }
    if (stop.requested(u64(z1 - z0) * u64(plane))) return false;
  }
  return true;
}

// Every core voxel straight to the end of its climb within the core: a maximum of the core, or
// the first voxel outside it (path compression). Threads may compress the same path at once;
// each write puts an ancestor in place of an ancestor, so every value read is a voxel further
// up the same path.
template <class Index>
bool compress(Index* ptr, const Box& b, qs::Interrupt& stop) {
  constexpr Index kNone = std::numeric_limits<Index>::max();
  const i64 nz = b.n[0], plane = b.plane();
  const i64 batch = batchPlanes(b.n[1], b.n[2]);
  for (i64 z0 = 0; z0 < nz; z0 += batch) {
    const i64 i0 = z0 * plane, i1 = std::min(nz, z0 + batch) * plane;
#pragma omp parallel for schedule(static)
    for (i64 v = i0; v < i1; ++v) {
      Index p = load(ptr[v]);
      if (p == kNone || p == Index(v)) continue;
      Index root = p;
      for (Index up = load(ptr[root]); up != root; up = load(ptr[root])) root = up;
      for (Index w = Index(v); w != root;) {
        const Index next = load(ptr[w]);
        store(ptr[w], root);
        w = next;
      }
    }
    if (stop.requested(u64(i1 - i0))) return false;
  }
  return true;
}

// The ends of the core's climbs (local flat indices, increasing): the core's maxima, and the
// voxels outside the core where a climb leaves it. Then every core voxel holds the number of its
// end (0, 1, ...; kNone on pore); voxels outside the core keep what they hold.
template <class Index>
bool number(Index* ptr, const Box& b, std::vector<Index>& ends, qs::Interrupt& stop) {
  constexpr Index kNone = std::numeric_limits<Index>::max();
  const i64 n = b.size(), plane = b.plane();
  const i64 batch = batchPlanes(b.n[1], b.n[2]);
  const bool all = b.isWhole();
  ends.clear();
  if (all) {
    for (i64 v = 0; v < n; ++v)
      if (ptr[v] == Index(v)) ends.push_back(Index(v));
  } else {
    // The same end is met by long runs of voxels: a sorted set of the distinct ones.
    Index last = kNone;
    for (i64 z = b.lo[0]; z < b.hi[0]; ++z)
      for (i64 y = b.lo[1]; y < b.hi[1]; ++y)
        for (i64 x = b.lo[2]; x < b.hi[2]; ++x) {
          const Index p = ptr[(z * b.n[1] + y) * b.n[2] + x];
          if (p != kNone && p != last) {
            ends.push_back(p);
            last = p;
          }
        }
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
  }
  if (stop.requested(u64(n))) return false;
  for (i64 z0 = b.lo[0]; z0 < b.hi[0]; z0 += batch) {
    const i64 z1 = std::min(b.hi[0], z0 + batch);
#pragma omp parallel
    {
      Index lastPeak = kNone, lastBasin = 0;
#pragma omp for schedule(static)
      for (i64 z = z0; z < z1; ++z) {
        for (i64 y = b.lo[1]; y < b.hi[1]; ++y) {
          Index* row = ptr + (z * b.n[1] + y) * b.n[2];
          for (i64 x = b.lo[2]; x < b.hi[2]; ++x) {
            const Index p = row[x];
            if (p == kNone) continue;
            if (p != lastPeak) {
              lastPeak = p;
              lastBasin = Index(std::lower_bound(ends.begin(), ends.end(), p) - ends.begin());
            }
            row[x] = lastBasin;
          }
        }
      }
    }
    if (stop.requested(u64(z1 - z0) * u64(plane))) return false;
  }
  return true;
}

struct Edge {
  u64 a, b;  // basins (a < b); for a pass out of the core, b is the outside voxel's flat index
  Saddle s;
};

// Sorted by key, the highest pass of each key kept (the first after the sort).
inline void sortByKey(std::vector<Edge>& edges) {
  std::sort(edges.begin(), edges.end(), [](const Edge& l, const Edge& r) {
    if (l.a != r.a) return l.a < r.a;
    if (l.b != r.b) return l.b < r.b;
    return higher(l.s.d2, l.s.at, r.s.d2, r.s.at);
  });
  edges.erase(std::unique(edges.begin(), edges.end(),
                          [](const Edge& l, const Edge& r) { return l.a == r.a && l.b == r.b; }),
              edges.end());
}

// Passes between touching basins: for every solid core voxel v and each of its 13 neighbours u
// after it in C order, the lower of the two if their basins differ. In the core both basins are
// known (`inner`); a neighbour outside the core gives a pass from v's basin to that voxel (its
// flat index in the whole volume; `outer`), which the owner of the voxel resolves. Each list is
// reduced to the highest pass per key, in key order.
template <class Index, class D>
bool passes(const D* dist2, const Index* ptr, const Box& b, std::vector<Edge>& inner,
            std::vector<Edge>& outer, qs::Interrupt& stop) {
  constexpr Index kNone = std::numeric_limits<Index>::max();
  const i64 ny = b.n[1], nx = b.n[2], plane = b.plane();
  const i64 batch = batchPlanes(ny, nx);
  const Neighbours nb(b);
  struct PairHash {
    std::size_t operator()(const std::pair<u64, u64>& p) const {
      return std::hash<u64>()(p.first * 0x9E3779B97F4A7C15ULL ^ p.second);
    }
  };
  using Map = std::unordered_map<std::pair<u64, u64>, Saddle, PairHash>;
  int threads = 1;
#ifdef _OPENMP
  threads = omp_get_max_threads();
#endif
  std::vector<Map> maps(threads), outMaps(threads);
  for (i64 z0 = b.lo[0]; z0 < b.hi[0]; z0 += batch) {
    const i64 z1 = std::min(b.hi[0], z0 + batch);
#pragma omp parallel
    {
      int t = 0;
#ifdef _OPENMP
      t = omp_get_thread_num();
#endif
      Map& map = maps[t];
      Map& out = outMaps[t];
      std::pair<u64, u64> lastKey{~u64(0), ~u64(0)};
      Saddle* last = nullptr;
      // The pair's pass is its lower voxel: u comes after v, so v wins ties.
      auto lower = [&](i64 v, i64 u) {
        return higher(float(dist2[v]), u64(v), float(dist2[u]), u64(u)) ? u : v;
      };
      auto note = [&](u64 ka, u64 kb, i64 v, i64 u) {
        const i64 low = lower(v, u);
        const Saddle s{float(dist2[low]), b.global(low)};
        const std::pair<u64, u64> key{ka, kb};
        if (key != lastKey) {
          lastKey = key;
          last = &map.try_emplace(key, s).first->second;
        }
        keepHigher(*last, s.d2, s.at);
      };
      auto noteOut = [&](u64 ka, i64 v, i64 u) {
        const i64 low = lower(v, u);
        Saddle& s = out.try_emplace({ka, b.global(u)}, Saddle{float(dist2[low]), b.global(low)})
                        .first->second;
        keepHigher(s, float(dist2[low]), b.global(low));
      };
#pragma omp for schedule(static)
      for (i64 z = z0; z < z1; ++z) {
        for (i64 y = b.lo[1]; y < b.hi[1]; ++y) {
          const bool inside = z + 1 < b.hi[0] && y > b.lo[1] && y + 1 < b.hi[1];
          for (i64 x = b.lo[2]; x < b.hi[2]; ++x) {
            const i64 v = (z * ny + y) * nx + x;
            const Index bv = ptr[v];
            if (bv == kNone) continue;
            if (inside && x > b.lo[2] && x + 1 < b.hi[2]) {
              for (int k = 13; k < 26; ++k) {
                const Index bu = ptr[v + nb.offset[k]];
                if (bu != bv && bu != kNone) {
                  note(u64(std::min(bu, bv)), u64(std::max(bu, bv)), v, v + nb.offset[k]);
                }
              }
              continue;
            }
            for (int k = 13; k < 26; ++k) {
              const i64 zz = z + nb.d[k][0], yy = y + nb.d[k][1], xx = x + nb.d[k][2];
              if (zz >= b.n[0] || yy < 0 || yy >= ny || xx < 0 || xx >= nx) continue;
              const i64 u = v + nb.offset[k];
              if (!(dist2[u] > D(0))) continue;
              if (b.inCore(zz, yy, xx)) {
                const Index bu = ptr[u];
                if (bu != bv) note(u64(std::min(bu, bv)), u64(std::max(bu, bv)), v, u);
              } else {
                noteOut(u64(bv), v, u);
              }
            }
          }
        }
      }
    }
    if (stop.requested(u64(z1 - z0) * u64(plane))) return false;
  }
  // The maps' contents depend on which thread met which pair first, and their iteration order
  // on the insertion history: drain them into lists sorted by key, the highest pass of each
  // key kept, so that the lists are a function of the input alone.
  auto drain = [](std::vector<Map>& ms, std::vector<Edge>& edges) {
    std::size_t total = 0;
    for (const Map& m : ms) total += m.size();
    edges.clear();
    edges.reserve(total);
    for (Map& m : ms) {
      for (const auto& [key, s] : m) edges.push_back({key.first, key.second, s});
      Map().swap(m);
    }
    sortByKey(edges);
  };
  drain(maps, inner);
  drain(outMaps, outer);
  return true;
}

// The joins, from the highest pass down (one voxel may be the pass of several pairs, where three
// basins meet: the pair settles those ties, so the order is total): the basin with the lower
// peak joins the other if its dynamic, peak minus pass (in distance units), is below h; otherwise
// it stays a grain and takes part in no more joins. `edges` hold each pair once (a < b);
// root[b] is the basin whose peak leads b's grain.
inline void merge(const float* peakD2, const u64* peakAt, i64 nb, std::vector<Edge>& edges,
                  double h, u32* root) {
  std::sort(edges.begin(), edges.end(), [](const Edge& l, const Edge& r) {
    if (l.s.d2 != r.s.d2 || l.s.at != r.s.at) return higher(l.s.d2, l.s.at, r.s.d2, r.s.at);
    return l.a < r.a || (l.a == r.a && l.b < r.b);
  });
  for (i64 b = 0; b < nb; ++b) root[b] = u32(b);
  std::vector<std::uint8_t> kept(nb, 0);
  auto find = [root](u32 b) {
    while (root[b] != b) {
      root[b] = root[root[b]];
      b = root[b];
    }
    return b;
  };
  for (const Edge& e : edges) {
    const u32 ra = find(u32(e.a)), rb = find(u32(e.b));
    if (ra == rb) continue;
    const bool aTop = higher(peakD2[ra], peakAt[ra], peakD2[rb], peakAt[rb]);
    const u32 top = aTop ? ra : rb, low = aTop ? rb : ra;
    if (kept[low]) continue;
    const double dynamic = std::sqrt(double(peakD2[low])) - std::sqrt(double(e.s.d2));
    if (dynamic < h) {
      root[low] = top;
    } else {
      kept[low] = 1;
    }
  }
  for (i64 b = 0; b < nb; ++b) root[b] = find(u32(b));
}

}  // namespace detail

// labels: the output, also the scratch of the pointers (n = nz ny nx entries of Index, which is
// u32 when the volume has fewer than 2^32 - 1 voxels: then `ptr` is `labels` itself).
// Returns the number of grains, or -1 if stopped.
template <class Index, class D>
i64 separate(const D* dist2, Index* ptr, u32* labels, i64 nz, i64 ny, i64 nx, double h,
             i64 minVolume, qs::Interrupt& stop, const double* side = nullptr) {
  constexpr Index kNone = std::numeric_limits<Index>::max();
  const i64 n = nz * ny * nx;
  detail::Box box{{nz, ny, nx}, {0, 0, 0}, {nz, ny, nx}, {0, 0, 0}, {nz, ny, nx}};
  if (side) std::copy(side, side + 3, box.side);
  std::vector<Index> peaks;
  if (!detail::climb(dist2, ptr, box, stop) || !detail::compress(ptr, box, stop) ||
      !detail::number(ptr, box, peaks, stop)) {
    return -1;
  }
  std::vector<detail::Edge> edges, none;
  if (!detail::passes(dist2, ptr, box, edges, none, stop)) return -1;
  const i64 nb = i64(peaks.size());
  std::vector<float> peakD2(nb);
  std::vector<u64> peakAt(nb);
  for (i64 b = 0; b < nb; ++b) {
    peakD2[b] = float(dist2[peaks[b]]);
    peakAt[b] = u64(peaks[b]);
  }
  std::vector<Index>().swap(peaks);
  std::vector<u32> parent(nb);
  detail::merge(peakD2.data(), peakAt.data(), nb, edges, h, parent.data());
  if (stop.requested(u64(edges.size()))) return -1;
  std::vector<detail::Edge>().swap(edges);

  // Grains numbered in C order of their first voxel, counted, sieved, numbered again.
  std::vector<u32> grainOf(nb, 0);  // component root -> grain number (0: not seen yet)
  std::vector<u64> volume(1, 0);
  u32 count = 0;
  for (i64 v = 0; v < n; ++v) {
    const Index b = ptr[v];
    u32 g = 0;
    if (b != kNone) {
      u32& slot = grainOf[parent[b]];
      if (slot == 0) {
        slot = ++count;
        volume.push_back(0);
      }
      g = slot;
      ++volume[g];
    }
    labels[v] = g;  // ptr[v] was read first: labels may be ptr itself
  }
  if (stop.requested(u64(n))) return -1;
  if (minVolume > 1) {
    std::vector<u32> renumber(volume.size(), 0);
    u32 kept2 = 0;
    for (std::size_t g = 1; g < volume.size(); ++g) {
      if (volume[g] >= u64(minVolume)) renumber[g] = ++kept2;
    }
    if (kept2 != count) {
#pragma omp parallel for schedule(static)
      for (i64 v = 0; v < n; ++v) labels[v] = renumber[labels[v]];
      count = kept2;
    }
  }
  return count;
}

// dist2: float squared distances, or (cubic voxels, integer squared distances below 2^16)
// uint16, half the memory and the same labels.
// side: the voxel's sides in units of the smallest (the lengths of the climb's steps); unit
// sides when null.
template <class D>
i64 separate(const D* dist2, u32* labels, i64 nz, i64 ny, i64 nx, double h, i64 minVolume,
             qs::Interrupt& stop, const double* side = nullptr) {
  const u64 n = u64(nz) * u64(ny) * u64(nx);
  if (n < u64(std::numeric_limits<u32>::max())) {
    return separate<u32, D>(dist2, labels, labels, nz, ny, nx, h, minVolume, stop, side);
  }
  std::vector<u64> ptr(n);
  return separate<u64, D>(dist2, ptr.data(), labels, nz, ny, nx, h, minVolume, stop, side);
}

// One block of a volume split in blocks: the basins of its core, from the distance map of the
// core grown by a halo (exact on the core and one voxel around it). A climb that leaves the core
// ends at the voxel where it leaves; the owner of that voxel knows where it goes on.
struct BlockBasins {
  std::vector<u32> labels;  // of the core: its basin + 1, 0 on pore
  std::vector<u64> end;     // per basin: the flat index (whole volume) of its maximum or exit
  std::vector<std::uint8_t> exits;  // per basin: 1 if its end lies outside the core
  std::vector<float> peak;          // per basin: the squared distance at its end
  std::vector<u64> count;           // per basin: its voxels in the core
  std::vector<u64> first;  // per basin: the flat index (whole volume) of its first core voxel
  std::vector<detail::Edge> inner, outer;  // passes (see detail::passes)
};

template <class Index>
bool blockBasins(const float* dist2, const detail::Box& box, BlockBasins& r, qs::Interrupt& stop) {
  constexpr Index kNone = std::numeric_limits<Index>::max();
  std::vector<Index> ptr(box.size());
  std::vector<Index> ends;
  if (!detail::climb(dist2, ptr.data(), box, stop) || !detail::compress(ptr.data(), box, stop) ||
      !detail::number(ptr.data(), box, ends, stop)) {
    return false;
  }
  if (!detail::passes(dist2, ptr.data(), box, r.inner, r.outer, stop)) return false;
  const i64 nb = i64(ends.size());
  r.end.resize(nb);
  r.exits.resize(nb);
  r.peak.resize(nb);
  for (i64 b = 0; b < nb; ++b) {
    r.end[b] = box.global(i64(ends[b]));
    r.exits[b] = box.inCore(i64(ends[b])) ? 0 : 1;
    r.peak[b] = dist2[ends[b]];
  }
  r.count.assign(nb, 0);
  r.first.assign(nb, ~u64(0));
  const i64 cz = box.hi[0] - box.lo[0], cy = box.hi[1] - box.lo[1], cx = box.hi[2] - box.lo[2];
  r.labels.resize(cz * cy * cx);
  u32* out = r.labels.data();
  for (i64 z = box.lo[0]; z < box.hi[0]; ++z)
    for (i64 y = box.lo[1]; y < box.hi[1]; ++y) {
      const Index* row = ptr.data() + (z * box.n[1] + y) * box.n[2];
      for (i64 x = box.lo[2]; x < box.hi[2]; ++x) {
        const Index p = row[x];
        if (p == kNone) {
          *out++ = 0;
          continue;
        }
        *out++ = u32(p) + 1;
        if (r.count[p]++ == 0) r.first[p] = box.global((z * box.n[1] + y) * box.n[2] + x);
      }
    }
  return !stop.requested(u64(cz * cy * cx));
}

}  // namespace segcore
