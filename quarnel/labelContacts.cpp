// labelContacts(labels, contactVolume, contactCounts, contactTable, contactPairs): numbers the
// pairs of labels that touch corner to corner and records each contact per voxel, per label and
// per contact. Interior voxels (1 <= z, y, x <= n - 2) are visited in C order; a voxel of label a
// looks at its eight diagonal neighbours in the order (dz, dy, dx) = (-,-,-), (-,-,+), (-,+,-),
// (-,+,+), (+,-,-), (+,-,+), (+,+,-), (+,+,+). A foreign neighbour b (neither 0 nor a) has the
// contact number found in row a of contactTable; a pair met for the first time gets the next
// number 1, 2, ... when both rows have a free slot of H = min(W / 2, 255), and 0 otherwise. Slot k
// of a row is (partner, number) in columns 2k, 2k + 1; contactPairs row N = (min, max) of contact
// N; a voxel keeps the number of its last foreign neighbour. Calling thread.
#include "contactFlags.hpp"
#include "core.hpp"
#include "kernels.hpp"
#include "labelScan.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace quarnel {

namespace {
using namespace contactFlags;

// The largest label that tables of L rows can be indexed with; with no row, only background is
// allowed.
std::uint32_t lastLabel(std::size_t L) {
  return L == 0 ? 0 : std::uint32_t(std::min<std::uint64_t>(L, std::uint64_t(1) << 32) - 1);
}

[[noreturn]] void failLabel(std::uint32_t label, std::size_t z, std::size_t y, std::size_t x,
                            std::size_t L) {
  qs::failValue(qs::cat("labelContacts: labels holds label ", label, " at (", z, ", ", y, ", ", x,
                        "), which is not below L = ", L,
                        ", the number of rows of contactCounts and contactTable"));
}

// Where the time goes, measured at 256^3 with callgrind and per-phase timers. The flag pass over
// every row costs about 1 ns per voxel whatever the packing (on a busy machine half of it waits
// for the three planes it reads); on separated grains it is all there is. Grains that press into
// one another flag 4 % (chains, 17 % solid, 3.8 contacts per grain) to 8 % (64 % solid) of the
// voxels, and each flagged voxel used to cost about 70 ns to number its contacts and 35 ns more,
// after a second flag pass over the rows with contacts, to find its value in the finished table:
// the eight "0 or own label?" branches and the search of the label's table row for every foreign
// neighbour mispredicted about 10 times per voxel (on the chains, 302 M instructions and 6.6 M
// mispredicted branches then, 128 M and 1.2 M now). Now:
// - the eight neighbours become a bit mask without branches; a voxel meets its foreign labels
//   once each (usually one), in the order of their first appearance, which is the order in which
//   the scan would have met them, so numbers and errors come out in the same order;
// - a pair's number is final once the pair is met (a row only grows by appending, and a pair
//   refused for a full row stays refused), so each voxel's value is known when it is first seen
//   and a small direct-mapped cache of pairs answers most lookups without searching a row;
// - values and flag bits are kept aside during the scan and copied out after it, so the second
//   pass neither flags nor looks anything up. They are kept for at most interior / 8 values
//   (half a byte per voxel, realistic packings stay well below); rows beyond that are flagged
//   and looked up again in the finished table, which gives the same values. Writing each value
//   at once and keeping the one it replaces instead was slower: reading the old value waits for
//   memory where the later copy only streams stores.
class Contacts {
 public:
  Contacts(const Volume& vol, std::uint32_t* table, std::size_t width, std::size_t slots,
           std::uint8_t* counts, std::size_t L, std::size_t pairRows)
      : vol_(vol),
        table_(table),
        width_(width),
        slots_(slots),
        L_(L),
        pairRows_(pairRows),
        lastOk_(lastLabel(L)),
        words_((vol.nx - 2 + 63) / 64),
        budget_((vol.nz - 2) * (vol.ny - 2) * (vol.nx - 2) / 8),
        counts_(counts, counts + L),
        cache_(kCacheSize) {}

