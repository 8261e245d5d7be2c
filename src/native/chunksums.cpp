// grainkit._chunksums: per-chunk helpers for grainkit on dask. Each call reads one block of a
// label volume (uint32, C-contiguous) and returns compact tables over the labels or label pairs
// present in that block only, so that tables from many blocks can be concatenated and merged by
// key. Sums are exact integers in voxel coordinates of the whole volume, whatever the chunking.
// The cores are plain C++ on raw pointers and run with the interpreter lock released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "contactFlags.hpp"
#include "labelScan.hpp"
#include "simd.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;
using namespace quarnel::contactFlags;

// Open-addressing map from a nonzero key to a dense slot number, sized by the keys present.
template <class Key>
class SlotMap {
 public:
  SlotMap() : keys_(64, 0), slots_(64, 0) {}

  // Slot of `key` (nonzero), and whether it was just created.
  std::size_t find(Key key, bool& created) {
    std::size_t mask = keys_.size() - 1;
    std::size_t h = hash(key) & mask;
    while (true) {
      if (keys_[h] == key) {
        created = false;
        return slots_[h];
      }
      if (keys_[h] == 0) break;
      h = (h + 1) & mask;
    }
    created = true;
    const std::size_t slot = used_++;
    keys_[h] = key;
    slots_[h] = slot;
    if (2 * used_ > keys_.size()) grow();
    return slot;
  }

 private:
  static std::size_t hash(Key key) { return std::size_t((u64(key) * 0x9E3779B97F4A7C15ull) >> 17); }

  void grow() {
    std::vector<Key> keys(2 * keys_.size(), 0);
    std::vector<std::size_t> slots(keys.size(), 0);
    const std::size_t mask = keys.size() - 1;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == 0) continue;
      std::size_t h = hash(keys_[i]) & mask;
      while (keys[h] != 0) h = (h + 1) & mask;
      keys[h] = keys_[i];
      slots[h] = slots_[i];
    }
    keys_.swap(keys);
    slots_.swap(slots);
  }

  std::vector<Key> keys_;
  std::vector<std::size_t> slots_;
  std::size_t used_ = 0;
};

// Per-label sums of one block: count, first moments (z, y, x), second moments
// (zz, yy, xx, zy, zx, yx) and the box (zmin, zmax, ymin, ymax, xmin, xmax), in global voxel
// coordinates. Coordinates are non-negative, so unsigned 64-bit sums are exact up to 2^64.
struct Sums {
  std::vector<u32> labels;
  std::vector<u64> count, first, second;
  std::vector<i64> box;
};

// Sum of x and of x^2 for x in a .. b (inclusive), in closed form.
inline u64 sumTo(u64 n) {
  return n * (n + 1) / 2;
}
inline u64 sumSqTo(u64 n) {
  // n (n + 1) (2n + 1) / 6 with the division done where it is exact.
  u64 a = n, b = n + 1, c = 2 * n + 1;
  if (a % 2 == 0)
    a /= 2;
  else
    b /= 2;
  if (a % 3 == 0)
    a /= 3;
  else if (b % 3 == 0)
    b /= 3;
  else
    c /= 3;
  return a * b * c;
}

