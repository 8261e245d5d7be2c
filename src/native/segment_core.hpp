// The native steps of grainkit.segment, free of Python: plain C++ on raw pointers and extents,
// OpenMP over planes, Ctrl-C asked between batches of planes on the calling thread.
//
// distanceSquared: the exact squared Euclidean distance of every solid voxel to the nearest pore
// voxel, with anisotropic voxels; separable (a pass along x, then lower envelopes of parabolas
// along y and z). The volume's faces are not pore: a grain cut by a face is not eroded there.
//
// separate: splits the solid into grains at the saddles of the distance map.
// 1. Every solid voxel points to its highest neighbour (26 around it) if that one is higher than
//    itself; voxels are ordered by distance, then by lower flat (C-order) index, a strict order,
//    so a plateau drains to one voxel. Following the pointers leads to a maximum: the voxel's
//    basin.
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
  u64 at;    // its voxel, for the order of ties
};

inline void keepHigher(Saddle& s, float d2, u64 at) {
  if (higher(d2, at, s.d2, s.at)) s = {d2, at};
}

}  // namespace detail

// labels: the output, also the scratch of the pointers (n = nz ny nx entries of Index, which is
// u32 when the volume has fewer than 2^32 - 1 voxels: then `scratch` is `labels` itself).
// Returns the number of grains, or -1 if stopped.
template <class Index>
i64 separate(const float* dist2, Index* ptr, u32* labels, i64 nz, i64 ny, i64 nx, double h,
             i64 minVolume, qs::Interrupt& stop) {
  constexpr Index kNone = std::numeric_limits<Index>::max();
  const i64 n = nz * ny * nx;
  const i64 plane = ny * nx;
  const i64 batch = detail::batchPlanes(ny, nx);

  // 1. Steepest ascent in the strict order. Offsets of the 26 neighbours in increasing order,
  // so that among equal distances the first one met has the lowest index.
  i64 offsets[26];
  {
    int k = 0;
    for (i64 dz = -1; dz <= 1; ++dz)
      for (i64 dy = -1; dy <= 1; ++dy)
        for (i64 dx = -1; dx <= 1; ++dx)
          if (dz || dy || dx) offsets[k++] = dz * plane + dy * nx + dx;
  }
  for (i64 z0 = 0; z0 < nz; z0 += batch) {
    const i64 z1 = std::min(nz, z0 + batch);
#pragma omp parallel for schedule(static)
    for (i64 z = z0; z < z1; ++z) {
      for (i64 y = 0; y < ny; ++y) {
        const bool edgeZY = z == 0 || z + 1 == nz || y == 0 || y + 1 == ny;
        for (i64 x = 0; x < nx; ++x) {
          const i64 v = (z * ny + y) * nx + x;
          const float dv = dist2[v];
          if (!(dv > 0.0f)) {
            ptr[v] = kNone;
            continue;
          }
          i64 best = v;
          float bd = dv;
          if (!edgeZY && x > 0 && x + 1 < nx) {
            // Inside: no bounds to test. Neighbours before v win ties against it (lower
            // index), those after it do not.
            for (int k = 0; k < 13; ++k) {
              const float du = dist2[v + offsets[k]];
              if (du > bd || (du == bd && v + offsets[k] < best)) {
                bd = du;
                best = v + offsets[k];
              }
            }
            for (int k = 13; k < 26; ++k) {
              const float du = dist2[v + offsets[k]];
              if (du > bd) {
                bd = du;
                best = v + offsets[k];
              }
            }
          } else {
            for (i64 dz = (z > 0 ? -1 : 0); dz <= (z + 1 < nz ? 1 : 0); ++dz) {
              for (i64 dy = (y > 0 ? -1 : 0); dy <= (y + 1 < ny ? 1 : 0); ++dy) {
                const i64 row = v + dz * plane + dy * nx;
                for (i64 dx = (x > 0 ? -1 : 0); dx <= (x + 1 < nx ? 1 : 0); ++dx) {
                  const i64 u = row + dx;
                  if (detail::higher(dist2[u], u64(u), bd, u64(best))) {
                    best = u;
                    bd = dist2[u];
                  }
                }
              }
            }
          }
          ptr[v] = Index(best);
        }
      }
    }
    if (stop.requested(u64(z1 - z0) * u64(plane))) return -1;
  }
  // Every voxel straight to its maximum: follow the pointers, then point the path's voxels at
  // the end (path compression). Threads may compress the same path at once; each write puts an
  // ancestor in place of an ancestor, so every value read is a voxel further up the same path.
  for (i64 z0 = 0; z0 < nz; z0 += batch) {
    const i64 i0 = z0 * plane, i1 = std::min(nz, z0 + batch) * plane;
#pragma omp parallel for schedule(static)
    for (i64 v = i0; v < i1; ++v) {
      Index p = detail::load(ptr[v]);
      if (p == kNone || p == Index(v)) continue;
      Index root = p;
      for (Index up = detail::load(ptr[root]); up != root; up = detail::load(ptr[root])) root = up;
      for (Index w = Index(v); w != root;) {
        const Index next = detail::load(ptr[w]);
        detail::store(ptr[w], root);
        w = next;
      }
    }
    if (stop.requested(u64(i1 - i0))) return -1;
  }
  // Basins numbered in C order of their maxima; every voxel then holds its basin's number.
  std::vector<Index> peaks;
  for (i64 v = 0; v < n; ++v) {
    if (ptr[v] == Index(v)) peaks.push_back(Index(v));
  }
  if (stop.requested(u64(n))) return -1;
  const i64 nb = i64(peaks.size());
  for (i64 z0 = 0; z0 < nz; z0 += batch) {
    const i64 i0 = z0 * plane, i1 = std::min(nz, z0 + batch) * plane;
#pragma omp parallel
    {
      Index lastPeak = kNone, lastBasin = 0;
#pragma omp for schedule(static)
      for (i64 v = i0; v < i1; ++v) {
        const Index p = ptr[v];
        if (p == kNone) continue;
        if (p != lastPeak) {
          lastPeak = p;
          lastBasin = Index(std::lower_bound(peaks.begin(), peaks.end(), p) - peaks.begin());
        }
        ptr[v] = lastBasin;
      }
    }
    if (stop.requested(u64(i1 - i0))) return -1;
  }

  // 2. Saddles between touching basins: per thread, then merged.
  using Map = std::unordered_map<u64, detail::Saddle>;
  int threads = 1;
#ifdef _OPENMP
  threads = omp_get_max_threads();
#endif
  std::vector<Map> maps(threads);
  for (i64 z0 = 0; z0 < nz; z0 += batch) {
    const i64 z1 = std::min(nz, z0 + batch);
#pragma omp parallel
    {
      int t = 0;
#ifdef _OPENMP
      t = omp_get_thread_num();
#endif
      Map& map = maps[t];
      u64 lastKey = ~u64(0);
      detail::Saddle* last = nullptr;
      auto note = [&](Index bv, Index bu, i64 v, i64 u) {
        // The pair's pass is its lower voxel: u comes after v, so v wins ties.
        const i64 low = detail::higher(dist2[v], u64(v), dist2[u], u64(u)) ? u : v;
        const u64 key = bv < bu ? (u64(bv) << 32) | u64(bu) : (u64(bu) << 32) | u64(bv);
        if (key != lastKey) {
          lastKey = key;
          last = &map.try_emplace(key, detail::Saddle{dist2[low], u64(low)}).first->second;
        }
        detail::keepHigher(*last, dist2[low], u64(low));
      };
#pragma omp for schedule(static)
      for (i64 z = z0; z < z1; ++z) {
        for (i64 y = 0; y < ny; ++y) {
          const bool edgeZY = z + 1 == nz || y == 0 || y + 1 == ny;
          for (i64 x = 0; x < nx; ++x) {
            const i64 v = (z * ny + y) * nx + x;
            const Index bv = ptr[v];
            if (bv == kNone) continue;
            if (!edgeZY && x > 0 && x + 1 < nx) {
              for (int k = 13; k < 26; ++k) {  // the 13 neighbours after v in C order
                const i64 u = v + offsets[k];
                const Index bu = ptr[u];
                if (bu != bv && bu != kNone) note(bv, bu, v, u);
              }
              continue;
            }
            for (int k = 13; k < 26; ++k) {
              const i64 dz = (k + 1) / 9 - 1, dy = ((k + 1) / 3) % 3 - 1, dx = (k + 1) % 3 - 1;
              const i64 zz = z + dz, yy = y + dy, xx = x + dx;
              if (zz >= nz || yy < 0 || yy >= ny || xx < 0 || xx >= nx) continue;
              const i64 u = v + offsets[k];
              const Index bu = ptr[u];
              if (bu != bv && bu != kNone) note(bv, bu, v, u);
            }
          }
        }
      }
    }
    if (stop.requested(u64(z1 - z0) * u64(plane))) return -1;
  }
  // The maps' contents depend on which thread met which pair first, and their iteration order
  // on the insertion history: drain them all into one list, sort it by pair key and keep the
  // highest saddle of each pair, so that the edges are a function of the input alone.
  struct Edge {
    u64 key;  // (lower basin << 32) | higher basin
    detail::Saddle s;
  };
  std::vector<Edge> edges;
  {
    std::size_t total = 0;
    for (const Map& map : maps) total += map.size();
    edges.reserve(total);
  }
  for (Map& map : maps) {
    for (const auto& [key, s] : map) edges.push_back({key, s});
    Map().swap(map);
  }
  std::sort(edges.begin(), edges.end(), [](const Edge& l, const Edge& r) {
    return l.key < r.key || (l.key == r.key && detail::higher(l.s.d2, l.s.at, r.s.d2, r.s.at));
  });
  // After the sort the first entry of each key holds its highest saddle.
  edges.erase(std::unique(edges.begin(), edges.end(),
                          [](const Edge& l, const Edge& r) { return l.key == r.key; }),
              edges.end());
  // Highest saddle first. One voxel may be the saddle of several pairs (where three basins
  // meet): the pair key settles those ties, so the order is total.
  std::sort(edges.begin(), edges.end(), [](const Edge& l, const Edge& r) {
    if (l.s.d2 != r.s.d2 || l.s.at != r.s.at) {
      return detail::higher(l.s.d2, l.s.at, r.s.d2, r.s.at);
    }
    return l.key < r.key;
  });

  // Joins from the highest saddle down; a component's root is its highest peak.
  std::vector<u32> parent(nb);
  for (i64 b = 0; b < nb; ++b) parent[b] = u32(b);
  std::vector<std::uint8_t> kept(nb, 0);
  auto find = [&parent](u32 b) {
    while (parent[b] != b) {
      parent[b] = parent[parent[b]];
      b = parent[b];
    }
    return b;
  };
  for (const Edge& e : edges) {
    const u32 ra = find(u32(e.key >> 32)), rb = find(u32(e.key));
    if (ra == rb) continue;
    const bool aTop =
        detail::higher(dist2[peaks[ra]], u64(peaks[ra]), dist2[peaks[rb]], u64(peaks[rb]));
    const u32 top = aTop ? ra : rb, low = aTop ? rb : ra;
    if (kept[low]) continue;
    const double dynamic = std::sqrt(double(dist2[peaks[low]])) - std::sqrt(double(e.s.d2));
    if (dynamic < h) {
      parent[low] = top;
    } else {
      kept[low] = 1;
    }
  }
  if (stop.requested(u64(edges.size()))) return -1;
  std::vector<Edge>().swap(edges);

  // 3. Grains numbered in C order of their first voxel, counted, sieved, numbered again.
  std::vector<u32> grainOf(nb, 0);  // component root -> grain number (0: not seen yet)
  for (i64 b = 0; b < nb; ++b) parent[b] = find(u32(b));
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

inline i64 separate(const float* dist2, u32* labels, i64 nz, i64 ny, i64 nx, double h,
                    i64 minVolume, qs::Interrupt& stop) {
  const u64 n = u64(nz) * u64(ny) * u64(nx);
  if (n < u64(std::numeric_limits<u32>::max())) {
    return separate<u32>(dist2, labels, labels, nz, ny, nx, h, minVolume, stop);
  }
  std::vector<u64> ptr(n);
  return separate<u64>(dist2, ptr.data(), labels, nz, ny, nx, h, minVolume, stop);
}

}  // namespace segcore
