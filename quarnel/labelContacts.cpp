// labelContacts(labels, contactVolume, contactCounts, contactTable, contactPairs): numbers the
// pairs of labels that touch corner to corner and records each contact per voxel, per label and
// per contact. Interior voxels (1 <= z, y, x <= n - 2) are visited in C order; a voxel of label a
// looks at its eight diagonal neighbours in the order (dz, dy, dx) = (-,-,-), (-,-,+), (-,+,-),
// (-,+,+), (+,-,-), (+,-,+), (+,+,-), (+,+,+). A foreign neighbour b (neither 0 nor a) has the
// contact number found in row a of contactTable; a pair met for the first time gets the next
// number 1, 2, ... when both rows have a free slot of H = min(W / 2, 255), and 0 otherwise. Slot k
// of a row is (partner, number) in columns 2k, 2k + 1; contactPairs row N = (min, max) of contact
// N; a voxel keeps the number of its last foreign neighbour. Calling thread.
#include "binding.hpp"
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

namespace entry {
const qs::Entry labelContacts =
    qs::declare("labelContacts", qs::read<std::uint32_t>("labels", "(nz, ny, nx)", qs::rank(3)),
                qs::written<std::uint32_t>("contactVolume", "(nz, ny, nx)",
                                           qs::sameShapeAs("labels"), qs::apart),
                qs::readWritten<std::uint8_t>("contactCounts", "(L,)", qs::rank(1), qs::apart),
                qs::readWritten<std::uint32_t>("contactTable", "(L, W)",
                                               qs::sameRowsAs("L", "contactCounts"), qs::apart),
                qs::written<std::uint32_t>("contactPairs", "(C + 1, 2)", qs::columns(2), qs::apart))
        .calls([](const auto& labels, const auto& contactVolume, const auto& contactCounts,
                  const auto& contactTable, const auto& contactPairs, qs::Interrupt& stop) {
          quarnel::labelContacts(labelVolume(labels), contactVolume.data, contactCounts.data,
                                 contactTable.data, contactTable.extent(0), contactTable.extent(1),
                                 contactPairs.data, contactPairs.extent(0), stop);
        });
}  // namespace entry

namespace {
// The centre row (z, y) and the four rows that hold its diagonal neighbours, in the order in
// which they are examined: (z-1, y-1), (z-1, y+1), (z+1, y-1), (z+1, y+1).
struct Rows {
  const std::uint32_t* c;
  const std::uint32_t* n[4];
  std::uint32_t lastOk;  // the largest label that indexes the tables
};

// Voxel x needs a closer look when it is labelled and either has a labelled diagonal neighbour
// of another label or a label too large for the tables (which the close look reports).
inline bool flagged(const Rows& r, std::size_t x) {
  const std::uint32_t a = r.c[x];
  if (a == 0) return false;
  if (a > r.lastOk) return true;
  for (const std::uint32_t* n : r.n) {
    if ((n[x - 1] != 0 && n[x - 1] != a) || (n[x + 1] != 0 && n[x + 1] != a)) return true;
  }
  return false;
}

// bits[(x - 1) / 64] bit (x - 1) % 64 = flagged(x) for x in 1 .. nx - 2, nx >= 3. flag8(r, x)
// gives voxels x .. x + 7 and reads x - 1 .. x + 8. Words are gathered in a register and stored
// whole; the last few voxels of a row come from one more block that overlaps the one before.
using FlagsFn = void (*)(const Rows&, std::size_t, std::uint64_t*);

template <class Flag8>
inline __attribute__((always_inline)) void flagsWith(Flag8 flag8, const Rows& r, std::size_t nx,
                                                     std::uint64_t* bits) {
  const std::size_t m = nx - 2;
  const std::size_t whole = m & ~std::size_t(7);
  std::size_t j = 0;
  for (; j + 64 <= whole; j += 64) {
    std::uint64_t word = 0;
    for (std::size_t k = 0; k < 64; k += 8) word |= flag8(r, j + k + 1) << k;
    bits[j >> 6] = word;
  }
  if (j == m) return;
  std::uint64_t word = 0;
  std::size_t k = 0;
  for (; j + k < whole; k += 8) word |= flag8(r, j + k + 1) << k;
  if (j + k < m) {
    if (m >= 8) {
      const std::size_t back = j + k + 8 - m;  // voxels already done at the start of the block
      word |= (flag8(r, m - 8 + 1) >> back) << k;
    } else {
      for (; k < m; ++k) word |= std::uint64_t(flagged(r, k + 1)) << k;
    }
  }
  bits[j >> 6] = word;
}

inline std::uint64_t flag8Serial(const Rows& r, std::size_t x) {
  std::uint64_t f = 0;
  for (std::size_t k = 0; k < 8; ++k) f |= std::uint64_t(flagged(r, x + k)) << k;
  return f;
}

void flagsSerial(const Rows& r, std::size_t nx, std::uint64_t* bits) {
  flagsWith(flag8Serial, r, nx, bits);
}

#if defined(__x86_64__) || defined(__i386__)
// A lane is clear when every neighbour is 0 or a: and-ing those tests over the eight neighbours
// leaves the lanes with a foreign one.
__attribute__((target("avx2"))) inline __attribute__((always_inline)) std::uint64_t flag8Avx2(
    const Rows& r, std::size_t x) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(r.c + x));
  if (_mm256_testz_si256(a, a)) return 0;  // background, half of a packing
  __m256i quiet = _mm256_set1_epi32(-1);
  for (const std::uint32_t* n : r.n) {
    for (std::size_t at : {x - 1, x + 1}) {
      const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n + at));
      quiet = _mm256_and_si256(
          quiet, _mm256_or_si256(_mm256_cmpeq_epi32(b, zero), _mm256_cmpeq_epi32(b, a)));
    }
  }
  // a > lastOk as unsigned numbers, compared as signed after flipping the sign bits
  const __m256i bias = _mm256_set1_epi32(INT32_MIN);
  const __m256i big = _mm256_cmpgt_epi32(
      _mm256_xor_si256(a, bias), _mm256_set1_epi32(static_cast<int>(r.lastOk ^ 0x80000000u)));
  const __m256i calm = _mm256_andnot_si256(big, quiet);  // a is set aside when its lane is calm
  const __m256i skip = _mm256_or_si256(calm, _mm256_cmpeq_epi32(a, zero));
  return ~unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(skip))) & 0xFFu;
}

