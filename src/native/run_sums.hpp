// Per-label sums from the runs of equal labels along x of a block: count, first and second
// moments and box, the chunk step of grainkit's per-grain sums (measure's chunk_sums, and the
// grains of the contact sums). Callers find each run's slot their own way and add its run here.
// Plain C++; no Python.
#pragma once

#include "slot_map.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace grainkit {

// Sorted by label, 0 left out: count, first moments (z, y, x), second moments (zz, yy, xx, zy,
// zx, yx) and the inclusive box (zmin, zmax, ymin, ymax, xmin, xmax), in global voxel indices.
// Coordinates are non-negative, so unsigned sums are exact up to 2^64.
struct LabelSums {
  std::vector<std::uint32_t> labels;
  std::vector<std::uint64_t> count, first, second;  // 1, 3 and 6 per row
  std::vector<std::int64_t> box;                    // 6 per row
};

class RunSums {
 public:
  using u64 = std::uint64_t;
  using i64 = std::int64_t;

  // For runs of at most `longest` voxels.
  explicit RunSums(std::size_t longest) : t1_(longest + 1, 0), t2_(longest + 1, 0) {
    for (u64 n = 1; n <= longest; ++n) {
      t1_[n] = t1_[n - 1] + (n - 1);
      t2_[n] = t2_[n - 1] + (n - 1) * (n - 1);
    }
  }

  // A new slot (the next number) for `label`, whose first run lies in plane gz, row gy.
  std::size_t add(std::uint32_t label, u64 gz, u64 gy) {
    labels_.push_back(label);
    Slot& t = slots_.emplace_back();
    t.box[0] = t.box[1] = i64(gz);
    t.box[2] = t.box[3] = i64(gy);
    t.box[4] = INT64_MAX;
    t.box[5] = INT64_MIN;
    return slots_.size() - 1;
  }

  // The run xa .. xb (global) of slot k in plane gz, row gy; planes come in increasing order.
  // Sums of x and x^2 over the run from those of j and j^2 for j < n, tabled per run length: no
  // division and no branch per run, exact modulo 2^64 like every sum here.
  inline __attribute__((always_inline)) void run(std::size_t k, u64 gz, u64 gy, u64 xa, u64 xb) {
    const u64 n = xb - xa + 1;
    const u64 sx = n * xa + t1_[n];
    const u64 sxx = n * xa * xa + 2 * xa * t1_[n] + t2_[n];
    Slot& t = slots_[k];
    t.count += n;
    t.first[0] += gz * n;
    t.first[1] += gy * n;
    t.first[2] += sx;
    t.second[0] += gz * gz * n;
    t.second[1] += gy * gy * n;
    t.second[2] += sxx;
    t.second[3] += gz * gy * n;
    t.second[4] += gz * sx;
    t.second[5] += gy * sx;
    t.box[1] = i64(gz);  // the last plane seen is the largest
    t.box[2] = std::min(t.box[2], i64(gy));
    t.box[3] = std::max(t.box[3], i64(gy));
    t.box[4] = std::min(t.box[4], i64(xa));
    t.box[5] = std::max(t.box[5], i64(xb));
  }

  // The slots from `from` on, sorted by label.
  LabelSums finish(std::size_t from = 0) const {
    std::vector<std::size_t> order(slots_.size() - std::min(from, slots_.size()));
    std::iota(order.begin(), order.end(), from);
    std::sort(order.begin(), order.end(),
              [&](std::size_t i, std::size_t j) { return labels_[i] < labels_[j]; });
    const std::size_t n = order.size();
    LabelSums s;
    s.labels.resize(n);
    s.count.resize(n);
    s.first.resize(3 * n);
    s.second.resize(6 * n);
    s.box.resize(6 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const Slot& t = slots_[order[i]];
      s.labels[i] = labels_[order[i]];
      s.count[i] = t.count;
      std::copy_n(t.first, 3, &s.first[3 * i]);
      std::copy_n(t.second, 6, &s.second[6 * i]);
      std::copy_n(t.box, 6, &s.box[6 * i]);
    }
    return s;
  }

 private:
  // The sums of one label together, two cache lines: a run's update touches no other.
  struct alignas(64) Slot {
    u64 count = 0;
    u64 first[3] = {0, 0, 0};
    u64 second[6] = {0, 0, 0, 0, 0, 0};
    i64 box[6] = {0, 0, 0, 0, 0, 0};
  };
  std::vector<u64> t1_, t2_;
  std::vector<std::uint32_t> labels_;
  std::vector<Slot> slots_;
};

