// Watershed of a distance map from its significant maxima, in one flooding pass, free of Python.
//
// The solid voxels (distance > 0) are visited from the largest distance down, and each joins the
// grain of the neighbours already visited. Where two grains meet, the one with the lower peak is
// kept as a grain of its own only if it is deep enough below that peak: its dynamic (peak minus
// the distance where they meet) must reach both `h` and `rel` times its peak. A shallower one is
// a bump on the other grain's ridge (an elongated grain, a rough surface) and joins it whole.
// This is the seeded watershed from the h-maxima markers, found and flooded in the same pass:
// union-find over the visited voxels, no marker image and no priority queue.
//
// Order of ties, so that the result does not depend on anything but the input:
// - voxels of equal distance are visited in increasing flat (C-order) index;
// - among grains meeting at a voxel, the one whose peak is larger wins, then the one whose peak
//   voxel was visited first;
// - a voxel touching two grains that both stay joins the grain of its neighbour visited first.
// Grains are numbered 1, 2, ... in the C order of their first voxel; pore voxels get 0.
#pragma once

#include "interrupt.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

namespace segcore {

using i64 = std::int64_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

namespace detail {

// Ascending sort of (key, index) by key, stable in index: LSD radix over two 16-bit digits.
template <class Index>
void radixSort(std::vector<u32>& keys, std::vector<Index>& index) {
  const std::size_t m = keys.size();
  std::vector<u32> keys2(m);
  std::vector<Index> index2(m);
  std::vector<std::size_t> start(65537);
  for (int shift = 0; shift < 32; shift += 16) {
    std::fill(start.begin(), start.end(), 0);
    for (std::size_t i = 0; i < m; ++i) ++start[((keys[i] >> shift) & 0xFFFF) + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t to = start[(keys[i] >> shift) & 0xFFFF]++;
      keys2[to] = keys[i];
      index2[to] = index[i];
    }
    keys.swap(keys2);
    index.swap(index2);
  }
}

template <class Index>
inline Index findRoot(Index* parent, Index v) {
  while (parent[v] != v) {
    parent[v] = parent[parent[v]];  // path halving
    v = parent[v];
  }
  return v;
}

// Root -> label, open addressing; the roots are few (one per grain).
class RootLabels {
 public:
  explicit RootLabels(std::size_t expected) {
    std::size_t size = 64;
    while (size < 2 * expected) size *= 2;
    keys_.assign(size, kEmpty);
    values_.assign(size, 0);
  }
  // The label of `root`, numbering it next if new.
  u32 get(u64 root) {
    const std::size_t mask = keys_.size() - 1;
    std::size_t h = std::size_t((root * 0x9E3779B97F4A7C15ull) >> 20) & mask;
    while (keys_[h] != kEmpty) {
      if (keys_[h] == root) return values_[h];
      h = (h + 1) & mask;
    }
    keys_[h] = root;
    values_[h] = ++count_;
    return count_;
  }
  u32 count() const { return count_; }

 private:
  static constexpr u64 kEmpty = ~u64(0);
  std::vector<u64> keys_;
  std::vector<u32> values_;
  u32 count_ = 0;
};

}  // namespace detail

// Labels the solid of `dist` (C-order, nz x ny x nx, solid where > 0) into `labels`, as described
// on top. `parent` is scratch of n entries, which may be `labels` itself when Index is u32.
// connectivity: 1 (faces, 6 neighbours), 2 (and edges, 18) or 3 (and corners, 26).
// Returns the number of grains, or -1 when `stop` asked to stop (labels then undefined).
template <class Index>
i64 floodMaxima(const float* dist, u32* labels, Index* parent, i64 nz, i64 ny, i64 nx, double h,
                double rel, int connectivity, qs::Interrupt& stop) {
  static_assert(std::is_unsigned_v<Index>, "flat indices are unsigned");
  constexpr Index kNone = std::numeric_limits<Index>::max();
  const u64 n = u64(nz) * u64(ny) * u64(nx);

  // The visiting order: keys are the complemented bits of the distances (non-negative floats
  // compare as their bit patterns), so an ascending stable sort gives descending distance and
  // ascending index among equals.
  std::vector<u32> keys;
  std::vector<Index> order;
  for (u64 i = 0; i < n; ++i) {
    parent[i] = kNone;
    if (dist[i] > 0.0f) {
      u32 bits;
      std::memcpy(&bits, &dist[i], sizeof bits);
      keys.push_back(~bits);
      order.push_back(Index(i));
    }
  }
  if (stop.requested(n)) return -1;
  detail::radixSort(keys, order);
  std::vector<u32>().swap(keys);
  if (stop.requested(2 * order.size())) return -1;

  int offsets[26][3];
  int k = 0;
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) {
        const int order1 = (dz != 0) + (dy != 0) + (dx != 0);
        if (order1 == 0 || order1 > connectivity) continue;
        offsets[k][0] = dz;
        offsets[k][1] = dy;
        offsets[k][2] = dx;
        ++k;
      }
  const int nOffsets = k;
  const i64 sz = ny * nx;