// Rows are contiguous along x; sz and sy are the strides of z and y in elements (a view of a
// larger volume is read in place).
Sums chunkSums(const u32* v, std::size_t nz, std::size_t ny, std::size_t nx, std::ptrdiff_t sz,
               std::ptrdiff_t sy, u64 z0, u64 y0, u64 x0) {
  Sums s;
  SlotMap<u32> map;
  u32 lastLabel = 0;
  std::size_t lastSlot = 0;
  auto slotOf = [&](u32 a, u64 z, u64 y) {
    if (a == lastLabel) return lastSlot;
    bool created = false;
    const std::size_t k = map.find(a, created);
    if (created) {
      s.labels.push_back(a);
      s.count.push_back(0);
      s.first.insert(s.first.end(), 3, 0);
      s.second.insert(s.second.end(), 6, 0);
      s.box.insert(s.box.end(), {i64(z), i64(z), i64(y), i64(y), INT64_MAX, INT64_MIN});
    }
    lastLabel = a;
    lastSlot = k;
    return k;
  };
  for (std::size_t z = 0; z < nz; ++z) {
    const u64 gz = z0 + z;
    for (std::size_t y = 0; y < ny; ++y) {
      const u64 gy = y0 + y;
      const u32* row = v + std::ptrdiff_t(z) * sz + std::ptrdiff_t(y) * sy;
      quarnel::forEachRun(row, nx, [&](u32 a, std::size_t x, std::size_t xe) {
        if (a == 0) return;
        const std::size_t k = slotOf(a, gz, gy);
        const u64 xa = x0 + x, xb = x0 + xe, n = xe - x + 1;
        const u64 sx = sumTo(xb) - (xa ? sumTo(xa - 1) : 0);
        const u64 sxx = sumSqTo(xb) - (xa ? sumSqTo(xa - 1) : 0);
        s.count[k] += n;
        u64* f = &s.first[3 * k];
        f[0] += gz * n;
        f[1] += gy * n;
        f[2] += sx;
        u64* q = &s.second[6 * k];
        q[0] += gz * gz * n;
        q[1] += gy * gy * n;
        q[2] += sxx;
        q[3] += gz * gy * n;
        q[4] += gz * sx;
        q[5] += gy * sx;
        i64* b = &s.box[6 * k];
        b[0] = std::min(b[0], i64(gz));
        b[1] = std::max(b[1], i64(gz));
        b[2] = std::min(b[2], i64(gy));
        b[3] = std::max(b[3], i64(gy));
        b[4] = std::min(b[4], i64(xa));
        b[5] = std::max(b[5], i64(xb));
      });
    }
  }
  // Rows sorted by label.
  const std::size_t n = s.labels.size();
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](std::size_t i, std::size_t j) { return s.labels[i] < s.labels[j]; });
  Sums t;
  t.labels.resize(n);
  t.count.resize(n);
  t.first.resize(3 * n);
  t.second.resize(6 * n);
  t.box.resize(6 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = order[i];
    t.labels[i] = s.labels[k];
    t.count[i] = s.count[k];
    std::copy_n(&s.first[3 * k], 3, &t.first[3 * i]);
    std::copy_n(&s.second[6 * k], 6, &t.second[6 * i]);
    std::copy_n(&s.box[6 * k], 6, &t.box[6 * i]);
  }
  return t;
}

// The nonzero labels of one block, sorted; rows as in chunkSums. Runs are looked up, not
// voxels, and a run of the label just seen not even that.
std::vector<u32> chunkLabels(const u32* v, std::size_t nz, std::size_t ny, std::size_t nx,
                             std::ptrdiff_t sz, std::ptrdiff_t sy) {
  std::vector<u32> labels;
  SlotMap<u32> map;
  u32 last = 0;
  for (std::size_t z = 0; z < nz; ++z) {
    for (std::size_t y = 0; y < ny; ++y) {
      const u32* row = v + std::ptrdiff_t(z) * sz + std::ptrdiff_t(y) * sy;
      quarnel::forEachRun(row, nx, [&](u32 a, std::size_t, std::size_t) {
        if (a == 0 || a == last) return;
        last = a;
        bool created = false;
        map.find(a, created);
        if (created) labels.push_back(a);
      });
    }
  }
  std::sort(labels.begin(), labels.end());
  return labels;
}

// The eight diagonal neighbours in the order labelContacts examines them.
constexpr int kDz[8] = {-1, -1, -1, -1, 1, 1, 1, 1};
constexpr int kDy[8] = {-1, -1, 1, 1, -1, -1, 1, 1};
constexpr int kDx[8] = {-1, 1, -1, 1, -1, 1, -1, 1};

struct Range {
  std::size_t z0, z1, y0, y1, x0, x1;  // voxels of the block to scan, half-open
};

struct PairKeys {
  std::vector<u32> pairs;  // (m, 2)
  std::vector<i64> keys;   // (m,)
};

