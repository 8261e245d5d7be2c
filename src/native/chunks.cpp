// The cores of grainkit._chunksums (chunks.hpp). Every scan goes along x by runs of equal labels
// (forEachRun) or, for contacts, by the flag pass of labelContacts, so that a block costs about
// one read of its voxels.
#include "chunks.hpp"

#include "contactFlags.hpp"
#include "core.hpp"
#include "labelScan.hpp"
#include "run_sums.hpp"
#include "simd.hpp"
#include "slot_map.hpp"

#include <omp.h>
#include <Eigen/Eigenvalues>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

namespace chunks {

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;
using namespace quarnel::contactFlags;

using grainkit::SlotMap;

// Label -> slot + 1 (0: not seen yet). Labels below `dense` are looked up in a table indexed by
// label, which costs one load; the table grows with the largest such label seen and is at most
// about one byte per voxel of the block. Larger labels (a few grains numbered in the billions)
// go to the hash map, keyed by the label as the volume holds it.
template <class T>
class Slots {
 public:
  explicit Slots(std::size_t voxels)
      : dense_(std::min<std::size_t>(std::size_t(1) << 24,
                                     std::max<std::size_t>(std::size_t(1) << 12, voxels / 4))) {}

  // The slot of `a` (nonzero) and whether it was just created.
  std::size_t find(T a, bool& created) {
    if (a < dense_) {
      if (a >= table_.size()) {
        std::size_t n = std::max<std::size_t>(table_.size(), 1024);
        while (n <= a) n *= 2;
        table_.resize(std::min(n, dense_), 0);
      }
      u32& s = table_[std::size_t(a)];
      created = s == 0;
      if (created) s = u32(++used_);
      return s - 1;
    }
    const std::size_t k = map_.find(a, created);
    // The map numbers its own keys from 0; slots are shared with the table.
    if (created) {
      sparse_.push_back(used_++);
    }
    return sparse_[k];
  }

 private:
  std::size_t dense_;
  std::vector<u32> table_;
  SlotMap<T> map_;
  std::vector<std::size_t> sparse_;
  std::size_t used_ = 0;
};

}  // namespace

namespace {

template <class T>
void checkOrigin(const char* fn, const BlockOf<T>& v, u64 z0, u64 y0, u64 x0) {
  constexpr u64 kMax = u64(std::numeric_limits<i64>::max());
  const u64 origin[3] = {z0, y0, x0};
  const std::size_t extent[3] = {v.nz, v.ny, v.nx};
  for (int a = 0; a < 3; ++a) {
    if (extent[a] != 0 && (origin[a] > kMax || extent[a] - 1 > kMax - origin[a])) {
      qs::failValue(qs::cat(fn,
                            ": the block's voxel indices in the volume must fit in an "
                            "int64; got origin (",
                            z0, ", ", y0, ", ", x0, ") and shape (", v.nz, ", ", v.ny, ", ", v.nx,
                            ")"));
    }
  }
}

// The sums of the runs of rows given one at a time; a run's label is looked up only when it
// differs from the last run's (a grain's rows come one after another), and checked against the
// range when first met.
template <class T>
class RowSums {
 public:
  RowSums(const BlockOf<T>& v, u64 x0, const LabelRange& range)
      : sums_(v.nx), slots_(v.nz * v.ny * v.nx), range_(range), x0_(x0) {}

  // The runs of labels[0 .. nx), voxels from `from` of the block's row (gz, gy).
  inline __attribute__((always_inline)) void row(const T* labels, std::size_t nx, u64 gz, u64 gy,
                                                 std::size_t from = 0) {
    grainkit::forEachRun(labels, nx,
                         [&](T a, std::size_t x, std::size_t xe) __attribute__((always_inline)) {
                           run(a, gz, gy, from + x, from + xe);
                         });
  }

  // The run of label a (nonzero) over voxels x .. xe of the block's row (gz, gy).
  inline __attribute__((always_inline)) void run(T a, u64 gz, u64 gy, std::size_t x,
                                                 std::size_t xe) {
    if (a == 0) return;
    if (a != last_) {
      bool created = false;
      k_ = slots_.find(a, created);
      if (created) {
        if (!range_.holds(a)) range_.refuse(a);
        sums_.add(u32(a), gz, gy);
      }
      last_ = a;
    }
    sums_.run(k_, gz, gy, x0_ + x, x0_ + xe);
  }

  Sums finish() const { return sums_.finish(); }