  // Numbers the contacts in scan order and works out every flagged voxel's value. Of the
  // caller's arrays only the table's slots are written (undo puts them back); counts, pairs and
  // values are kept aside for commit and writeVolume. False when stopped before the end.
  inline __attribute__((always_inline)) bool discover(const Path& P, qs::Interrupt& stop) {
    std::vector<std::uint64_t> bits(words_);
    bool keeping = true;
    Rows r{nullptr, {}, lastOk_};
    for (std::size_t z = 1; z + 1 < vol_.nz; ++z) {
      if (stop.requested(vol_.ny * vol_.nx)) return false;
      for (std::size_t y = 1; y + 1 < vol_.ny; ++y) {
        setRows(r, z, y);
        flagsWith(P, r, vol_.nx, bits.data());
        std::uint64_t any = 0;
        for (std::uint64_t w : bits) any |= w;
        if (any == 0) continue;
        rowsWithContacts_.push_back(z * vol_.ny + y);
        const std::size_t before = values_.size();
        for (std::size_t w = 0; w < words_; ++w) {
          for (std::uint64_t m = bits[w]; m; m &= m - 1) {
            const std::size_t x = (w << 6) + unsigned(__builtin_ctzll(m)) + 1;
            const std::uint32_t value = meetAll(P, z, y, r, x);
            if (keeping) values_.push_back(value);
          }
        }
        if (keeping && values_.size() <= budget_) {
          ++keptRows_;
          keptBits_.insert(keptBits_.end(), bits.begin(), bits.end());
        } else if (keeping) {
          values_.resize(before);
          keeping = false;
        }
      }
    }
    return true;
  }