// For every pair of labels (smaller, larger) that meet corner to corner at a scanned voxel: the
// smallest key 8 * (global C-order index of the voxel) + (neighbour order), i.e. where the whole
// volume's scan first meets the pair. Scanned voxels need all eight neighbours in the block.
// The flag pass of labelContacts finds the few voxels with a foreign neighbour (grain surfaces
// that touch another grain); each of those meets its foreign labels once, at their first
// neighbour. Keys only grow along the scan, so the first key found for a pair is its smallest
// and a pair met again needs no look-up: the last pair met answers most of them.
inline __attribute__((always_inline)) PairKeys chunkContactsWith(const Path& P, const u32* v,
                                                                 std::size_t nx, std::ptrdiff_t sz,
                                                                 std::ptrdiff_t sy, const Range& r,
                                                                 i64 gz0, i64 gy0, i64 gx0, i64 gny,
                                                                 i64 gnx) {
  PairKeys out;
  if (r.z0 >= r.z1 || r.y0 >= r.y1 || r.x0 >= r.x1) return out;
  SlotMap<u64> map;
  u64 last = 0;  // the last pair met; 0 is no pair
  const std::size_t words = (nx - 2 + 63) / 64;
  std::vector<u64> bits(words);
  Rows rows{nullptr, {}, ~u32(0)};
  const auto row = [&](std::size_t z, std::size_t y) {
    return v + std::ptrdiff_t(z) * sz + std::ptrdiff_t(y) * sy;
  };
  for (std::size_t z = r.z0; z < r.z1; ++z) {
    for (std::size_t y = r.y0; y < r.y1; ++y) {
      rows.c = row(z, y);
      rows.n[0] = row(z - 1, y - 1);
      rows.n[1] = row(z - 1, y + 1);
      rows.n[2] = row(z + 1, y - 1);
      rows.n[3] = row(z + 1, y + 1);
      flagsWith(P, rows, nx, bits.data());
      const i64 rowKey = ((gz0 + i64(z)) * gny + (gy0 + i64(y))) * gnx + gx0;
      // bit x - 1 is voxel x; only x0 <= x < x1 are this block's to scan
      for (std::size_t w = (r.x0 - 1) >> 6; w < words && (w << 6) + 1 < r.x1; ++w) {
        for (u64 m = bits[w]; m; m &= m - 1) {
          const std::size_t x = (w << 6) + unsigned(__builtin_ctzll(m)) + 1;
          if (x < r.x0) continue;
          if (x >= r.x1) break;
          const u32 a = rows.c[x];
          alignas(32) u32 nb[8];
          for (unsigned foreign = P.around(rows, x, a, nb); foreign;) {
            const int k = __builtin_ctz(foreign);
            const u32 b = nb[k];
            foreign &= ~P.alike(nb, b);
            const u64 pair = a < b ? (u64(a) << 32) | b : (u64(b) << 32) | a;
            if (pair == last) continue;
            last = pair;
            bool created = false;
            map.find(pair, created);
            if (created) {
              out.pairs.push_back(u32(pair >> 32));
              out.pairs.push_back(u32(pair));
              out.keys.push_back((rowKey + i64(x)) * 8 + k);
            }
          }
        }
      }
    }
  }
  return out;
}

PairKeys chunkContactsSerial(const u32* v, std::size_t nx, std::ptrdiff_t sz, std::ptrdiff_t sy,
                             const Range& r, i64 gz0, i64 gy0, i64 gx0, i64 gny, i64 gnx) {
  return chunkContactsWith(pathOf<SerialPath>(), v, nx, sz, sy, r, gz0, gy0, gx0, gny, gnx);
}
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) PairKeys chunkContactsAvx2(const u32* v, std::size_t nx,
                                                           std::ptrdiff_t sz, std::ptrdiff_t sy,
                                                           const Range& r, i64 gz0, i64 gy0,
                                                           i64 gx0, i64 gny, i64 gnx) {
  return chunkContactsWith(pathOf<Avx2Path>(), v, nx, sz, sy, r, gz0, gy0, gx0, gny, gnx);
}
#endif

// Rows are contiguous along x; sz and sy are the strides of z and y in elements.
PairKeys chunkContacts(const u32* v, std::size_t nx, std::ptrdiff_t sz, std::ptrdiff_t sy,
                       const Range& r, i64 gz0, i64 gy0, i64 gx0, i64 gny, i64 gnx) {
#if defined(__x86_64__) || defined(__i386__)
  if (qs::simd::allows(qs::simd::Level::avx2)) {
    return chunkContactsAvx2(v, nx, sz, sy, r, gz0, gy0, gx0, gny, gnx);
  }
#endif
  return chunkContactsSerial(v, nx, sz, sy, r, gz0, gy0, gx0, gny, gnx);
}