__attribute__((target("avx2"))) void flagsAvx2(const Rows& r, std::size_t nx, std::uint64_t* bits) {
  flagsWith(flag8Avx2, r, nx, bits);
}
#endif

FlagsFn pickFlags() {
#if defined(__x86_64__) || defined(__i386__)
  if (qs::simd::allows(qs::simd::Level::avx2)) return flagsAvx2;
#endif
  return flagsSerial;
}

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
        counts_(counts, counts + L) {}

  // Numbers the contacts in scan order, noting the rows that hold flagged voxels. Of the caller's
  // arrays only the table's slots are written (undo puts them back); counts and pairs are kept
  // aside for commit. False when stopped before the end.
  bool discover(FlagsFn flags, qs::Interrupt& stop) {
    return forEachFlagged(
        flags, /*all rows*/ nullptr, stop,
        [&](std::size_t z, std::size_t y, const Rows& r, std::size_t x) {
          const std::uint32_t a = r.c[x];
          if (a > r.lastOk) failLabel(a, z, y, x, L_);
          if (rowsWithContacts_.empty() || rowsWithContacts_.back() != z * vol_.ny + y) {
            rowsWithContacts_.push_back(z * vol_.ny + y);
          }
          for (int k = 0; k < 8; ++k) {
            const std::uint32_t b = neighbour(r, x, k);
            if (b == 0 || b == a) continue;
            if (b > r.lastOk) failLabel(b, z + dz(k), y + dy(k), x + dx(k), L_);
            if (find(a, b) || counts_[a] >= slots_ || counts_[b] >= slots_) continue;
            record(a, b);
          }
        });
  }

  // Puts back the table slots that discover wrote, latest first.
  void undo() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      it->first[0] = it->second.first;
      it->first[1] = it->second.second;
    }
    saved_.clear();
  }

  // Writes contactVolume from the finished table. A pair that was not recorded when first met
  // never is (counts only grow), so every voxel gets the number its last foreign neighbour had
  // at the voxel's turn in the scan.
  void writeVolume(FlagsFn flags, std::uint32_t* contactVolume, qs::Interrupt& stop) const {
    forEachFlagged(flags, &rowsWithContacts_, stop,
                   [&](std::size_t z, std::size_t y, const Rows& r, std::size_t x) {
                     const std::uint32_t a = r.c[x];
                     std::uint32_t e = 0;
                     for (int k = 7; k >= 0; --k) {
                       const std::uint32_t b = neighbour(r, x, k);
                       if (b == 0 || b == a) continue;
                       const std::uint32_t* slot = find(a, b);
                       e = slot ? slot[1] : 0;
                       break;
                     }
                     contactVolume[(z * vol_.ny + y) * vol_.nx + x] = e;
                   });
  }

  void commit(std::uint8_t* counts, std::uint32_t* pairs) const {
    std::copy_n(counts_.data(), L_, counts);  // no memcpy: counts may be null when L is 0
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
      pairs[2 * (i + 1)] = pairs_[i].first;
      pairs[2 * (i + 1) + 1] = pairs_[i].second;
    }
  }

 private:
  static int dz(int k) { return k < 4 ? -1 : 1; }
  static int dy(int k) { return (k & 2) ? 1 : -1; }
  static int dx(int k) { return (k & 1) ? 1 : -1; }
  static std::uint32_t neighbour(const Rows& r, std::size_t x, int k) {
    return r.n[k >> 1][(k & 1) ? x + 1 : x - 1];
  }

  const std::uint32_t* find(std::uint32_t a, std::uint32_t b) const {
    const std::uint32_t* row = table_ + std::size_t(a) * width_;
    for (std::size_t s = 0, n = counts_[a]; s < n; ++s) {
      if (row[2 * s] == b) return row + 2 * s;
    }
    return nullptr;
  }

  void record(std::uint32_t a, std::uint32_t b) {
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
  }

  void fill(std::uint32_t a, std::uint32_t b, std::uint32_t number) {
    std::uint32_t* slot = table_ + std::size_t(a) * width_ + 2 * std::size_t(counts_[a]++);
    saved_.push_back({slot, {slot[0], slot[1]}});
    slot[0] = b;
    slot[1] = number;
  }

  // f(z, y, rows, x) for the flagged interior voxels of the interior rows in C order, or of the
  // listed rows (flat z * ny + y, increasing) only. False when stopped before the end.
  template <class F>
  bool forEachFlagged(FlagsFn flags, const std::vector<std::size_t>* only, qs::Interrupt& stop,
                      F&& f) const {
    const std::size_t nx = vol_.nx;
    std::vector<std::uint64_t> bits((nx - 2 + 63) / 64);
    Rows r{nullptr, {}, lastLabel(L_)};
    const auto visit = [&](std::size_t z, std::size_t y) {
      r.c = vol_.row(z, y);
      r.n[0] = vol_.row(z - 1, y - 1);
      r.n[1] = vol_.row(z - 1, y + 1);
      r.n[2] = vol_.row(z + 1, y - 1);
      r.n[3] = vol_.row(z + 1, y + 1);
      flags(r, nx, bits.data());
      for (std::size_t w = 0; w < bits.size(); ++w) {
        for (std::uint64_t m = bits[w]; m; m &= m - 1) {
          f(z, y, r, (w << 6) + unsigned(__builtin_ctzll(m)) + 1);
        }
      }
    };
    if (only) {
      for (std::size_t zy : *only) {
        if (stop.requested(nx)) return false;
        visit(zy / vol_.ny, zy % vol_.ny);
      }
      return true;
    }
    for (std::size_t z = 1; z + 1 < vol_.nz; ++z) {
      if (stop.requested(vol_.ny * nx)) return false;
      for (std::size_t y = 1; y + 1 < vol_.ny; ++y) visit(z, y);
    }
    return true;
  }

  Volume vol_;
  std::uint32_t* table_;
  std::size_t width_, slots_, L_, pairRows_;
  std::vector<std::uint8_t> counts_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;
  std::vector<std::pair<std::uint32_t*, std::pair<std::uint32_t, std::uint32_t>>> saved_;
  std::vector<std::size_t> rowsWithContacts_;
};
}  // namespace

void labelContacts(const Volume& vol, std::uint32_t* contactVolume, std::uint8_t* contactCounts,
                   std::uint32_t* contactTable, std::size_t L, std::size_t W,
                   std::uint32_t* contactPairs, std::size_t pairRows, qs::Interrupt& stop) {
  constexpr const char* fn = "labelContacts";
  static const FlagsFn flags = pickFlags();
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
    numbered = contacts.discover(flags, stop);
  } catch (...) {
    contacts.undo();
    throw;
  }
  if (!numbered) {
    contacts.undo();
    return;
  }
  contacts.commit(contactCounts, contactPairs);
  contacts.writeVolume(flags, contactVolume, stop);
}

}  // namespace quarnel