// A sample mask over a block of labels (nonzero inside), and at most one voxel beyond each face
// of the block (its halo). `data` is the mask voxel of the block's voxel (0, 0, 0); before[a]
// and after[a] say whether the mask holds the plane beyond the block's first and last voxel
// along axis a (z, y, x). Where it does not, the block's face is a face of the volume, and what
// lies beyond counts as inside: the faces of the volume are no boundary of the mask.
struct SampleMask {
  const std::uint8_t* data = nullptr;
  std::size_t nz = 0, ny = 0, nx = 0;  // the block's extents, halo not counted
  std::ptrdiff_t sz = 0, sy = 0;
  bool before[3] = {false, false, false}, after[3] = {false, false, false};
};

// The rows of a sample mask as the masked scans read them: each row as its runs inside (found
// once, eight voxels at a time), from which follow whether the row is inside everywhere (its
// labels are taken as they are) and which of its voxels the mask's boundary cuts, as runs,
// without a look at each voxel.
class MaskRows {
 public:
  using u8 = std::uint8_t;
  using u32 = std::uint32_t;
  using u64 = std::uint64_t;

  // The runs inside of one row over the block's voxels, [at[2 i], at[2 i + 1]), sorted, and
  // whether the voxel beyond either end (the halo's) is outside.
  struct Runs {
    const u32* at;
    std::size_t n;
    bool leftOut, rightOut;
  };

  // The rows of planes from - 1 to `to` (from -1, the halo, to nz, the halo) that the mask holds
  // are read now: the planes [from, to) and their neighbours, which alone may be asked for.
  MaskRows(const SampleMask& m, std::ptrdiff_t from, std::ptrdiff_t to)
      : m_(m), from_(from - 1), rowsY_(m.ny + 2), words_((m.nx + 63) / 64) {
    const std::ptrdiff_t zHi = std::ptrdiff_t(m.nz) + (m.after[0] ? 1 : 0);
    const std::ptrdiff_t yLo = m.before[1] ? -1 : 0;
    const std::ptrdiff_t yHi = std::ptrdiff_t(m.ny) + (m.after[1] ? 1 : 0);
    const std::size_t planes = std::size_t(std::max<std::ptrdiff_t>(to - from, 0)) + 2;
    first_.assign(planes * rowsY_, 0);
    full_.assign(planes * rowsY_, 1);  // rows beyond the mask: inside
    flags_.assign(planes * rowsY_, 0);
    // Rows beyond the mask: inside, as a face of the volume is (bits beyond a row are 0).
    bits_.assign(planes * rowsY_ * words_, ~u64(0));
    if (m.nx % 64) {
      for (std::size_t r = 0; r < planes * rowsY_; ++r) {
        bits_[r * words_ + words_ - 1] = (u64(1) << (m.nx % 64)) - 1;
      }
    }
    at_.reserve(planes * rowsY_ * 3 + 1);  // a count and one run a row, mostly
    at_.push_back(0);  // the runs of a row beyond the mask: none (it is never asked for them)
    for (std::ptrdiff_t z = std::max(from - 1, m.before[0] ? std::ptrdiff_t(-1) : 0);
         z < std::min(to + 1, zHi); ++z) {
      for (std::ptrdiff_t y = yLo; y < yHi; ++y) find(index(z, y), row(z, y));
    }
  }

  const u8* row(std::ptrdiff_t z, std::ptrdiff_t y) const {
    return m_.data + z * m_.sz + y * m_.sy;
  }

  // Row (z, y), which the mask holds.
  Runs runs(std::ptrdiff_t z, std::ptrdiff_t y) const {
    const std::size_t r = index(z, y), f = first_[r];
    return {at_.data() + f + 1, at_[f], (flags_[r] & 1) != 0, (flags_[r] & 2) != 0};
  }

  // Row (z, y) is inside over the block's voxels and its halo along x (a row the mask does not
  // hold counts as inside).
  bool full(std::ptrdiff_t z, std::ptrdiff_t y) const { return full_[index(z, y)] != 0; }

  // No voxel of row (z, y) of the block, nor a face neighbour of one, is outside.
  bool calm(std::ptrdiff_t z, std::ptrdiff_t y) const {
    const std::size_t r = index(z, y);
    return (full_[r] & full_[r - rowsY_] & full_[r + rowsY_] & full_[r - 1] & full_[r + 1]) != 0;
  }