  // final_[root]: the grain met a higher one deeply enough and stays a grain.
  std::vector<std::uint8_t> final_(n, 0);
  Index roots[26];
  for (std::size_t step = 0; step < order.size(); ++step) {
    if ((step & 0xFFFF) == 0 && stop.requested(0x10000)) return -1;
    const Index v = order[step];
    const float dv = dist[v];
    const i64 z = i64(v) / sz, rem = i64(v) % sz, y = rem / nx, x = rem % nx;
    int nRoots = 0;
    Index first = kNone;  // the neighbour visited first: largest distance, then lowest index
    for (int o = 0; o < nOffsets; ++o) {
      const i64 zz = z + offsets[o][0], yy = y + offsets[o][1], xx = x + offsets[o][2];
      if (zz < 0 || zz >= nz || yy < 0 || yy >= ny || xx < 0 || xx >= nx) continue;
      const Index u = Index((zz * ny + yy) * nx + xx);
      if (parent[u] == kNone) continue;
      if (first == kNone || dist[u] > dist[first] || (dist[u] == dist[first] && u < first)) {
        first = u;
      }
      const Index r = detail::findRoot(parent, u);
      bool seen = false;
      for (int j = 0; j < nRoots; ++j) seen = seen || roots[j] == r;
      if (!seen) roots[nRoots++] = r;
    }
    if (nRoots == 0) {
      parent[v] = v;  // a new maximum
      continue;
    }
    if (nRoots > 1) {
      // The highest peak first: the others merge into it or stay as grains of their own.
      Index top = roots[0];
      for (int j = 1; j < nRoots; ++j) {
        const Index r = roots[j];
        if (dist[r] > dist[top] || (dist[r] == dist[top] && r < top)) top = r;
      }
      for (int j = 0; j < nRoots; ++j) {
        const Index r = roots[j];
        if (r == top || final_[r]) continue;
        const double peak = dist[r];
        const double dynamic = peak - double(dv);
        if (dynamic < h || dynamic < rel * peak) {
          parent[r] = top;
        } else {
          final_[r] = 1;
        }
      }
    }
    parent[v] = detail::findRoot(parent, first);
  }
  std::vector<Index>().swap(order);
  std::vector<std::uint8_t>().swap(final_);

  // Every voxel straight to its root, then roots to labels in the C order of first voxels; a
  // voxel's own entry is overwritten only after it has been read (in place when parent is labels).
  for (u64 i = 0; i < n; ++i) {
    if (parent[i] != kNone) parent[i] = detail::findRoot(parent, Index(i));
  }
  if (stop.requested(n)) return -1;
  detail::RootLabels rootLabels(1024);
  u64 lastRoot = ~u64(0);
  u32 lastLabel = 0;
  for (u64 i = 0; i < n; ++i) {
    const Index p = parent[i];
    if (p == kNone) {
      labels[i] = 0;
      continue;
    }
    if (u64(p) != lastRoot) {
      lastRoot = p;
      lastLabel = rootLabels.get(p);
    }
    labels[i] = lastLabel;
  }
  return rootLabels.count();
}

// The same, choosing the index width: the labels array is the scratch when flat indices fit u32.
inline i64 floodMaxima(const float* dist, u32* labels, i64 nz, i64 ny, i64 nx, double h, double rel,
                       int connectivity, qs::Interrupt& stop) {
  const u64 n = u64(nz) * u64(ny) * u64(nx);
  if (n < u64(std::numeric_limits<u32>::max())) {
    return floodMaxima<u32>(dist, labels, labels, nz, ny, nx, h, rel, connectivity, stop);
  }
  std::vector<u64> parent(n);
  return floodMaxima<u64>(dist, labels, parent.data(), nz, ny, nx, h, rel, connectivity, stop);
}

}  // namespace segcore