// Per scanned voxel, the label of its last foreign neighbour in labelContacts' order, else 0.
void lastForeign(const u32* v, std::size_t ny, std::size_t nx, const Range& r, u32* out) {
  const std::ptrdiff_t sy = std::ptrdiff_t(nx), sz = std::ptrdiff_t(ny * nx);
  std::ptrdiff_t off[8];
  for (int k = 0; k < 8; ++k) off[k] = kDz[k] * sz + kDy[k] * sy + kDx[k];
  const std::size_t ox = r.x1 - r.x0, oy = r.y1 - r.y0;
  for (std::size_t z = r.z0; z < r.z1; ++z) {
    for (std::size_t y = r.y0; y < r.y1; ++y) {
      const u32* row = v + z * ny * nx + y * nx;
      u32* o = out + ((z - r.z0) * oy + (y - r.y0)) * ox - r.x0;
      for (std::size_t x = r.x0; x < r.x1; ++x) {
        const u32 a = row[x];
        u32 e = 0;
        if (a != 0) {
          for (int k = 7; k >= 0; --k) {
            const u32 b = row[std::ptrdiff_t(x) + off[k]];
            if (b != 0 && b != a) {
              e = b;
              break;
            }
          }
        }
        o[x] = e;
      }
    }
  }
}

using Labels = py::array_t<u32, py::array::c_style>;

// The block's data; C-contiguous, or with `rowsOnly` only contiguous along x (and aligned).
const u32* checkBlock(const char* fn, const py::array& block, bool rowsOnly = false) {
  if (block.dtype().kind() != 'u' || block.itemsize() != 4 ||
      !block.dtype().attr("isnative").cast<bool>()) {
    throw py::type_error(std::string(fn) + ": block must be a uint32 ndarray; got dtype " +
                         std::string(py::str(block.dtype())));
  }
  if (block.ndim() != 3) {
    throw py::value_error(std::string(fn) + ": block must have three axes; got " +
                          std::to_string(block.ndim()));
  }
  const bool rows = block.ndim() == 3 && (block.shape(2) <= 1 || block.strides(2) == 4) &&
                    block.strides(0) % 4 == 0 && block.strides(1) % 4 == 0 &&
                    reinterpret_cast<std::uintptr_t>(block.data()) % 4 == 0;
  if (!(block.flags() & py::array::c_style) && !(rowsOnly && rows)) {
    throw py::value_error(std::string(fn) + ": block must be C-contiguous" +
                          (rowsOnly ? " along x" : ""));
  }
  return static_cast<const u32*>(block.data());
}

template <class T>
py::array_t<T> toArray(std::vector<T>&& v, std::vector<py::ssize_t> shape) {
  auto* heap = new std::vector<T>(std::move(v));
  py::capsule owner(heap, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(shape, heap->data(), owner);
}

Range checkRange(const char* fn, const py::array& block, std::size_t z0, std::size_t z1,
                 std::size_t y0, std::size_t y1, std::size_t x0, std::size_t x1) {
  const auto n = block.shape();
  if (z0 > z1 || y0 > y1 || x0 > x1 ||
      (z1 > z0 && y1 > y0 && x1 > x0 &&
       (z0 < 1 || y0 < 1 || x0 < 1 || z1 + 1 > std::size_t(n[0]) || y1 + 1 > std::size_t(n[1]) ||
        x1 + 1 > std::size_t(n[2])))) {
    throw py::value_error(std::string(fn) +
                          ": the scanned range must leave one voxel of the block on every side");
  }
  if (z1 == z0 || y1 == y0 || x1 == x0) return Range{0, 0, 0, 0, 0, 0};
  return Range{z0, z1, y0, y1, x0, x1};
}

}  // namespace