  // Puts back the table slots that discover wrote, latest first.
  void undo() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->first[0] = it->second.first;
      it->first[1] = it->second.second;
    }
    saved_.clear();
  }

  // Writes contactVolume: the kept values, then the rows beyond them looked up in the finished
  // table (a voxel gets the number of the pair with its last foreign neighbour, or 0).
  inline __attribute__((always_inline)) void writeVolume(const Path& P,
                                                         std::uint32_t* contactVolume,
                                                         qs::Interrupt& stop) {
    const std::size_t nx = vol_.nx;
    std::size_t v = 0;
    for (std::size_t i = 0; i < keptRows_; ++i) {
      if (stop.requested(nx)) return;
      std::uint32_t* out = contactVolume + rowsWithContacts_[i] * nx;
      const std::uint64_t* bits = keptBits_.data() + i * words_;
      for (std::size_t w = 0; w < words_; ++w) {
        for (std::uint64_t m = bits[w]; m; m &= m - 1) {
          out[(w << 6) + unsigned(__builtin_ctzll(m)) + 1] = values_[v++];
        }
      }
    }
    std::vector<std::uint64_t> bits(words_);
    Rows r{nullptr, {}, lastOk_};
    for (std::size_t i = keptRows_; i < rowsWithContacts_.size(); ++i) {
      if (stop.requested(nx)) return;
      const std::size_t z = rowsWithContacts_[i] / vol_.ny, y = rowsWithContacts_[i] % vol_.ny;
      setRows(r, z, y);
      flagsWith(P, r, nx, bits.data());
      std::uint32_t* out = contactVolume + rowsWithContacts_[i] * nx;
      for (std::size_t w = 0; w < words_; ++w) {
        for (std::uint64_t m = bits[w]; m; m &= m - 1) {
          const std::size_t x = (w << 6) + unsigned(__builtin_ctzll(m)) + 1;
          out[x] = lookUpLast(P, r, x);
        }
      }
    }
  }

  void commit(std::uint8_t* counts, std::uint32_t* pairs) const {
    std::copy_n(counts_.data(), L_, counts);  // no memcpy: counts may be null when L is 0
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      pairs[2 * (i + 1)] = pairs_[i].first;
      pairs[2 * (i + 1) + 1] = pairs_[i].second;
    }
  }

 private:
  static constexpr std::size_t kCacheSize = 1024;  // pairs in reach of one plane of a packing
  struct Cached {
    std::uint32_t a, b, number;  // a = 0 marks an empty entry: centres are never background
  };

  static int dz(int k) { return k < 4 ? -1 : 1; }
  static int dy(int k) { return (k & 2) ? 1 : -1; }
  static int dx(int k) { return (k & 1) ? 1 : -1; }

  // The flagged voxel x of row (z, y) meets its foreign neighbours: the first appearance of each
  // label is where the scan meets the pair, the later ones change nothing. Returns the voxel's
  // value, the number of the pair with its last foreign neighbour.
  inline __attribute__((always_inline)) std::uint32_t meetAll(const Path& P, std::size_t z,
                                                              std::size_t y, const Rows& r,
                                                              std::size_t x) {
    const std::uint32_t a = r.c[x];
    if (a > lastOk_) failLabel(a, z, y, x, L_);
    std::uint32_t nb[8];
    unsigned foreign = P.around(r, x, a, nb);
    if (foreign == 0) return 0;  // not reached: a flagged voxel of a valid label has one
    const std::uint32_t last = nb[31 - __builtin_clz(foreign)];
    std::uint32_t value = 0;
    do {
      const int k = __builtin_ctz(foreign);
      const std::uint32_t b = nb[k];
      if (b > lastOk_) failLabel(b, z + dz(k), y + dy(k), x + dx(k), L_);
      const std::uint32_t number = meet(a, b);
      if (b == last) value = number;
      foreign &= ~P.alike(nb, b);
    } while (foreign);
    return value;
  }

  // The number of pair (a, b), recorded now if it is new and both rows have a free slot; 0 when
  // it is not recorded.
  std::uint32_t meet(std::uint32_t a, std::uint32_t b) {
    Cached& c = cache_[slotOf(a, b)];
    if (c.a == a && c.b == b) return c.number;
    const std::uint32_t* slot = find(a, b);
    std::uint32_t number = 0;
    if (slot) {
      number = slot[1];
    } else if (counts_[a] < slots_ && counts_[b] < slots_) {
      number = record(a, b);
    }
    c = {a, b, number};
    return number;
  }

  // The value of flagged voxel x once the table is finished; its labels were checked by
  // discover.
  inline __attribute__((always_inline)) std::uint32_t lookUpLast(const Path& P, const Rows& r,
                                                                 std::size_t x) {
    const std::uint32_t a = r.c[x];
    std::uint32_t nb[8];
    const unsigned foreign = P.around(r, x, a, nb);
    if (foreign == 0) return 0;  // not reached
    const std::uint32_t b = nb[31 - __builtin_clz(foreign)];
    Cached& c = cache_[slotOf(a, b)];
    if (c.a == a && c.b == b) return c.number;
    const std::uint32_t* slot = find(a, b);
    c = {a, b, slot ? slot[1] : 0};
    return c.number;
  }

  static std::size_t slotOf(std::uint32_t a, std::uint32_t b) {
    return ((a * 0x9E3779B1u) ^ (b * 0x85EBCA77u)) >> 22;  // 10 bits: kCacheSize entries
  }

  const std::uint32_t* find(std::uint32_t a, std::uint32_t b) const {
    const std::uint32_t* row = table_ + std::size_t(a) * width_;
    for (std::size_t s = 0, n = counts_[a]; s < n; ++s) {
      if (row[2 * s] == b) return row + 2 * s;
    }
    return nullptr;
  }

  std::uint32_t record(std::uint32_t a, std::uint32_t b) {
    const std::size_t number = pairs_.size() + 1;
    if (number >= pairRows_ || number > UINT32_MAX) {
      qs::failValue(
          qs::cat("labelContacts: contactPairs must be a writable C-contiguous uint32 "
                  "array of shape (C + 1, 2) with a row for every contact; contact ",
                  number, " (labels ", std::min(a, b), " and ", std::max(a, b),
                  ") does not fit in its ", pairRows_, " rows"));
    }
    fill(a, b, std::uint32_t(number));
    fill(b, a, std::uint32_t(number));
    pairs_.emplace_back(std::min(a, b), std::max(a, b));
    return std::uint32_t(number);
  }

  void fill(std::uint32_t a, std::uint32_t b, std::uint32_t number) {
    std::uint32_t* slot = table_ + std::size_t(a) * width_ + 2 * std::size_t(counts_[a]++);
    saved_.push_back({slot, {slot[0], slot[1]}});
    slot[0] = b;
    slot[1] = number;
  }

  void setRows(Rows& r, std::size_t z, std::size_t y) const {
    r.c = vol_.row(z, y);
    r.n[0] = vol_.row(z - 1, y - 1);
    r.n[1] = vol_.row(z - 1, y + 1);
    r.n[2] = vol_.row(z + 1, y - 1);
    r.n[3] = vol_.row(z + 1, y + 1);
  }

  Volume vol_;
  std::uint32_t* table_;
  std::size_t width_, slots_, L_, pairRows_;
  std::uint32_t lastOk_;
  std::size_t words_, budget_;
  std::vector<std::uint8_t> counts_;
  std::vector<Cached> cache_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
  std::vector<std::pair<std::uint32_t*, std::pair<std::uint32_t, std::uint32_t>>> saved_;
  std::vector<std::size_t> rowsWithContacts_;  // flat z * ny + y, increasing
  std::size_t keptRows_ = 0;                   // the first rows, whose bits and values are kept
  std::vector<std::uint64_t> keptBits_;
  std::vector<std::uint32_t> values_;
};

