// Per-label sums from the runs of equal labels along x of a block: count, first and second
// moments and box, the chunk step of grainkit's per-grain sums (measure's chunk_sums, and the
// grains of the contact sums). Callers find each run's slot their own way and add its run here.
// Plain C++; no Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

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

}  // namespace grainkit