PYBIND11_MODULE(_chunksums, m) {
  m.doc() = "Per-chunk tables for grainkit on dask (exact sums, contact keys).";
  m.attr("_simd_level") = qs::simd::name(qs::simd::level());

  m.def(
      "chunk_sums",
      [](const py::array& block, u64 z0, u64 y0, u64 x0) {
        const u32* v = checkBlock("chunk_sums", block, /*rows only*/ true);
        const auto n = block.shape();
        const auto st = block.strides();
        Sums s;
        {
          py::gil_scoped_release release;
          s = chunkSums(v, n[0], n[1], n[2], st[0] / 4, st[1] / 4, z0, y0, x0);
        }
        const py::ssize_t k = py::ssize_t(s.labels.size());
        return py::make_tuple(toArray(std::move(s.labels), {k}), toArray(std::move(s.count), {k}),
                              toArray(std::move(s.first), {k, 3}),
                              toArray(std::move(s.second), {k, 6}),
                              toArray(std::move(s.box), {k, 6}));
      },
      py::arg("block"), py::arg("z0"), py::arg("y0"), py::arg("x0"),
      "Per-label (labels, count, first (z, y, x), second (zz, yy, xx, zy, zx, yx), box) of one "
      "block whose first voxel is (z0, y0, x0) of the volume; labels sorted, 0 left out.");

  m.def(
      "chunk_labels",
      [](const py::array& block) {
        const u32* v = checkBlock("chunk_labels", block, /*rows only*/ true);
        const auto n = block.shape();
        const auto st = block.strides();
        std::vector<u32> labels;
        {
          py::gil_scoped_release release;
          labels = chunkLabels(v, n[0], n[1], n[2], st[0] / 4, st[1] / 4);
        }
        const py::ssize_t k = py::ssize_t(labels.size());
        return toArray(std::move(labels), {k});
      },
      py::arg("block"), "The nonzero labels of one block, sorted.");

  m.def(
      "chunk_contacts",
      [](const py::array& block, std::size_t z0, std::size_t z1, std::size_t y0, std::size_t y1,
         std::size_t x0, std::size_t x1, i64 gz0, i64 gy0, i64 gx0, i64 gny, i64 gnx) {
        const u32* v = checkBlock("chunk_contacts", block, /*rows only*/ true);
        const Range r = checkRange("chunk_contacts", block, z0, z1, y0, y1, x0, x1);
        const auto n = block.shape();
        const auto st = block.strides();
        PairKeys p;
        {
          py::gil_scoped_release release;
          p = chunkContacts(v, n[2], st[0] / 4, st[1] / 4, r, gz0, gy0, gx0, gny, gnx);
        }
        const py::ssize_t k = py::ssize_t(p.keys.size());
        return py::make_tuple(toArray(std::move(p.pairs), {k, 2}), toArray(std::move(p.keys), {k}));
      },
      py::arg("block"), py::arg("z0"), py::arg("z1"), py::arg("y0"), py::arg("y1"), py::arg("x0"),
      py::arg("x1"), py::arg("gz0"), py::arg("gy0"), py::arg("gx0"), py::arg("gny"), py::arg("gnx"),
      "Pairs (smaller, larger) meeting corner to corner at voxels [z0:z1, y0:y1, x0:x1] of the "
      "block, each with the smallest key 8 * flat + k (flat: C-order index in a volume of rows "
      "gny x gnx, the block's voxel (0, 0, 0) being (gz0, gy0, gx0); k: neighbour order).");

  m.def(
      "last_foreign",
      [](const py::array& block, std::size_t z0, std::size_t z1, std::size_t y0, std::size_t y1,
         std::size_t x0, std::size_t x1) {
        const u32* v = checkBlock("last_foreign", block);
        const Range r = checkRange("last_foreign", block, z0, z1, y0, y1, x0, x1);
        Labels out({py::ssize_t(z1 - z0), py::ssize_t(y1 - y0), py::ssize_t(x1 - x0)});
        u32* o = out.mutable_data();
        const auto n = block.shape();
        {
          py::gil_scoped_release release;
          lastForeign(v, n[1], n[2], r, o);
        }
        return out;
      },
      py::arg("block"), py::arg("z0"), py::arg("z1"), py::arg("y0"), py::arg("y1"), py::arg("x0"),
      py::arg("x1"),
      "Per voxel of block[z0:z1, y0:y1, x0:x1], the label of its last foreign diagonal "
      "neighbour in labelContacts' order, or 0.");
}