 private:
  grainkit::RunSums sums_;
  Slots<T> slots_;
  LabelRange range_;
  u64 x0_;
  T last_ = 0;
  std::size_t k_ = 0;
};

}  // namespace

template <class T>
Sums chunkSums(const BlockOf<T>& block, u64 z0, u64 y0, u64 x0, qs::Interrupt& stop,
               const LabelRange& range) {
  const BlockOf<T> v = block;  // local: a store into the tables cannot change it
  checkOrigin(range.fn, v, z0, y0, x0);
  RowSums<T> sums(v, x0, range);
  for (std::size_t z = 0; z < v.nz; ++z) {
    if (stop.requested(v.ny * v.nx)) return {};
    for (std::size_t y = 0; y < v.ny; ++y) sums.row(v.row(z, y), v.nx, z0 + z, y0 + y);
  }
  return sums.finish();
}

// Rows inside everywhere, with their neighbours, are summed as they are; the others by their
// runs of labels as well, found once for the row: a run inside one run of the mask (most) is
// summed, one outside only puts its label among the cut, and the few that the mask's runs begin
// or end in are split there. Background runs cost a compare. A row is read once, whatever the
// mask.
template <class T>
MaskedSums chunkSumsMasked(const BlockOf<T>& block, const grainkit::SampleMask& mask, u64 z0,
                           u64 y0, u64 x0, qs::Interrupt& stop, const LabelRange& range) {
  const BlockOf<T> v = block;
  const grainkit::SampleMask m = mask;
  checkOrigin(range.fn, v, z0, y0, x0);
  if (m.nz != v.nz || m.ny != v.ny || m.nx != v.nx) {
    qs::failValue(qs::cat(range.fn, ": the mask must cover the block's shape (", v.nz, ", ", v.ny,
                          ", ", v.nx, ") besides its halo; got (", m.nz, ", ", m.ny, ", ", m.nx,
                          ")"));
  }
  MaskedSums out;
  RowSums<T> sums(v, x0, range);
  const grainkit::MaskRows rows(m, 0, std::ptrdiff_t(v.nz));
  grainkit::LabelSet cut;
  T last = 0;  // the last label put in `cut`, checked
  // A label of a voxel outside (outside) or inside next to one, nonzero.
  const auto cutOf = [&](T a) __attribute__((always_inline)) {
    if (a == last) return;
    if (!range.holds(a)) range.refuse(a);
    last = a;
    cut.add(u32(a));
  };
  for (std::size_t z = 0; z < v.nz; ++z) {
    if (stop.requested(v.ny * v.nx)) return {};
    const auto iz = std::ptrdiff_t(z);
    for (std::size_t y = 0; y < v.ny; ++y) {
      const auto iy = std::ptrdiff_t(y);
      const T* labels = v.row(z, y);
      const u64 gz = z0 + z, gy = y0 + y;
      if (rows.calm(iz, iy)) {
        sums.row(labels, v.nx, gz, gy);
        continue;
      }
      const grainkit::MaskRows::Runs r = rows.runs(iz, iy);
      const std::size_t nx = v.nx;
      std::size_t i = 0;
      std::size_t sa = r.n ? r.at[0] : nx, se = r.n ? r.at[1] : nx;  // the next run inside
      bool outside = false;
      grainkit::forEachRun(labels, nx,
                           [&](T a, std::size_t x, std::size_t xe) __attribute__((always_inline)) {
                             if (a == 0) return;
                             while (se <= x && i < r.n) {  // past this run inside: the next one
                               ++i;
                               sa = i < r.n ? r.at[2 * i] : nx;
                               se = i < r.n ? r.at[2 * i + 1] : nx;
                             }
                             if (x >= sa && xe < se) {
                               sums.run(a, gz, gy, x, xe);
                               return;
                             }
                             if (xe < sa) {  // outside
                               outside = true;
                               cutOf(a);
                               return;
                             }
                             // Cut by the mask: outside up to sa, inside over [sa, se), and so on.
                             std::size_t p = x, j = i, ja = sa, je = se;
                             while (p <= xe) {
                               if (p < ja) {
                                 outside = true;
                                 cutOf(a);
                                 p = ja;
                                 continue;
                               }
                               const std::size_t q = std::min(je - 1, xe);
                               sums.run(a, gz, gy, p, q);
                               p = q + 1;
                               if (p >= je) {
                                 ++j;
                                 ja = j < r.n ? r.at[2 * j] : nx;
                                 je = j < r.n ? r.at[2 * j + 1] : nx;
                               }
                             }
                           });
      out.outside |= outside;
      rows.nearOutside(iz, iy, [&](std::size_t a, std::size_t e) {
        if (e - a <= 16) {
          for (std::size_t x = a; x < e; ++x) {
            if (labels[x]) cutOf(labels[x]);
          }
        } else {
          grainkit::forEachRun(labels + a, e - a, [&](T l, std::size_t, std::size_t) {
            if (l) cutOf(l);
          });
        }
      });
    }
  }
  out.sums = sums.finish();
  out.cut = cut.sorted();
  return out;
}