// The two passes of a path, chosen once for the processor and the level cap.
struct Passes {
  bool (*discover)(Contacts&, qs::Interrupt&);
  void (*writeVolume)(Contacts&, std::uint32_t*, qs::Interrupt&);
};

bool discoverSerial(Contacts& c, qs::Interrupt& stop) {
  return c.discover(pathOf<SerialPath>(), stop);
}
void writeVolumeSerial(Contacts& c, std::uint32_t* v, qs::Interrupt& stop) {
  c.writeVolume(pathOf<SerialPath>(), v, stop);
}
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) bool discoverAvx2(Contacts& c, qs::Interrupt& stop) {
  return c.discover(pathOf<Avx2Path>(), stop);
}
__attribute__((target("avx2"))) void writeVolumeAvx2(Contacts& c, std::uint32_t* v,
                                                     qs::Interrupt& stop) {
  c.writeVolume(pathOf<Avx2Path>(), v, stop);
}
#endif

Passes pickPasses() {
#if defined(__x86_64__) || defined(__i386__)
  if (qs::simd::allows(qs::simd::Level::avx2)) return {discoverAvx2, writeVolumeAvx2};
#endif
  return {discoverSerial, writeVolumeSerial};
}
}  // namespace

void labelContacts(const Volume& vol, std::uint32_t* contactVolume, std::uint8_t* contactCounts,
                   std::uint32_t* contactTable, std::size_t L, std::size_t W,
                   std::uint32_t* contactPairs, std::size_t pairRows, qs::Interrupt& stop) {
  constexpr const char* fn = "labelContacts";
  static const Passes passes = pickPasses();
  // The counts are 8-bit, so a wider table is used with 255 slots.
  const std::size_t H = std::min<std::size_t>(W / 2, 255);
  for (std::size_t a = 0; a < L; ++a) {
    if (contactCounts[a] > H) {
      qs::failValue(qs::cat(fn, ": contactCounts[", a, "] = ", unsigned(contactCounts[a]),
                            " exceeds the ", H, " slots of a contactTable row of ", W,
                            " columns; contactCounts must be zero on entry"));
    }
  }
  if (vol.voxels() == 0) return;

  // Interior labels are checked by the scan, which reads them anyway. Faces are read only as
  // neighbours, so their labels are checked first, before any of them can index a table; without
  // an interior, every voxel is on a face.
  const std::uint32_t lastOk = lastLabel(L);
  const auto checkRow = [&](std::size_t z, std::size_t y, std::size_t x0, std::size_t x1) {
    const std::uint32_t* row = vol.row(z, y);
    for (std::size_t x = x0; x < x1; ++x) {
      if (row[x] > lastOk) failLabel(row[x], z, y, x, L);
    }
  };
  for (std::size_t z = 0; z < vol.nz; ++z) {
    const bool face = z == 0 || z + 1 == vol.nz;
    for (std::size_t y = 0; y < vol.ny; ++y) {
      if (face || y == 0 || y + 1 == vol.ny) {
        checkRow(z, y, 0, vol.nx);
      } else {
        checkRow(z, y, 0, 1);
        checkRow(z, y, vol.nx - 1, vol.nx);
      }
    }
  }
  if (vol.nz < 3 || vol.ny < 3 || vol.nx < 3) return;  // no interior voxel, nothing to write

  // Stopped while numbering, the call leaves the tables as they were; stopped while writing
  // contactVolume, the tables are complete and the volume partly written.
  Contacts contacts(vol, contactTable, W, H, contactCounts, L, pairRows);
  bool numbered = false;
  try {
    numbered = passes.discover(contacts, stop);
  } catch (...) {
    contacts.undo();
    throw;
  }
  if (!numbered) {
    contacts.undo();
    return;
  }
  contacts.commit(contactCounts, contactPairs);
  passes.writeVolume(contacts, contactVolume, stop);
}

}  // namespace quarnel