  // f(x0, x1) for runs [x0, x1) of row (z, y) of the block, inside the mask, that together
  // hold every voxel inside with a face neighbour outside: word by word, the voxels inside less
  // those whose six neighbours are all inside (those beyond a face of the volume count as
  // inside), each such voxel a run of one.
  template <class F>
  void nearOutside(std::ptrdiff_t z, std::ptrdiff_t y, F&& f) const {
    const std::size_t r = index(z, y), nx = m_.nx, n = words_;
    if (nx == 0) return;
    const u64* c = bits_.data() + r * n;
    const u64* zm = bits_.data() + (r - rowsY_) * n;
    const u64* zp = bits_.data() + (r + rowsY_) * n;
    const u64* ym = bits_.data() + (r - 1) * n;
    const u64* yp = bits_.data() + (r + 1) * n;
    const u64 leftIn = (flags_[r] & 1) ? 0 : 1;   // the voxel before x = 0
    const u64 rightIn = (flags_[r] & 2) ? 0 : 1;  // the voxel after x = nx - 1
    const std::size_t lastWord = (nx - 1) >> 6;
    for (std::size_t w = 0; w < n; ++w) {
      const u64 b = c[w];
      if (b == 0) continue;
      u64 left = (b << 1) | (w ? c[w - 1] >> 63 : leftIn);
      u64 right = (b >> 1) | (w + 1 < n ? c[w + 1] << 63 : 0);
      if (w == lastWord) right |= rightIn << ((nx - 1) & 63);
      for (u64 near = b & ~(zm[w] & zp[w] & ym[w] & yp[w] & left & right); near; near &= near - 1) {
        const std::size_t x = (w << 6) + std::size_t(__builtin_ctzll(near));
        f(x, x + 1);
      }
    }
  }

  // out[x] = labels[x] where row (z, y) of the mask is inside, else 0.
  template <class T>
  void masked(const T* labels, std::ptrdiff_t z, std::ptrdiff_t y, T* out) const {
    const Runs r = runs(z, y);
    std::size_t x = 0;
    for (std::size_t i = 0; i < r.n; ++i) {
      const std::size_t a = r.at[2 * i], e = r.at[2 * i + 1];
      std::fill(out + x, out + a, T(0));
      std::copy(labels + a, labels + e, out + a);
      x = e;
    }
    std::fill(out + x, out + m_.nx, T(0));
  }

  // f(x0, x1) for the runs [x0, x1) of row (z, y) of the block outside the mask, in order.
  template <class F>
  void outsideRuns(std::ptrdiff_t z, std::ptrdiff_t y, F&& f) const {
    const Runs r = runs(z, y);
    std::size_t x = 0;
    for (std::size_t i = 0; i < r.n; ++i) {
      if (r.at[2 * i] > x) f(x, std::size_t(r.at[2 * i]));
      x = r.at[2 * i + 1];
    }
    if (x < m_.nx) f(x, m_.nx);
  }

  // The bitwise or of n labels: 0 when all are 0.
  template <class T>
  static T orOf(const T* labels, std::size_t n) {
    T any = 0;
    for (std::size_t k = 0; k < n; ++k) any |= labels[k];
    return any;
  }

  // Whether a voxel of row (z, y) outside the mask holds a label.
  template <class T>
  bool labelledOutside(const T* labels, std::ptrdiff_t z, std::ptrdiff_t y) const {
    const Runs r = runs(z, y);
    T any = 0;
    std::size_t x = 0;
    for (std::size_t i = 0; i < r.n; ++i) {
      any |= orOf(labels + x, r.at[2 * i] - x);
      x = r.at[2 * i + 1];
    }
    return (any | orOf(labels + x, m_.nx - x)) != 0;
  }

 private:
  std::size_t index(std::ptrdiff_t z, std::ptrdiff_t y) const {
    return std::size_t(z - from_) * rowsY_ + std::size_t(y + 1);
  }

  // Bit x of the bits of row r: voxel x of row c is inside; the bits beyond the row are 0.
  void insideBits(std::size_t r, const u8* c) {
    const std::size_t n = m_.nx;
    u64* bits = bits_.data() + r * words_;
    std::size_t x = 0;
#if defined(__SSE2__)
    // A word of 64 voxels a step, stored whole: the mask is read near the speed of memory.
    const __m128i zero = _mm_setzero_si128();
    const auto zeros = [&](std::size_t at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + at));
      return u64(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))));
    };
    for (; x + 64 <= n; x += 64) {
      bits[x >> 6] = ~(zeros(x) | zeros(x + 16) << 16 | zeros(x + 32) << 32 | zeros(x + 48) << 48);
    }