// Runs are looked up, not voxels, and a run of the label just seen not even that.
template <class T>
std::vector<u32> chunkLabels(const BlockOf<T>& block, qs::Interrupt& stop,
                             const LabelRange& range) {
  const BlockOf<T> v = block;
  std::vector<u32> labels;
  SlotMap<T> map;
  T last = 0;
  for (std::size_t z = 0; z < v.nz; ++z) {
    if (stop.requested(v.ny * v.nx)) return labels;
    for (std::size_t y = 0; y < v.ny; ++y) {
      grainkit::forEachRun(v.row(z, y), v.nx, [&](T a, std::size_t, std::size_t) {
        if (a == 0 || a == last) return;
        last = a;
        bool created = false;
        map.find(a, created);
        if (created) {
          if (!range.holds(a)) range.refuse(a);
          labels.push_back(u32(a));
        }
      });
    }
  }
  std::sort(labels.begin(), labels.end());
  return labels;
}

namespace {

// The bounds of a row of values of V and of (l, h).
template <class V>
inline __attribute__((always_inline)) void rowBoundsOf(const V* row, std::size_t n, V& l, V& h) {
  V rl = l, rh = h;
#pragma omp simd reduction(min : rl) reduction(max : rh)
  for (std::size_t x = 0; x < n; ++x) {
    rl = row[x] < rl ? row[x] : rl;
    rh = row[x] > rh ? row[x] : rh;
  }
  l = rl;
  h = rh;
}

template <class V>
void rowBoundsSerial(const V* row, std::size_t n, V& l, V& h) {
  rowBoundsOf(row, n, l, h);
}

#if defined(__x86_64__) || defined(__i386__)
// The unsigned and 64-bit minimum and maximum that SSE2 lacks.
template <class V>
__attribute__((target("avx2"))) void rowBoundsAvx2(const V* row, std::size_t n, V& l, V& h) {
  rowBoundsOf(row, n, l, h);
}
#endif

// The bounds of a block read as values of V (T, or its signed type), planes shared out over a
// team of threads; the caller's thread alone asks whether to stop.
template <class V, class T>
void bounds(const BlockOf<T>& v, int team, V& lo, V& hi, qs::Interrupt& stop) {
  void (*rowBounds)(const V*, std::size_t, V&, V&) = rowBoundsSerial<V>;
#if defined(__x86_64__) || defined(__i386__)
  if (qs::simd::allows(qs::simd::Level::avx2)) rowBounds = rowBoundsAvx2<V>;
#endif
  std::atomic<bool> stopped{false};
  V l = std::numeric_limits<V>::max(), h = std::numeric_limits<V>::min();
#pragma omp parallel num_threads(team) reduction(min : l) reduction(max : h)
  {
    const bool caller = omp_get_thread_num() == 0;
#pragma omp for schedule(static)
    for (std::size_t z = 0; z < v.nz; ++z) {
      if (stopped.load(std::memory_order_relaxed)) continue;
      if (caller && stop.requested(v.ny * v.nx * std::size_t(team))) {
        stopped.store(true, std::memory_order_relaxed);
      }
      for (std::size_t y = 0; y < v.ny; ++y) {
        rowBounds(reinterpret_cast<const V*>(v.row(z, y)), v.nx, l, h);
      }
    }
  }
  lo = l;
  hi = h;
}

}  // namespace

// A signed volume's values are read as its signed type (the same bits).
template <class T>
LabelBounds labelBounds(const BlockOf<T>& block, bool isSigned, int threads, qs::Interrupt& stop) {
  const BlockOf<T> v = block;
  LabelBounds out;
  if (v.nz == 0 || v.ny == 0 || v.nx == 0) return out;
  const int team = threads > 0 ? threads : omp_get_max_threads();
  if (isSigned) {
    using S = std::make_signed_t<T>;
    S lo = 0, hi = 0;
    bounds(v, team, lo, hi, stop);
    out.lo = u64(i64(lo));  // sign-extended
    out.hi = u64(i64(hi));
  } else {
    T lo = 0, hi = 0;
    bounds(v, team, lo, hi, stop);
    out.lo = lo;
    out.hi = hi;
  }
  return out;
}