#endif
    if (x < n) {
      u64 w = 0;
      for (std::size_t k = x; k < n; ++k) w |= u64(c[k] != 0) << (k & 63);
      bits[x >> 6] = w;
    }
  }

  // The first x >= from whose bit in `bits` (a row's) is `set`, or the row's length if none.
  std::size_t next(const u64* bits, std::size_t from, bool set) const {
    const std::size_t n = m_.nx, words = words_;
    std::size_t w = from >> 6;
    if (w >= words) return n;
    const u64 flip = set ? 0 : ~u64(0);
    u64 m = (bits[w] ^ flip) & (~u64(0) << (from & 63));
    while (m == 0) {
      if (++w == words) return n;
      m = bits[w] ^ flip;
    }
    return std::min(n, (w << 6) + std::size_t(__builtin_ctzll(m)));
  }

  void find(std::size_t r, const u8* c) {
    const std::size_t nx = m_.nx;
    const std::size_t f = at_.size();
    at_.push_back(0);
    insideBits(r, c);
    const u64* bits = bits_.data() + r * words_;
    std::size_t n = 0;
    for (std::size_t x = next(bits, 0, true); x < nx; x = next(bits, x, true)) {
      const std::size_t e = next(bits, x, false);
      at_.push_back(u32(x));
      at_.push_back(u32(e));
      ++n;
      x = e;
    }
    at_[f] = u32(n);
    first_[r] = f;
    flags_[r] = u8((m_.before[2] && c[-1] == 0 ? 1 : 0) | (m_.after[2] && c[nx] == 0 ? 2 : 0));
    full_[r] = u8(flags_[r] == 0 && (nx == 0 || (n == 1 && at_[f + 1] == 0 && at_[f + 2] == nx)));
  }

  SampleMask m_;
  std::ptrdiff_t from_;
  std::size_t rowsY_;
  std::vector<std::size_t> first_;  // per row: where its runs begin in at_ (a count, then runs)
  std::vector<u8> full_, flags_;
  std::vector<u32> at_;
  std::size_t words_;      // per row of bits_
  std::vector<u64> bits_;  // per row: bit x set where voxel x is inside
};

// Nonzero labels gathered from runs, each once: a run of the label just added costs a compare,
// one of a label below 2^24 a bit of a table that grows with the largest such label (at most
// 2 MiB); larger labels go to a hash map.
class LabelSet {
 public:
  inline __attribute__((always_inline)) void add(std::uint32_t a) {
    if (a != 0 && a != last_) insert(a);
  }
  std::vector<std::uint32_t> sorted() {
    std::sort(labels_.begin(), labels_.end());
    return std::move(labels_);
  }

 private:
  __attribute__((noinline)) void insert(std::uint32_t a) {
    last_ = a;
    if (a < kDense) {
      const std::size_t w = a >> 6;
      if (w >= bits_.size()) bits_.resize(std::max<std::size_t>(2 * w, 1024), 0);
      const std::uint64_t bit = std::uint64_t(1) << (a & 63);
      if (bits_[w] & bit) return;
      bits_[w] |= bit;
      labels_.push_back(a);
      return;
    }
    bool created = false;
    map_.find(a, created);
    if (created) labels_.push_back(a);
  }

  static constexpr std::uint32_t kDense = std::uint32_t(1) << 24;
  std::vector<std::uint64_t> bits_;
  SlotMap<std::uint32_t> map_;
  std::vector<std::uint32_t> labels_;
  std::uint32_t last_ = 0;
};

// The labels of row (z, y) of a block that the mask's boundary cuts, voxels x < limit only, into
// `cut`; `outside` set when one of those voxels outside holds a label. `labels` is the row as
// given (not masked); `labelled`: whether a voxel of the row outside may hold a label.
template <class Runs>
inline void cutOfRow(const MaskRows& rows, std::ptrdiff_t z, std::ptrdiff_t y,
                     const std::uint32_t* labels, std::size_t limit, bool labelled, LabelSet& cut,
                     bool& outside, Runs&& forEachRun) {
  if (rows.calm(z, y)) return;
  const auto add = [&](std::size_t a, std::size_t e) {
    e = std::min(e, limit);
    if (a >= e) return;
    if (e - a <= 16) {
      for (std::size_t x = a; x < e; ++x) cut.add(labels[x]);
      return;
    }
    forEachRun(labels + a, e - a, [&](std::uint32_t l, std::size_t, std::size_t) { cut.add(l); });
  };
  const MaskRows::Runs r = rows.runs(z, y);
  std::size_t x = 0;
  const auto outsideOf = [&](std::size_t a, std::size_t e) {
    if (!labelled) return;
    e = std::min(e, limit);
    bool any = false;
    for (std::size_t k = a; k < e; ++k) any |= labels[k] != 0;
    if (!any) return;
    outside = true;
    add(a, e);
  };
  for (std::size_t i = 0; i < r.n; ++i) {
    outsideOf(x, r.at[2 * i]);
    x = r.at[2 * i + 1];
  }
  outsideOf(x, limit);
  rows.nearOutside(z, y, add);
}

}  // namespace grainkit