// The label types a volume may have; a signed one is read as the unsigned type of its width.
#define GK_LABEL_TYPES(X) \
  X(std::uint8_t)         \
  X(std::uint16_t)        \
  X(std::uint32_t)        \
  X(std::uint64_t)
#define GK_INSTANTIATE(T)                                                                          \
  template Sums chunkSums<T>(const BlockOf<T>&, u64, u64, u64, qs::Interrupt&, const LabelRange&); \
  template MaskedSums chunkSumsMasked<T>(const BlockOf<T>&, const grainkit::SampleMask&, u64, u64, \
                                         u64, qs::Interrupt&, const LabelRange&);                  \
  template std::vector<u32> chunkLabels<T>(const BlockOf<T>&, qs::Interrupt&, const LabelRange&);  \
  template LabelBounds labelBounds<T>(const BlockOf<T>&, bool, int, qs::Interrupt&);
GK_LABEL_TYPES(GK_INSTANTIATE)
#undef GK_INSTANTIATE

void checkRange(const char* fn, const Block& v, const Range& r) {
  // An empty range still lies in the block: it is the shape of last_foreign's result. z1 >= nz
  // rather than z1 + 1 > nz, which a range near 2^64 would wrap past.
  if (r.z0 > r.z1 || r.y0 > r.y1 || r.x0 > r.x1 || r.z1 > v.nz || r.y1 > v.ny || r.x1 > v.nx ||
      (!r.empty() &&
       (r.z0 < 1 || r.y0 < 1 || r.x0 < 1 || r.z1 >= v.nz || r.y1 >= v.ny || r.x1 >= v.nx))) {
    qs::failValue(qs::cat(fn,
                          ": the scanned range must lie in the block and, unless empty, leave "
                          "one voxel of it on every side; got [",
                          r.z0, ":", r.z1, ", ", r.y0, ":", r.y1, ", ", r.x0, ":", r.x1,
                          "] in a block of shape (", v.nz, ", ", v.ny, ", ", v.nx, ")"));
  }
}

namespace {

// The eight diagonal neighbours in the order labelContacts examines them.
constexpr int kDz[8] = {-1, -1, -1, -1, 1, 1, 1, 1};
constexpr int kDy[8] = {-1, -1, 1, 1, -1, -1, 1, 1};
constexpr int kDx[8] = {-1, 1, -1, 1, -1, 1, -1, 1};

// The largest key of a scan, or -1 when a key would not fit in an int64 (or the range is empty).
i64 lastKey(const ContactScan& s) {
  const Range& r = s.range;
  const Placement& p = s.at;
  i64 z, y, x, key;
  if (__builtin_add_overflow(p.z0, i64(r.z1 - 1), &z) ||
      __builtin_add_overflow(p.y0, i64(r.y1 - 1), &y) ||
      __builtin_add_overflow(p.x0, i64(r.x1 - 1), &x) || __builtin_mul_overflow(z, p.ny, &key) ||
      __builtin_add_overflow(key, y, &key) || __builtin_mul_overflow(key, p.nx, &key) ||
      __builtin_add_overflow(key, x, &key) || __builtin_mul_overflow(key, i64(8), &key) ||
      __builtin_add_overflow(key, i64(7), &key)) {
    return -1;
  }
  return key;
}

// The flag pass of labelContacts finds the few voxels with a foreign neighbour (grain surfaces
// that touch another grain); each of those meets its foreign labels once, at their first
// neighbour. Keys only grow along the scan, so the first key found for a pair is its smallest
// and a pair met again needs no look-up: the last pair met answers most of them.
inline __attribute__((always_inline)) PairKeys chunkContactsWith(const Path& P, const Block& block,
                                                                 const ContactScan& scan,
                                                                 qs::Interrupt& stop) {
  // Locals: a store of a key or a slot cannot change them.
  const Block v = block;
  const Range r = scan.range;
  const Placement at = scan.at;
  PairKeys out;
  SlotMap<u64> map;
  u64 last = 0;  // the last pair met; 0 is no pair
  const std::size_t nx = v.nx;
  const std::size_t words = (nx - 2 + 63) / 64;
  std::vector<u64> bits(words);
  Rows rows{nullptr, {}, ~u32(0)};
  for (std::size_t z = r.z0; z < r.z1; ++z) {
    if (stop.requested((r.y1 - r.y0) * nx)) return out;
    for (std::size_t y = r.y0; y < r.y1; ++y) {
      rows.c = v.row(z, y);
      rows.n[0] = v.row(z - 1, y - 1);
      rows.n[1] = v.row(z - 1, y + 1);
      rows.n[2] = v.row(z + 1, y - 1);
      rows.n[3] = v.row(z + 1, y + 1);
      flagsWith(P, rows, nx, bits.data());
      const i64 rowKey = ((at.z0 + i64(z)) * at.ny + (at.y0 + i64(y))) * at.nx + at.x0;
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

PairKeys chunkContactsSerial(const Block& v, const ContactScan& s, qs::Interrupt& stop) {
  return chunkContactsWith(pathOf<SerialPath>(), v, s, stop);
}
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) PairKeys chunkContactsAvx2(const Block& v, const ContactScan& s,
                                                           qs::Interrupt& stop) {
  return chunkContactsWith(pathOf<Avx2Path>(), v, s, stop);
}
#endif

}  // namespace

PairKeys chunkContacts(const Block& v, const ContactScan& s, qs::Interrupt& stop) {
  constexpr const char* fn = "chunk_contacts";
  checkRange(fn, v, s.range);
  if (s.range.empty()) return {};
  const Range& r = s.range;
  const Placement& p = s.at;
  // In 128 bits: origins are any int64 and the range any block's.
  using i128 = __int128;
  if (i128(p.z0) + i128(r.z0) < 0 || i128(p.y0) + i128(r.y0) < 0 || i128(p.x0) + i128(r.x0) < 0 ||
      i128(p.y0) + i128(r.y1) > i128(p.ny) || i128(p.x0) + i128(r.x1) > i128(p.nx)) {
    qs::failValue(qs::cat(fn,
                          ": the scanned voxels must lie in the volume, in rows of gny x gnx; "
                          "got [",
                          r.z0, ":", r.z1, ", ", r.y0, ":", r.y1, ", ", r.x0, ":", r.x1,
                          "] of a block whose first voxel is (", p.z0, ", ", p.y0, ", ", p.x0,
                          ") in rows of ", p.ny, " x ", p.nx));
  }
  if (lastKey(s) < 0) {
    qs::failValue(qs::cat(fn, ": the keys of the scanned voxels must fit in an int64; got [", r.z0,
                          ":", r.z1, ", ...] of a block whose first voxel is (", p.z0, ", ", p.y0,
                          ", ", p.x0, ") in rows of ", p.ny, " x ", p.nx));
  }
#if defined(__x86_64__) || defined(__i386__)
  if (qs::simd::allows(qs::simd::Level::avx2)) return chunkContactsAvx2(v, s, stop);
#endif
  return chunkContactsSerial(v, s, stop);
}

void lastForeign(const Block& v, const Range& r, u32* out, qs::Interrupt& stop) {
  checkRange("last_foreign", v, r);
  if (r.empty()) return;
  std::ptrdiff_t off[8];
  for (int k = 0; k < 8; ++k) off[k] = kDz[k] * v.sz + kDy[k] * v.sy + kDx[k];
  const std::size_t ox = r.x1 - r.x0, oy = r.y1 - r.y0;
  for (std::size_t z = r.z0; z < r.z1; ++z) {
    if (stop.requested(oy * ox)) return;
    for (std::size_t y = r.y0; y < r.y1; ++y) {
      const u32* row = v.row(z, y);
      u32* o = out + ((z - r.z0) * oy + (y - r.y0)) * ox;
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
        o[x - r.x0] = e;
      }
    }
  }
}

void symmetricEigen3(const double* matrices, std::size_t n, double* values, double* vectors,
                     qs::Interrupt& stop) {
  using Matrix = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver;
  for (std::size_t k = 0; k < n; ++k) {
    if (k % 4096 == 0 && stop.requested(4096)) return;
    solver.compute(Eigen::Map<const Matrix>(matrices + 9 * k), Eigen::ComputeEigenvectors);
    Eigen::Map<Eigen::Vector3d>(values + 3 * k) = solver.eigenvalues();
    Eigen::Map<Matrix>(vectors + 9 * k) = solver.eigenvectors();
  }
}

}  // namespace chunks
