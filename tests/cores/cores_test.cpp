// The kernel cores of quarnel, sorvix, grainkit._chunksums and grainkit._contactsums called from
// plain C++, with no Python interpreter in the program, each compared with a plain loop over its
// documented definition (or a closed form) on small seeded volumes. Rows are 29 or 75 voxels long,
// no multiple of a vector width, so the vector paths' tails run too. GRAINKIT_SIMD caps the vector
// level as it does for the modules. Built with the CMake option GRAINKIT_CORE_TESTS and run by
// `make test-cores`.
#include "quarnel/kernels.hpp"
#include "simd.hpp"
#include "sorvix/kernels.hpp"
#include "src/native/chunks.hpp"
#include "src/native/contact_core.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// Counts failed checks over the whole run. CHECK only adds to it and carries on, so one run
// reports every mismatch it reaches, and main turns a nonzero count into exit status 1.
int failures = 0;
std::string section;  // what the checks below are about, for the failure messages

// The do/while (0) makes the macro a single statement, so it can stand under an unbraced if, as in
// testChunkContacts. A failure does not leave the function: code after a CHECK on a size must
// guard its own indexing, as testCurvatures does with its size == 21 conditions.
#define CHECK(expr)                                                                               \
  do {                                                                                            \
    if (!(expr)) {                                                                                \
      ++failures;                                                                                 \
      std::fprintf(stderr, "%s:%d: [%s] CHECK(%s) failed\n", __FILE__, __LINE__, section.c_str(), \
                   #expr);                                                                        \
    }                                                                                             \
  } while (0)

// Equal element by element, NaN matching NaN; the first difference is printed.
template <class T>
bool same(const std::vector<T>& got, const std::vector<T>& want) {
  // Sizes are compared first because the loop below indexes both vectors by the length of `got`.
  if (got.size() != want.size()) {
    std::fprintf(stderr, "  sizes differ: %zu, expected %zu\n", got.size(), want.size());
    return false;
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    bool equal = got[i] == want[i];
    // NaN differs from itself, so a pair of NaNs needs this extra test; it is compiled for
    // floating types alone. Any two NaNs match here whatever their payload, and +0 matches -0;
    // results that must agree in every bit are passed through bits() first.
    if constexpr (std::is_floating_point_v<T>)
      equal = equal || (got[i] != got[i] && want[i] != want[i]);
    if (!equal) {
      // The values are widened to double for the message alone. A 64-bit integer above 2^53 may
      // therefore print rounded, and two different values can look alike in the message, while the
      // comparison above was exact.
      std::fprintf(stderr, "  element %zu: %.17g, expected %.17g\n", i, double(got[i]),
                   double(want[i]));
      return false;
    }
  }
  return true;
}

// The 32-bit patterns of floats, for results that must arrive bit for bit.
std::vector<u32> bits(const std::vector<float>& v) {
  // Copying the bytes gives integers that `same` compares exactly, so NaN payloads and the sign of
  // zero count as differences.
  std::vector<u32> b(v.size());
  std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
  return b;
}

// The inverse of bits() for one value. memcpy reinterprets the pattern without breaking the
// aliasing rules, and makes it possible to write down a NaN with a chosen payload.
float fromBits(u32 b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// True for std::invalid_argument alone. A normal return and any other exception both give false,
// so a kernel that fails in another way does not pass as one that refused its input.
template <class F>
bool refuses(F&& call) {
  try {
    call();
  } catch (const std::invalid_argument&) {
    return true;
  } catch (...) {
    return false;
  }
  return false;
}

// One generator with a fixed seed feeds all the random data. It is defined above `grains`, which
// draws from it during static initialisation, so it must stay there. The tests then draw in the
// order main calls them: adding a draw or moving a test changes the data of every later test that
// draws.
std::mt19937 rng(20261216);
// A 32-bit draw divided by 2^32 lies in [0, 1), so the result starts at lo and stays below hi. For
// example, a draw of 2^31 gives 0.5, and uniform(2.0, 5.5) then returns 3.75.
double uniform(double lo, double hi) {
  return lo + (hi - lo) * (double(rng()) / 4294967296.0);
}
// An integer in 0 .. n - 1. n must not be 0, since the remainder would be undefined.
std::size_t below(std::size_t n) {
  return std::size_t(rng() % n);
}

// ------------------------------------------------------------------------------ label volumes

struct Labels {
  // `data` holds nz * ny * nx labels with x running fastest. The struct is filled by aggregate
  // initialisation in balls(), so the order of these members matters.
  std::size_t nz, ny, nx;
  std::vector<u32> data;
  // Passes a pointer into `data`, not a copy: the Labels object must outlive the view, and `data`
  // must not be resized meanwhile.
  quarnel::Volume view() const { return {data.data(), nz, ny, nx}; }
  std::size_t index(std::size_t z, std::size_t y, std::size_t x) const {
    // In the 21 x 23 x 29 volume used below, voxel (1, 2, 3) is at (1 * 23 + 2) * 29 + 3 = 728.
    // Nothing is range-checked.
    return (z * ny + y) * nx + x;
  }
  u32 at(std::size_t z, std::size_t y, std::size_t x) const { return data[index(z, y, x)]; }
  // f(a, z, y, x) for every voxel in C order.
  template <class F>
  void each(F&& f) const {
    for (std::size_t z = 0; z < nz; ++z)
      for (std::size_t y = 0; y < ny; ++y)
        for (std::size_t x = 0; x < nx; ++x) f(at(z, y, x), z, y, x);
  }
};

// Balls of labels 1..L-1 except `absent`, some labels twice, drawn one over another as grains
// that press into each other, some cut by the faces.
Labels balls(std::size_t nz, std::size_t ny, std::size_t nx, u32 L, u32 absent) {
  Labels v{nz, ny, nx, std::vector<u32>(nz * ny * nx, 0)};
  // With L = 10, k runs from 0 to 19 and the label goes through 1..9 twice, then 1 and 2 a third
  // time. The absent label 6 comes up at k = 5 and k = 14 and is skipped before any random number
  // is drawn. L must be at least 2, or the remainder below divides by zero.
  for (u32 k = 0; k < 2 * L; ++k) {
    const u32 label = 1 + k % (L - 1);
    if (label == absent) continue;
    // Centres range from one voxel before the first plane up to one past the last, which is how
    // some balls come to be cut by the faces. The braces fix the order of the three draws as z, y,
    // x.
    const double c[3] = {uniform(-1, double(nz)), uniform(-1, double(ny)), uniform(-1, double(nx))};
    const double r = uniform(2.0, 5.5);
    for (std::size_t z = 0; z < nz; ++z)
      for (std::size_t y = 0; y < ny; ++y)
        for (std::size_t x = 0; x < nx; ++x) {
          const double dz = double(z) - c[0], dy = double(y) - c[1], dx = double(x) - c[2];
          // A later ball overwrites an earlier one, so a label can lose voxels to its neighbours
          // and its balls may lie apart. The measurements must therefore not rely on a label being
          // round or connected.
          if (dz * dz + dy * dy + dx * dx <= r * r) v.data[v.index(z, y, x)] = label;
        }
  }
  return v;
}

constexpr u32 kL = 10;      // rows of the per-label tables
// Its rows exercise the empty case in every per-label table: a box that no voxel narrows, a volume
// of 0, a NaN centre and zero moments.
constexpr u32 kAbsent = 6;  // a label that no voxel holds
// Built once before main and never changed; tests that need other labels work on a copy. Every
// label is below kL, which referenceBoxes relies on when it indexes its rows by label.
const Labels grains = balls(21, 23, 29, kL, kAbsent);

// ------------------------------------------------------------------ per-label measurements

using Boxes = std::vector<u16>;  // kL rows of (z0, z1, y0, y1, x0, x1)

Boxes referenceBoxes(const Labels& v) {
  // Row 0 keeps this marker. testBoundingBoxes fills the kernel's table with the same value, so
  // the comparison also shows that the kernel leaves the background row alone.
  Boxes b(6 * kL, 0xABCD);
  for (u32 r = 1; r < kL; ++r) {
    // The lower bounds start at the last index and the upper bounds at 0, so the first voxel sets
    // both. A label without voxels keeps this row, here (20, 0, 22, 0, 28, 0), whose lower bounds
    // exceed its upper ones.
    const u16 empty[6] = {u16(v.nz - 1), 0, u16(v.ny - 1), 0, u16(v.nx - 1), 0};
    std::copy(empty, empty + 6, b.begin() + 6 * r);
  }
  v.each([&](u32 a, std::size_t z, std::size_t y, std::size_t x) {
    if (a == 0) return;
    u16* row = &b[6 * a];
    const std::size_t p[3] = {z, y, x};
    for (int k = 0; k < 3; ++k) {
      row[2 * k] = std::min(row[2 * k], u16(p[k]));
      row[2 * k + 1] = std::max(row[2 * k + 1], u16(p[k]));
    }
  });
  return b;
}

// Both ends are inclusive. A row whose lower bound exceeds its upper bound holds no voxel, which
// is what the (1, 0) rows of boxTables use to mean empty.
bool inBox(const u16* b, std::size_t z, std::size_t y, std::size_t x) {
  return b[0] <= z && z <= b[1] && b[2] <= y && y <= b[3] && b[4] <= x && x <= b[5];
}

// f(a, z, y, x) for the voxels of label a (1 <= a < kL) inside box a.
template <class F>
void eachCounted(const Boxes& boxes, F&& f) {
  grains.each([&](u32 a, std::size_t z, std::size_t y, std::size_t x) {
    // The label is tested before the box because boxes[6 * a] exists only for a < kL. Background
    // is excluded explicitly: in the whole-volume table row 0 has a full box too.
    if (a >= 1 && a < kL && inBox(&boxes[6 * a], z, y, x)) f(a, z, y, x);
  });
}

// The box tables the per-label kernels run with: the labels' own boxes, the whole volume for
// every label (one pass over the volume), and two clipped boxes with the other rows empty (a
// scan box by box).
std::vector<std::pair<const char*, Boxes>> boxTables() {
  const Boxes exact = referenceBoxes(grains);
  Boxes whole(6 * kL), two(6 * kL);
  for (u32 r = 0; r < kL; ++r) {
    const u16 all[6] = {0, u16(grains.nz - 1), 0, u16(grains.ny - 1), 0, u16(grains.nx - 1)};
    // Lower bound 1 above upper bound 0 on each axis: an empty box.
    const u16 none[6] = {1, 0, 1, 0, 1, 0};
    std::copy(all, all + 6, whole.begin() + 6 * r);
    std::copy(none, none + 6, two.begin() + 6 * r);
  }
  for (u32 r : {2u, 7u}) {
    for (int k = 0; k < 6; k += 2) {
      // Each face moves inwards by one, so (4, 9) becomes (5, 8). Voxels of labels 2 and 7 in the
      // outer layers then lie outside their own box, and a kernel that went by the label alone
      // would count too many. The max with 1 on the upper bound stops 0 - 1 from wrapping to
      // 65535; an upper bound of 0 stays 0, below a lower bound of at least 1, so the box is
      // empty.
      two[6 * r + k] = u16(exact[6 * r + k] + 1);
      two[6 * r + k + 1] = u16(std::max(exact[6 * r + k + 1], u16(1)) - 1);
    }
  }
  return {{"exact boxes", exact}, {"whole-volume boxes", whole}, {"two clipped boxes", two}};
}

void testBoundingBoxes() {
  section = "boundingBoxes";
  qs::Interrupt stop;
  Boxes boxes(6 * kL, 0xABCD);
  quarnel::boundingBoxes(grains.view(), boxes.data(), kL, stop);
  CHECK(same(boxes, referenceBoxes(grains)));

  // A label beyond the table is refused before any row is written.
  Boxes few(6 * 4, 0xABCD);
  // Four rows cover labels 0 to 3, while the volume is drawn with labels up to 9. The table is
  // compared as a whole afterwards, so a single row written before the refusal would show.
  CHECK(refuses([&] { quarnel::boundingBoxes(grains.view(), few.data(), 4, stop); }));
  CHECK(same(few, Boxes(6 * 4, 0xABCD)));
}

void testVolumesAndCentres() {
  qs::Interrupt stop;
  for (const auto& table : boxTables()) {
    const std::string name = table.first;
    const Boxes& boxes = table.second;
    section = "volumes, " + name;
    std::vector<u32> want(kL, 0), got(kL, 0xDEAD);
    std::vector<i64> sz(kL, 0), sy(kL, 0), sx(kL, 0);
    eachCounted(boxes, [&](u32 a, std::size_t z, std::size_t y, std::size_t x) {
      // The coordinate sums are kept as integers, so the expected centres are rounded just twice:
      // in the division and in the conversion to float. `same` then asks the kernel for exactly
      // these floats.
      ++want[a], sz[a] += i64(z), sy[a] += i64(y), sx[a] += i64(x);
    });
    want[0] = 0xDEAD;  // row 0 is never written
    quarnel::volumes(grains.view(), boxes.data(), kL, got.data(), stop);
    CHECK(same(got, want));

    // minVolume 0 gives NaN for an empty label; the volume of label 3 keeps label 3 and drops
    // the smaller ones to (0, 0, 0).
    for (int minVolume : {0, int(want[3])}) {
      section = "centresOfMass, " + name + ", minVolume " + std::to_string(minVolume);
      // Both vectors start at -1 and the loop begins at row 1, so the kernel has to leave row 0 as
      // it was.
      std::vector<float> centres(3 * kL, -1.0f), expected(3 * kL, -1.0f);
      for (u32 r = 1; r < kL; ++r) {
        const double n = double(want[r]);
        // Strictly less: a label with exactly minVolume voxels keeps its centre. At minVolume 0 no
        // row is small, and an empty label divides 0 by 0, giving the NaN that `same` accepts. At
        // a positive minVolume an empty label counts as small and gets zeros.
        const bool small = i64(want[r]) < minVolume;
        expected[3 * r] = small ? 0.0f : float(double(sz[r]) / n);
        expected[3 * r + 1] = small ? 0.0f : float(double(sy[r]) / n);
        expected[3 * r + 2] = small ? 0.0f : float(double(sx[r]) / n);
      }
      quarnel::centresOfMass(grains.view(), boxes.data(), kL, centres.data(), minVolume, stop);
      CHECK(same(centres, expected));
    }
  }

  section = "volumes, a box beyond the volume";
  Boxes outside = referenceBoxes(grains);
  // Entry 5 of row 2 is the upper x bound. Indices are inclusive, so nx = 29 is one past the last
  // voxel, 28. The counts must all keep their marker, which means the boxes are checked before
  // anything is written.
  outside[6 * 2 + 5] = u16(grains.nx);
  std::vector<u32> counts(kL, 0xDEAD);
  CHECK(refuses([&] { quarnel::volumes(grains.view(), outside.data(), kL, counts.data(), stop); }));
  CHECK(same(counts, std::vector<u32>(kL, 0xDEAD)));
}

// The inertia tensor's invariants (trace, sum of principal 2 x 2 minors, determinant) fix its
// eigenvalues, and T v = lambda v checks each axis, so no eigen-solver is needed.
void testMomentOfInertia() {
  qs::Interrupt stop;
  constexpr float kUntouched = -7.0f;
  for (const auto& table : boxTables()) {
    const Boxes& boxes = table.second;
    section = std::string("momentOfInertia, ") + table.first;
    std::vector<float> centres(3 * kL, 0.0f);
    quarnel::centresOfMass(grains.view(), boxes.data(), kL, centres.data(), 0, stop);
    std::fill(centres.begin(), centres.begin() + 3, 0.0f);  // row 0: not measured
    // One zero coordinate is enough to mark a row as not measured; the other two stay as they
    // were. The loop below expects rows 0 and 4 to keep kUntouched in both output tables.
    centres[3 * 4 + 1] = 0.0f;                              // nor row 4
    std::vector<double> t(6 * kL, 0.0);                     // zz, yy, xx, zy, zx, yx
    eachCounted(boxes, [&](u32 a, std::size_t z, std::size_t y, std::size_t x) {
      const double d[3] = {double(z) - centres[3 * a], double(y) - centres[3 * a + 1],
                           double(x) - centres[3 * a + 2]};
      double* m = &t[6 * a];
      // Each diagonal entry sums the squared distance from the axis, hence the two other
      // coordinates; the off-diagonal entries are negative sums of products. The centres are the
      // same floats the kernel receives, so both sides measure from the same point. A label
      // without counted voxels keeps a zero tensor, and its NaN centre is never used here.
      m[0] += d[1] * d[1] + d[2] * d[2], m[1] += d[0] * d[0] + d[2] * d[2];
      m[2] += d[0] * d[0] + d[1] * d[1];
      m[3] -= d[0] * d[1], m[4] -= d[0] * d[2], m[5] -= d[1] * d[2];
    });
    std::vector<float> values(3 * kL, kUntouched), axes(9 * kL, kUntouched);
    quarnel::momentOfInertia(grains.view(), boxes.data(), kL, centres.data(), values.data(),
                             axes.data(), stop);
    for (u32 r = 0; r < kL; ++r) {
      const float* v = &values[3 * r];
      const float* e = &axes[9 * r];
      if (r == 0 || r == 4) {
        CHECK(std::all_of(v, v + 3, [](float f) { return f == kUntouched; }));
        CHECK(std::all_of(e, e + 9, [](float f) { return f == kUntouched; }));
        continue;
      }
      const double* m = &t[6 * r];
      const double T[3][3] = {{m[0], m[3], m[4]}, {m[3], m[1], m[5]}, {m[4], m[5], m[2]}};
      // The trace equals the sum of the eigenvalues, i2 the sum of their pairwise products and i3
      // their product.
      const double i1 = m[0] + m[1] + m[2];
      const double i2 =
          (m[0] * m[1] - m[3] * m[3]) + (m[0] * m[2] - m[4] * m[4]) + (m[1] * m[2] - m[5] * m[5]);
      const double i3 = T[0][0] * (T[1][1] * T[2][2] - T[1][2] * T[2][1]) -
                        T[0][1] * (T[1][0] * T[2][2] - T[1][2] * T[2][0]) +
                        T[0][2] * (T[1][0] * T[2][1] - T[1][1] * T[2][0]);
      const double l[3] = {v[0], v[1], v[2]};
      // The tolerance follows the size of the tensor. The pair products grow as i1 squared and the
      // determinant as i1 cubed, so their checks multiply by i1 and i1 squared. For i1 = 200 the
      // three tolerances are 0.002, 0.4 and 80. The floor of 1 keeps them from vanishing for an
      // empty label.
      const double tol = 1e-5 * std::max(i1, 1.0);
      // The kernel must return the moments in descending order; axis k below belongs to value k.
      CHECK(l[0] >= l[1] && l[1] >= l[2]);
      CHECK(std::fabs(l[0] + l[1] + l[2] - i1) <= tol);
      CHECK(std::fabs(l[0] * l[1] + l[0] * l[2] + l[1] * l[2] - i2) <= tol * std::max(i1, 1.0));
      CHECK(std::fabs(l[0] * l[1] * l[2] - i3) <= tol * std::max(i1 * i1, 1.0));
      if (i1 == 0.0) {  // no voxel: zero moments, zero axes
        CHECK(std::all_of(e, e + 9, [](float f) { return f == 0.0f; }));
        continue;
      }
      // Axis k takes three consecutive floats. The residual is the length of T a - lambda a, which
      // a zero vector would also bring to 0, hence the separate check for unit length. The sign of
      // an axis is free: a and -a both pass.
      for (int k = 0; k < 3; ++k) {
        const float* a = e + 3 * k;
        double residual = 0.0, norm = 0.0;
        for (int i = 0; i < 3; ++i) {
          const double ta = T[i][0] * a[0] + T[i][1] * a[1] + T[i][2] * a[2];
          residual += (ta - l[k] * a[i]) * (ta - l[k] * a[i]);
          norm += double(a[i]) * a[i];
        }
        CHECK(std::sqrt(residual) <= tol);
        CHECK(std::fabs(norm - 1.0) <= 1e-5);
      }
    }
  }
}

// ------------------------------------------------------------------------- label mapping

// The grains with labels that only a large table reaches, where signed and unsigned
// comparisons part.
Labels withLargeLabels() {
  Labels v = grains;
  // Labels 10 and 13 are in reach of the largest table below, which has 14 rows. The last three
  // lie beyond every table; as signed numbers 0x80000000 and 0xFFFFFFFF are negative, and a signed
  // comparison would wrongly place them below M.
  const u32 large[] = {kL, kL + 3, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
  for (std::size_t i = 0; i < 60; ++i) v.data[below(v.data.size())] = large[i % 5];
  return v;
}

void testLabelToFloatAndRelabel() {
  const Labels v = withLargeLabels();
  const std::size_t n = v.data.size();
  // Sizes 0 and 1 map nothing, since label 0 is never looked up. The others end among the grain
  // labels, right after them, and among the added labels.
  for (std::size_t M : {0u, 1u, 2u, 7u, kL, kL + 4}) {
    section = "labelToFloat, M = " + std::to_string(M);
    // A signalling NaN with a payload and an infinity must arrive as they are.
    std::vector<float> table(M);
    for (std::size_t a = 0; a < M; ++a) table[a] = 1.5f * float(a) - 4.0f;
    // Placed only where row 3 exists. At M = 7 the infinity goes into row 6, the last one, so a
    // lookup that stops one row early shows as well.
    if (M > 3) table[3] = fromBits(0x7FA00001u), table[M - 1] = -INFINITY;
    std::vector<float> got(n, -0.25f), want(n, -0.25f);
    for (std::size_t i = 0; i < n; ++i) {
      // Label 0 and labels from M upwards keep what the output held before, -0.25 here.
      if (v.data[i] >= 1 && v.data[i] < M) want[i] = table[v.data[i]];
    }
    quarnel::labelToFloat(v.data.data(), n, table.data(), M, got.data());
    CHECK(same(bits(got), bits(want)));

    section = "relabel, M = " + std::to_string(M);
    // Chains (3 -> 5 -> 7 ...) and large values, which must not be followed.
    std::vector<u32> map(M);
    // With M = 7, label 3 becomes 5 and label 5 becomes 0xF0000005. A voxel of label 3 must end as
    // 5: a second lookup would turn it into 0xF0000005. map[0] is 2, which would show if the
    // background were mapped.
    for (std::size_t a = 0; a < M; ++a) map[a] = a % 4 == 1 ? u32(0xF0000000u + a) : u32(a + 2);
    std::vector<u32> labels = v.data, expected = v.data;
    for (u32& a : expected) {
      if (a >= 1 && a < M) a = map[a];
    }
    quarnel::relabel(labels.data(), n, map.data(), M);
    CHECK(same(labels, expected));
  }
}

// ------------------------------------------------------------------------------- contacts

struct ContactTables {
  // Row a of `table` holds (other label, pair number) twins, of which the first counts[a] are in
  // use. A pair's number is its row in `pairs`. `volume` has one entry per voxel.
  std::vector<u32> volume;
  std::vector<u8> counts;
  std::vector<u32> table;  // kL rows of W
  std::vector<u32> pairs;  // rows of (min, max), row 0 unused
};

// Fills every output that a kernel may leave alone. Neither a label used in these tests nor a pair
// number equals it, so an entry that still holds it was not written.
constexpr u32 kUnwritten = 0xFEEDFACEu;

// The slot counts start at 0 because they are read as the number of slots in use; the other tables
// start as unwritten. pairRows includes the unused row 0.
ContactTables blankContacts(std::size_t W, std::size_t pairRows) {
  return {std::vector<u32>(grains.data.size(), kUnwritten), std::vector<u8>(kL, 0),
          std::vector<u32>(kL * W, kUnwritten), std::vector<u32>(2 * pairRows, kUnwritten)};
}

// Every interior voxel's eight diagonal neighbours in the documented order, pairs numbered as
// met while both rows have a free slot.
ContactTables referenceContacts(std::size_t W) {
  // Each slot takes two entries of a row, and the count is kept in a u8, hence the limit of 255. W
  // = 2, 6 and 64 give 1, 3 and 32 slots. Eight labels occur at most, so a label has up to seven
  // partners: the two small widths can run out of slots, the large one cannot.
  const std::size_t H = std::min<std::size_t>(W / 2, 255);
  // Starts with the unused row 0 in place, so the first pair met gets number 1 and 0 is free to
  // mean that a pair has no number.
  ContactTables c = blankContacts(W, 1);
  const Labels& v = grains;
  for (std::size_t z = 1; z + 1 < v.nz; ++z)
    for (std::size_t y = 1; y + 1 < v.ny; ++y)
      for (std::size_t x = 1; x + 1 < v.nx; ++x) {
        const u32 a = v.at(z, y, x);
        if (a == 0) continue;
        bool foreign = false;
        u32 value = 0;
        // The bits of k choose the neighbour: bit 2 the plane, bit 1 the row, bit 0 the voxel
        // along x. k = 5 is therefore (z + 1, y - 1, x + 1). The outer loops keep one voxel away
        // from every face, so all eight exist.
        for (int k = 0; k < 8; ++k) {
          const u32 b =
              v.at(k < 4 ? z - 1 : z + 1, (k & 2) ? y + 1 : y - 1, (k & 1) ? x + 1 : x - 1);
          if (b == 0 || b == a) continue;
          foreign = true;
          // Reset for each foreign neighbour, so the voxel ends with the number of the last one,
          // or with 0 if that pair found no free slot. Background and the voxel's own label are
          // skipped above and leave the value alone.
          value = 0;
          for (std::size_t s = 0; s < c.counts[a]; ++s) {
            if (c.table[a * W + 2 * s] == b) value = c.table[a * W + 2 * s + 1];
          }
          // The pair is entered in both rows or in neither, so a later search from either label
          // finds the same number. Once one of the rows is full, a new pair stays without a number
          // for good.
          if (value == 0 && c.counts[a] < H && c.counts[b] < H) {
            value = u32(c.pairs.size() / 2);
            for (const auto& [p, q] : {std::pair(a, b), std::pair(b, a)}) {
              c.table[p * W + 2 * c.counts[p]] = q;
              c.table[p * W + 2 * c.counts[p] + 1] = value;
              ++c.counts[p];
            }
            c.pairs.push_back(std::min(a, b));
            c.pairs.push_back(std::max(a, b));
          }
        }
        // Voxels on a face, background voxels and voxels without a foreign neighbour stay
        // unwritten, and the kernel's volume must agree with that.
        if (foreign) c.volume[v.index(z, y, x)] = value;
      }
  return c;
}

void testLabelContacts() {
  qs::Interrupt stop;
  for (std::size_t W : {2, 6, 64}) {
    section = "labelContacts, W = " + std::to_string(W);
    const ContactTables want = referenceContacts(W);
    // The reference run tells how many rows the kernel needs, the unused row 0 included; the
    // refusal below offers exactly one fewer.
    const std::size_t pairRows = want.pairs.size() / 2;
    CHECK(pairRows > 2);  // the volume has contacts to number
    ContactTables got = blankContacts(W, pairRows);
    const auto run = [&](ContactTables& c, std::size_t rows) {
      quarnel::labelContacts(grains.view(), c.volume.data(), c.counts.data(), c.table.data(), kL, W,
                             c.pairs.data(), rows, stop);
    };
    run(got, pairRows);
    CHECK(same(got.volume, want.volume));
    CHECK(same(got.counts, want.counts));
    CHECK(same(got.table, want.table));
    CHECK(same(std::vector<u32>(got.pairs.begin() + 2, got.pairs.end()),
               std::vector<u32>(want.pairs.begin() + 2, want.pairs.end())));
    CHECK(got.pairs[0] == kUnwritten && got.pairs[1] == kUnwritten);

    // One pair row too few: refused, with the tables as they were.
    ContactTables short_ = blankContacts(W, pairRows - 1);
    CHECK(refuses([&] { run(short_, pairRows - 1); }));
    CHECK(same(short_.counts, std::vector<u8>(kL, 0)));
    CHECK(same(short_.table, std::vector<u32>(kL * W, kUnwritten)));
  }
}

// ------------------------------------------------------------------------- per-block tables

// A view of `grains` with its labels spread over the whole uint32 range: the block
// [z0, z0 + nz) x [y0, y0 + ny) x [x0, x0 + nx) of a copy, read in place with the copy's strides,
// upside down along z when `flip`.
struct BlockView {
  // A copy of the whole volume, not of the block alone, so reads with wrong strides or extents
  // land on other labels and show up. Coordinates passed to the members are relative to the block.
  std::vector<u32> volume;
  std::size_t z0, y0, x0, nz, ny, nx;
  bool flip;
  const u32* at(std::size_t z, std::size_t y, std::size_t x) const {
    // With z0 = 3 and nz = 15, plane 0 of a flipped block is plane 17 of the volume and plane 14
    // is plane 3.
    const std::size_t vz = flip ? z0 + nz - 1 - z : z0 + z;
    return &volume[grains.index(vz, y0 + y, x0 + x)];
  }
  u32 operator()(std::size_t z, std::size_t y, std::size_t x) const { return *at(z, y, x); }
  chunks::Block block() const {
    // Strides count voxels, not bytes. When flipped, the data pointer is at the last plane in
    // memory and the plane stride is negative, so the kernel has to treat strides as signed. The
    // block points into `volume`, so this object must outlive it.
    const auto plane = std::ptrdiff_t(grains.ny * grains.nx);
    return {at(0, 0, 0), nz, ny, nx, flip ? -plane : plane, std::ptrdiff_t(grains.nx)};
  }
};

BlockView blockOf(std::size_t z0, std::size_t y0, std::size_t x0, std::size_t nz, std::size_t ny,
                  std::size_t nx, bool flip) {
  // Indexed by the labels of `grains`. The values sit around 2^16, near 2^31 and at the top of the
  // range, and 4242 for label 9 breaks the ascending order, so results sorted by label cannot come
  // out right just because the original labels were in order.
  const u32 spread[kL] = {0,           1,           2,           65535,       65536,
                          0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFEu, 0xFFFFFFFFu, 4242};
  BlockView b{grains.data, z0, y0, x0, nz, ny, nx, flip};
  for (u32& a : b.volume) a = spread[a];
  return b;
}

void testChunkSums() {
  qs::Interrupt stop;
  for (bool flip : {false, true}) {
    const BlockView b = blockOf(3, 2, 5, 15, 19, 23, flip);
    // From x = 1 on, the global coordinate is at least 2^32 and its square passes 2^64: at x = 1
    // it wraps to exactly 0. Unsigned sums wrap by definition, so the kernel and this loop must
    // agree modulo 2^64.
    const std::uint64_t origin[3] = {1000, 7, 0xFFFFFFFFull};  // x sums beyond 2^32 ^ 2
    section = std::string("chunkSums") + (flip ? ", flipped along z" : "");
    struct Row {
      std::uint64_t n = 0, first[3] = {}, second[6] = {};
      i64 box[6] = {INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN, INT64_MAX, INT64_MIN};
    };
    // A map keyed by label iterates in ascending order, which is the order the kernel's rows are
    // expected in.
    std::map<u32, Row> want;
    for (std::size_t z = 0; z < b.nz; ++z)
      for (std::size_t y = 0; y < b.ny; ++y)
        for (std::size_t x = 0; x < b.nx; ++x) {
          const u32 a = b(z, y, x);
          if (a == 0) continue;
          const std::uint64_t g[3] = {origin[0] + z, origin[1] + y, origin[2] + x};
          Row& r = want[a];
          ++r.n;
          for (int k = 0; k < 3; ++k) {
            r.first[k] += g[k];
            r.box[2 * k] = std::min(r.box[2 * k], i64(g[k]));
            r.box[2 * k + 1] = std::max(r.box[2 * k + 1], i64(g[k]));
          }
          const std::uint64_t products[6] = {g[0] * g[0], g[1] * g[1], g[2] * g[2],
                                             g[0] * g[1], g[0] * g[2], g[1] * g[2]};
          for (int k = 0; k < 6; ++k) r.second[k] += products[k];
        }
    CHECK(want.size() > 3);
    const chunks::Sums got = chunks::chunkSums(b.block(), origin[0], origin[1], origin[2], stop);
    std::vector<u32> labels;
    std::vector<std::uint64_t> count, first, second;
    std::vector<i64> box;
    // Flattens the rows into the kernel's layout: parallel arrays with 3 first moments, 6 second
    // moments and 6 box bounds for each label.
    for (const auto& [a, r] : want) {
      labels.push_back(a);
      count.push_back(r.n);
      first.insert(first.end(), r.first, r.first + 3);
      second.insert(second.end(), r.second, r.second + 6);
      box.insert(box.end(), r.box, r.box + 6);
    }
    CHECK(same(got.labels, labels));
    CHECK(same(got.count, count));
    CHECK(same(got.first, first));
    CHECK(same(got.second, second));
    CHECK(same(got.box, box));
    CHECK(same(chunks::chunkLabels(b.block(), stop), labels));

    section = "chunkSums, origins";
    // Boxes are int64, so the last coordinate may be at most 2^63 - 1. An origin of 2^63 - 23 with
    // 23 voxels ends exactly there and is accepted; the refused origins below go past it.
    CHECK(chunks::chunkSums(b.block(), 0, 0, (std::uint64_t(1) << 63) - b.nx, stop).labels ==
          labels);
    CHECK(refuses([&] { chunks::chunkSums(b.block(), 0, 0, (std::uint64_t(1) << 63) - 1, stop); }));
    CHECK(refuses([&] { chunks::chunkSums(b.block(), ~std::uint64_t(0), 0, 0, stop); }));
  }
  section = "chunkSums, an empty block";
  chunks::Block empty{grains.data.data(), 0, 3, 4, 12, 4};
  // Without voxels there is no coordinate to overflow, so even the largest origin is accepted and
  // the result is simply empty.
  CHECK(chunks::chunkSums(empty, ~std::uint64_t(0), 0, 0, stop).labels.empty());
  CHECK(chunks::chunkLabels(empty, stop).empty());
}

// The masked sums against the sums of the block with 0 outside, and the cut against a voxel
// by voxel search; the contact sums likewise, as one block and in slabs of a volume.
void testMaskedSums() {
  namespace gc = grainkit::contacts;
  qs::Interrupt stop;
  const BlockView b = blockOf(2, 1, 3, 14, 17, 70, true);  // rows of a word and more
  const std::size_t nz = b.nz, ny = b.ny, nx = b.nx;
  std::vector<std::uint8_t> mask(nz * ny * nx);
  std::vector<u32> zeroed(nz * ny * nx), given(nz * ny * nx);
  std::mt19937 rng(7);
  for (std::size_t z = 0; z < nz; ++z)
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t x = 0; x < nx; ++x) {
        const std::size_t i = (z * ny + y) * nx + x;
        // A tilted wall, a hole and a few stray voxels outside; values other than 1 inside.
        const bool wall = x + 2 * z < 90 && (y - 8) * (y - 8) + (x - 30) * (x - 30) > 9;
        mask[i] = std::uint8_t(rng() % 23 == 0 ? 0 : wall ? 1 + rng() % 255 : 0);
        given[i] = b(z, y, x);
        zeroed[i] = mask[i] ? given[i] : 0;
      }
  const auto at = [&](std::ptrdiff_t z, std::ptrdiff_t y, std::ptrdiff_t x) {
    const bool in = z >= 0 && y >= 0 && x >= 0 && z < std::ptrdiff_t(nz) &&
                    y < std::ptrdiff_t(ny) && x < std::ptrdiff_t(nx);
    return !in || mask[(std::size_t(z) * ny + std::size_t(y)) * nx + std::size_t(x)] != 0;
  };
  std::vector<u32> cut;
  for (std::size_t z = 0; z < nz; ++z)
    for (std::size_t y = 0; y < ny; ++y)
      for (std::size_t x = 0; x < nx; ++x) {
        const auto iz = std::ptrdiff_t(z), iy = std::ptrdiff_t(y), ix = std::ptrdiff_t(x);
        const bool near = !at(iz, iy, ix) || !at(iz - 1, iy, ix) || !at(iz + 1, iy, ix) ||
                          !at(iz, iy - 1, ix) || !at(iz, iy + 1, ix) || !at(iz, iy, ix - 1) ||
                          !at(iz, iy, ix + 1);
        if (near && given[(z * ny + y) * nx + x]) cut.push_back(given[(z * ny + y) * nx + x]);
      }
  std::sort(cut.begin(), cut.end());
  cut.erase(std::unique(cut.begin(), cut.end()), cut.end());
  const auto plane = std::ptrdiff_t(ny * nx), row = std::ptrdiff_t(nx);
  grainkit::SampleMask m;
  m.data = mask.data();
  m.nz = nz;
  m.ny = ny;
  m.nx = nx;
  m.sz = plane;
  m.sy = row;

  section = "chunkSumsMasked";
  const chunks::Block whole{given.data(), nz, ny, nx, plane, row};
  const chunks::Block zero{zeroed.data(), nz, ny, nx, plane, row};
  const chunks::MaskedSums got = chunks::chunkSumsMasked(whole, m, 5, 6, 7, stop);
  const chunks::Sums want = chunks::chunkSums(zero, 5, 6, 7, stop);
  CHECK(cut.size() > 3 && got.outside);
  CHECK(same(got.sums.labels, want.labels) && same(got.sums.count, want.count) &&
        same(got.sums.first, want.first) && same(got.sums.second, want.second) &&
        same(got.sums.box, want.box));
  CHECK(same(got.cut, cut));
  // Two slabs, each with the other's plane next to it as its halo: the same cut.
  for (std::size_t k : {std::size_t(1), nz / 2, nz - 1}) {
    grainkit::SampleMask lo = m, hi = m;
    lo.nz = k;
    lo.after[0] = true;
    hi.data = mask.data() + std::ptrdiff_t(k) * plane;
    hi.nz = nz - k;
    hi.before[0] = true;
    const chunks::Block a{given.data(), k, ny, nx, plane, row};
    const chunks::Block c{given.data() + std::ptrdiff_t(k) * plane, nz - k, ny, nx, plane, row};
    std::vector<u32> both = chunks::chunkSumsMasked(a, lo, 0, 0, 0, stop).cut;
    const std::vector<u32> more = chunks::chunkSumsMasked(c, hi, k, 0, 0, stop).cut;
    both.insert(both.end(), more.begin(), more.end());
    std::sort(both.begin(), both.end());
    both.erase(std::unique(both.begin(), both.end()), both.end());
    CHECK(same(both, cut));
  }
  CHECK(refuses([&] {
    grainkit::SampleMask small = m;
    small.nx = nx - 1;
    chunks::chunkSumsMasked(whole, small, 0, 0, 0, stop);
  }));

  section = "contactSums with a mask";
  gc::Block cb{given.data(), nz, ny, nx, plane, row, nz, ny, nx, 3, 4, 5};
  cb.mask = &m;
  const gc::Block zb{zeroed.data(), nz, ny, nx, plane, row, nz, ny, nx, 3, 4, 5};
  gc::PairSums pairs, wantPairs;
  gc::GrainSums grainSums, wantGrains;
  gc::MaskFound found;
  CHECK(gc::contactSums(cb, true, pairs, grainSums, stop, &found));
  CHECK(gc::contactSums(zb, true, wantPairs, wantGrains, stop));
  const auto sameSums = [&](const gc::PairSums& p, const gc::GrainSums& g) {
    return same(p.pairs, wantPairs.pairs) && same(p.counts, wantPairs.counts) &&
           same(p.mid, wantPairs.mid) && same(p.vec, wantPairs.vec) &&
           same(g.labels, wantGrains.labels) && same(g.count, wantGrains.count) &&
           same(g.first, wantGrains.first) && same(g.second, wantGrains.second) &&
           same(g.box, wantGrains.box);
  };
  CHECK(!wantPairs.pairs.empty() && sameSums(pairs, grainSums));
  CHECK(same(found.cut, cut) && found.outside);
  for (std::size_t planes : {1, 4, 17})
    for (int threads : {1, 3}) {
      gc::PairSums p;
      gc::GrainSums g;
      gc::MaskFound f;
      std::vector<u32> out(nz * ny * nx, 0xDEADBEEFu);
      gc::Block vb = cb;
      vb.out = out.data();
      vb.osz = plane;
      vb.osy = row;
      CHECK(gc::volumeContactSums(vb, true, planes, threads, p, g, stop, &f));
      CHECK(sameSums(p, g) && same(f.cut, cut) && f.outside && f.wrote && same(out, zeroed));
    }
}

// The cores instantiated for uint8, uint16 and uint64 labels (and a signed volume read as the
// unsigned type of its width) give the sums of the same labels read as uint32, masked or not,
// and refuse a label that the tables cannot hold (above 2^32 - 1, or negative), inside the mask
// or outside it, in a block or its halo.
template <class T>
void checkWidth(const char* name) {
  namespace gc = grainkit::contacts;
  qs::Interrupt stop;
  section = std::string("label widths, ") + name;
  const std::size_t nz = grains.nz, ny = grains.ny, nx = grains.nx;
  // The grains' labels spread up to the largest that T and the tables both hold.
  const std::uint64_t top = std::min<std::uint64_t>(std::numeric_limits<T>::max(), 0xFFFFFFFFu);
  std::vector<u32> narrow(grains.data.size());
  std::vector<T> wide(grains.data.size());
  std::vector<std::uint8_t> mask(grains.data.size());
  for (std::size_t i = 0; i < narrow.size(); ++i) {
    const u32 a = grains.data[i];
    narrow[i] = a == 0 ? 0 : u32(top - (kL - a));
    wide[i] = T(narrow[i]);
    mask[i] = std::uint8_t((i / nx) % ny > 2 && i % nx > 4);
  }
  const auto plane = std::ptrdiff_t(ny * nx), row = std::ptrdiff_t(nx);
  const chunks::BlockOf<T> bt{wide.data(), nz, ny, nx, plane, row};
  const chunks::Block bu{narrow.data(), nz, ny, nx, plane, row};
  const auto sameSums = [](const chunks::Sums& a, const chunks::Sums& b) {
    return same(a.labels, b.labels) && same(a.count, b.count) && same(a.first, b.first) &&
           same(a.second, b.second) && same(a.box, b.box);
  };
  const chunks::Sums want = chunks::chunkSums(bu, 4, 5, 6, stop);
  CHECK(want.labels.size() > 3 && std::uint64_t(want.labels.back()) + kL > top);
  CHECK(sameSums(chunks::chunkSums(bt, 4, 5, 6, stop), want));
  CHECK(same(chunks::chunkLabels(bt, stop), want.labels));
  grainkit::SampleMask m;
  m.data = mask.data();
  m.nz = nz;
  m.ny = ny;
  m.nx = nx;
  m.sz = plane;
  m.sy = row;
  const chunks::MaskedSums mu = chunks::chunkSumsMasked(bu, m, 0, 0, 0, stop);
  const chunks::MaskedSums mt = chunks::chunkSumsMasked(bt, m, 0, 0, 0, stop);
  CHECK(sameSums(mt.sums, mu.sums) && same(mt.cut, mu.cut) && mt.outside == mu.outside);
  gc::BlockOf<T> ct{wide.data(), nz, ny, nx, plane, row, nz - 1, ny, nx, 0, 0, 0};
  gc::Block cu{narrow.data(), nz, ny, nx, plane, row, nz - 1, ny, nx, 0, 0, 0};
  gc::PairSums pt, pu;
  gc::GrainSums gt, gu;
  CHECK(gc::contactSums(ct, true, pt, gt, stop) && gc::contactSums(cu, true, pu, gu, stop));
  CHECK(!pu.pairs.empty() && same(pt.pairs, pu.pairs) && same(pt.counts, pu.counts) &&
        same(pt.mid, pu.mid) && same(pt.vec, pu.vec) && sameSums(gt, gu));

  // A value that no label of the tables has: beyond 2^32 - 1, or -1 of the signed type, in the
  // halo plane of the contact block and outside the mask.
  section = std::string("label widths, refused, ") + name;
  const std::size_t last = wide.size() - 1;
  CHECK(mask[last] == 1 && mask[0] == 0);
  const auto refusedAt = [&](std::size_t i, T value, const grainkit::LabelRange& range) {
    const T kept = wide[i];
    wide[i] = value;
    const bool all =
        refuses([&] { chunks::chunkSums(bt, 0, 0, 0, stop, range); }) &&
        refuses([&] { chunks::chunkLabels(bt, stop, range); }) &&
        refuses([&] { chunks::chunkSumsMasked(bt, m, 0, 0, 0, stop, range); }) && [&] {
          gc::PairSums p;
          gc::GrainSums g;
          return refuses([&] { gc::contactSums(ct, false, p, g, stop, nullptr, range); });
        }();
    wide[i] = kept;
    return all;
  };
  const T minusOne = T(~T(0));
  const auto asSigned = grainkit::LabelRange::of<T>(true, "t", "labels");
  CHECK(refusedAt(last, minusOne, asSigned) && refusedAt(0, minusOne, asSigned));
  if constexpr (sizeof(T) == 8) {
    const auto plain = grainkit::LabelRange::of<T>(false, "t", "labels");
    CHECK(refusedAt(last, T(std::uint64_t(1) << 32), plain));
    CHECK(refusedAt(0, T(std::uint64_t(1) << 32), plain));
  }
}

void testLabelWidths() {
  checkWidth<std::uint8_t>("uint8");
  checkWidth<std::uint16_t>("uint16");
  checkWidth<std::uint64_t>("uint64");
}

// Offsets of neighbour k in the same bit order as in referenceContacts: bit 2 gives z, bit 1 y,
// bit 0 x. The order matters because k is part of each contact's key and decides which neighbour
// comes last.
constexpr int kDz[8] = {-1, -1, -1, -1, 1, 1, 1, 1};
constexpr int kDy[8] = {-1, -1, 1, 1, -1, -1, 1, 1};
constexpr int kDx[8] = {-1, 1, -1, 1, -1, 1, -1, 1};

void testChunkContacts() {
  qs::Interrupt stop;
  for (bool flip : {false, true}) {
    const BlockView b = blockOf(2, 1, 3, 17, 21, 24, flip);
    const chunks::Placement at{40, 3, 2, 30, 31};
    for (const chunks::Range r :
         {chunks::Range{1, 16, 1, 20, 1, 23}, chunks::Range{4, 9, 2, 19, 7, 8},
          chunks::Range{2, 3, 5, 6, 1, 23}}) {
      section = "chunkContacts, range [" + std::to_string(r.z0) + ":" + std::to_string(r.z1) +
                ", " + std::to_string(r.y0) + ":" + std::to_string(r.y1) + ", " +
                std::to_string(r.x0) + ":" + std::to_string(r.x1) + "]" +
                (flip ? ", flipped along z" : "");
      std::map<std::pair<u32, u32>, i64> first;
      // One entry per voxel of the range, starting at 0, which remains for background and for
      // voxels without a foreign neighbour.
      std::vector<u32> last((r.z1 - r.z0) * (r.y1 - r.y0) * (r.x1 - r.x0));
      std::size_t i = 0;
      for (std::size_t z = r.z0; z < r.z1; ++z)
        for (std::size_t y = r.y0; y < r.y1; ++y)
          for (std::size_t x = r.x0; x < r.x1; ++x, ++i) {
            const u32 a = b(z, y, x);
            // The skip still advances i, because ++i stands in the loop header; moved into the
            // body it would shift every later entry of `last`.
            if (a == 0) continue;
            const i64 flat = ((at.z0 + i64(z)) * at.ny + at.y0 + i64(y)) * at.nx + at.x0 + i64(x);
            for (int k = 0; k < 8; ++k) {
              const u32 n = b(z + kDz[k], y + kDy[k], x + kDx[k]);
              if (n == 0 || n == a) continue;
              last[i] = n;
              // minmax returns references to its arguments. Both are named constants that live to
              // the end of this pass, and emplace copies them into the map's key; passing
              // temporaries here would leave the references dangling.
              const auto pair = std::minmax(a, n);
              // The key joins the voxel's place in the whole volume with the neighbour number:
              // voxel 100 and k = 5 give 805, and 805 / 8 and 805 % 8 give them back. The smallest
              // key is where a scan first meets the pair.
              const auto [it, created] = first.emplace(pair, 8 * flat + k);
              if (!created) it->second = std::min(it->second, 8 * flat + k);
            }
          }
      // The pairs as the scan first meets them: by key.
      std::vector<std::pair<i64, std::pair<u32, u32>>> byKey;
      for (const auto& [pair, key] : first) byKey.push_back({key, pair});
      // One voxel and one k name a single pair, so no two keys are equal and the order is unique.
      std::sort(byKey.begin(), byKey.end());
      std::vector<u32> pairs;
      std::vector<i64> keys;
      for (const auto& [key, pair] : byKey) {
        pairs.insert(pairs.end(), {pair.first, pair.second});
        keys.push_back(key);
      }
      // Only the large range must hold several contacts; the two narrow ones may hold few or none.
      if (r.z1 - r.z0 > 10) CHECK(keys.size() > 3);
      const chunks::PairKeys got = chunks::chunkContacts(b.block(), {r, at}, stop);
      CHECK(same(got.pairs, pairs));
      CHECK(same(got.keys, keys));
      std::vector<u32> foreign(last.size(), kUnwritten);
      chunks::lastForeign(b.block(), r, foreign.data(), stop);
      CHECK(same(foreign, last));
    }

    section = "chunkContacts and lastForeign, refused ranges";
    const chunks::Block v = b.block();
    u32 out[64 * 64];
    for (const chunks::Range r :
         {chunks::Range{0, 3, 1, 3, 1, 3}, chunks::Range{1, 17, 1, 3, 1, 3},
          chunks::Range{1, 3, 1, 3, 1, 24}, chunks::Range{3, 2, 1, 3, 1, 3},
          chunks::Range{1, ~std::size_t(0), 1, 3, 1, 3}, chunks::Range{0, 0, 5, 30, 0, 0}}) {
      // The block is 17 x 21 x 24 and each scanned voxel needs both neighbours on every axis, so
      // ranges must stay within 1..16, 1..20 and 1..23. The cases start at 0, end one too late in
      // z or x, run backwards, or end at the largest size_t, where adding 1 wraps to 0. The last
      // has no planes but leaves the block along y, and is refused as well.
      CHECK(refuses([&] { chunks::chunkContacts(v, {r, at}, stop); }));
      CHECK(refuses([&] { chunks::lastForeign(v, r, out, stop); }));
    }
    section = "chunkContacts, placements";
    const chunks::Range r{1, 3, 1, 3, 1, 3};
    // The block may begin one voxel outside the volume: the range starts at 1, so the voxels
    // scanned have global y and x of 0 and 1.
    CHECK(chunks::chunkContacts(v, {r, {0, -1, -1, 3, 3}}, stop).keys.size() <= 4);
    for (const chunks::Placement p :
         {chunks::Placement{-2, 0, 0, 9, 9}, chunks::Placement{0, 0, 0, 2, 9},
          chunks::Placement{0, 7, 0, 9, 9}, chunks::Placement{0, 0, -2, 9, 9},
          chunks::Placement{INT64_MAX / 8 / 81, 0, 0, 9, 9},
          chunks::Placement{INT64_MAX - 1, 0, 0, 9, 9}, chunks::Placement{0, 0, 0, INT64_MAX, 9}}) {
      // The first four put a scanned voxel outside the volume; with y origin 7, row 7 + 2 = 9 is
      // past the last of 9. The others overflow int64: in the key, in the plane number itself, or
      // in the product with the row count.
      CHECK(refuses([&] { chunks::chunkContacts(v, {r, p}, stop); }));
    }
    // Just inside the limit. With Q = INT64_MAX / 648, the last plane scanned is Q - 1, and its
    // largest key, 648 (Q - 1) + 8 * 20 + 7, still fits.
    CHECK(!refuses(
        [&] { chunks::chunkContacts(v, {r, {INT64_MAX / 8 / 81 - 3, 0, 0, 9, 9}}, stop); }));
    // An empty range scans nothing, wherever the block lies.
    CHECK(chunks::chunkContacts(v, {{2, 2, 1, 20, 1, 23}, {INT64_MAX, 0, 0, 0, 0}}, stop)
              .keys.empty());
  }
}

// ------------------------------------------------------------------------------- Voronoi

void testSetVoronoi() {
  section = "setVoronoi";
  qs::Interrupt stop;
  constexpr i32 D = 3;
  // The offsets of the cube of half width D by length, and shell s from the first of length s.
  std::vector<i32> offsets;
  std::vector<std::pair<i32, int>> order;
  for (i32 dz = -D; dz <= D; ++dz)
    for (i32 dy = -D; dy <= D; ++dy)
      for (i32 dx = -D; dx <= D; ++dx) {
        // The squared length comes first in the pair, so sorting orders by length and breaks ties
        // by the place in the z, y, x listing. Offsets of equal length thus have a fixed order,
        // which decides the label taken when several are equally near.
        order.push_back({dz * dz + dy * dy + dx * dx, int(order.size())});
        offsets.insert(offsets.end(), {dz, dy, dx});
      }
  std::stable_sort(order.begin(), order.end());
  std::vector<i32> sorted;
  std::vector<i32> shellIndex;
  for (const auto& [n, k] : order) {
    // Records the sorted position at which the length first reaches each whole number up to D. For
    // D = 3 the result is {0, 1, 27, 93}: 1 offset is shorter than 1, 27 are shorter than 2 and 93
    // shorter than 3. It must run before the offset is appended, so that the position is that
    // offset's own.
    while (i32(shellIndex.size()) <= D && i32(shellIndex.size() * shellIndex.size()) <= n) {
      shellIndex.push_back(i32(sorted.size() / 3));
    }
    sorted.insert(sorted.end(), offsets.begin() + 3 * k, offsets.begin() + 3 * k + 3);
  }
  const std::size_t K = sorted.size() / 3;

  const Labels& v = grains;
  std::vector<float> distance(v.data.size());
  for (float& d : distance) {
    const std::size_t kind = below(5);
    // Mixes exact zeros, whole numbers that fall right on a shell boundary, and fractions up to
    // 3.5. Values of 3 or more are beyond the last shell, and their voxels must stay unwritten.
    d = kind == 0 ? 0.0f : kind == 1 ? float(below(D + 1)) : float(uniform(0.0, D + 0.5));
  }
  std::vector<u32> got(v.data.size(), kUnwritten), want(v.data.size(), kUnwritten);
  for (std::size_t z = D; z + D < v.nz; ++z)
    for (std::size_t y = D; y + D < v.ny; ++y)
      for (std::size_t x = D; x + D < v.nx; ++x) {
        const std::size_t p = v.index(z, y, x);
        const float g = distance[p];
        if (g == 0.0f) want[p] = v.data[p];
        if (!(g > 0.0f && g < float(D))) continue;
        const auto s = std::size_t(std::floor(g));
        // The upper end is inclusive. For g = 1.4, s is 1 and offsets 1 to 27 are tried: all of
        // lengths 1 up to below 2, and the first one of length 2.
        for (i32 k = shellIndex[s]; k <= shellIndex[s + 1]; ++k) {
          const i32* o = &sorted[3 * std::size_t(k)];
          // Adding a negative offset to an unsigned index wraps and gives the smaller index. The
          // margin of D on every side keeps the result inside the volume.
          const u32 a = v.at(z + o[0], y + o[1], x + o[2]);
          if (a != 0) {
            want[p] = a;
            break;
          }
        }
      }
  quarnel::setVoronoi(v.view(), distance.data(), got.data(), sorted.data(), K, shellIndex.data(),
                      shellIndex.size(), stop);
  CHECK(same(got, want));

  section = "setVoronoi, an offset beyond the reach";
  // The last of the 343 offsets gets a z step of 4 where the reach is 3. The search reads no
  // further than position 93, so the refusal shows that the whole offset table is checked, not
  // just the part in use.
  sorted[3 * (K - 1)] = D + 1;
  CHECK(refuses([&] {
    quarnel::setVoronoi(v.view(), distance.data(), got.data(), sorted.data(), K, shellIndex.data(),
                        shellIndex.size(), stop);
  }));
}

// ---------------------------------------------------------------------------- tetrahedra

// The barycentric coordinates of p in the tetrahedron, in double precision.
void barycentric(const float (*node)[3], const double p[3], double lambda[4]) {
  const auto det3 = [](const double a[3], const double b[3], const double c[3]) {
    return a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
           a[2] * (b[0] * c[1] - b[1] * c[0]);
  };
  // Edges and point are taken relative to node 0, in double although the nodes are floats.
  double e[3][3], q[3];
  for (int i = 0; i < 3; ++i) {
    q[i] = p[i] - node[0][i];
    for (int k = 0; k < 3; ++k) e[k][i] = double(node[k + 1][i]) - node[0][i];
  }
  // Cramer's rule: each coordinate replaces one edge by q and divides by the full determinant. The
  // sign of the determinant cancels, so the node order does not matter, but a flat tetrahedron
  // would divide by zero. The point is inside when no coordinate is negative.
  const double d0 = det3(e[0], e[1], e[2]);
  lambda[1] = det3(q, e[1], e[2]) / d0;
  lambda[2] = det3(e[0], q, e[2]) / d0;
  lambda[3] = det3(e[0], e[1], q) / d0;
  lambda[0] = 1.0 - lambda[1] - lambda[2] - lambda[3];
}

void testTetPixelLabel() {
  qs::Interrupt stop;
  // Tetrahedron 1 reaches beyond the volume on every axis, 2 lies inside 0; node 4 is unused.
  const std::vector<float> nodes = {
      2.3f,  3.1f,  4.7f,  17.6f, 5.2f,  6.4f,  6.1f,  19.8f, 9.3f,  8.4f,  7.7f,  25.2f, 50.0f,
      50.0f, 50.0f, -4.2f, 10.3f, 12.6f, 15.5f, -3.7f, 20.1f, 12.2f, 21.4f, 33.9f, 24.6f, 18.1f,
      14.4f, 5.5f,  6.5f,  8.5f,  9.5f,  6.2f,  9.1f,  7.1f,  10.4f, 8.8f,  7.3f,  7.9f,  14.2f};
  const std::vector<u32> connectivity = {0, 1, 2, 3, 5, 7, 6, 8, 9, 10, 11, 12};
  const std::size_t T = connectivity.size() / 4, N = nodes.size() / 3;
  const std::size_t nz = grains.nz, ny = grains.ny, nx = grains.nx;

  // For each voxel, the tetrahedra that hold its grid point; points within 1e-4 of a face in
  // barycentric terms are left to the kernel's single-precision test.
  std::vector<unsigned> inside(nz * ny * nx, 0);
  std::vector<bool> near(nz * ny * nx, false);
  for (std::size_t t = 0; t < T; ++t) {
    float node[4][3];
    for (int k = 0; k < 4; ++k)
      for (int i = 0; i < 3; ++i) node[k][i] = nodes[3 * connectivity[4 * t + k] + i];
    for (std::size_t z = 0; z < nz; ++z)
      for (std::size_t y = 0; y < ny; ++y)
        for (std::size_t x = 0; x < nx; ++x) {
          const double p[3] = {double(z), double(y), double(x)};
          double l[4];
          barycentric(node, p, l);
          const double least = *std::min_element(l, l + 4);
          const std::size_t i = grains.index(z, y, x);
          // Only the smallest coordinate matters, since it is the one nearest to changing sign.
          // Voxels marked here are left out of the comparison, whichever way the kernel decides
          // them.
          if (std::fabs(least) < 1e-4) near[i] = true;
          // Bit t stands for tetrahedron t, so a voxel shared by several keeps them all.
          if (least >= 0.0) inside[i] |= 1u << t;
        }
  }

  for (int threads : {1, 0}) {
    section = "tetPixelLabel, numThreads = " + std::to_string(threads);
    std::vector<u32> labels(nz * ny * nx, kUnwritten);
    quarnel::tetPixelLabel(labels.data(), nz, ny, nx, connectivity.data(), T, nodes.data(), N,
                           threads, stop);
    std::size_t wrong = 0, labelled = 0;
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (near[i]) continue;
      // The expected label on one thread is the highest set bit: tetrahedra 0 and 2 give 0b101,
      // whose 29 leading zeros make 31 - 29 = 2. The test for 0 comes first because
      // __builtin_clz(0) is undefined.
      const u32 got = labels[i];
      labelled += got != kUnwritten;
      // One thread: later tetrahedra overwrite earlier ones. More: any tetrahedron holding it.
      const bool ok = inside[i] == 0 ? got == kUnwritten
                      : threads == 1 ? got == u32(31 - __builtin_clz(inside[i]))
                                     : got < T && ((inside[i] >> got) & 1u);
      wrong += !ok;
    }
    CHECK(wrong == 0);
    // Keeps the comparison from passing on a volume in which hardly any voxel was labelled.
    CHECK(labelled > 200);
  }

  section = "tetPixelLabel, bad input";
  std::vector<u32> labels(nz * ny * nx, kUnwritten), bad = connectivity;
  // Thirteen nodes have indices 0 to 12, so 13 is the first that does not exist. After this and
  // the negative thread count, every label must still be unwritten.
  bad[6] = u32(N);
  CHECK(refuses([&] {
    quarnel::tetPixelLabel(labels.data(), nz, ny, nx, bad.data(), T, nodes.data(), N, 1, stop);
  }));
  CHECK(refuses([&] {
    quarnel::tetPixelLabel(labels.data(), nz, ny, nx, connectivity.data(), T, nodes.data(), N, -1,
                           stop);
  }));
  CHECK(same(labels, std::vector<u32>(nz * ny * nx, kUnwritten)));
}

// ---------------------------------------------------------------------------- correlation

std::vector<float> randomField(const i64 s[3]) {
  std::vector<float> f(std::size_t(s[0] * s[1] * s[2]));
  for (float& v : f) v = float(uniform(-1.0, 2.0));
  return f;
}

// The documented definition, directly: the smallest distances between voxels of the field, the
// radius r that first holds more than nRows of them, the window of half extents min(s - 1, r)
// and length at most its largest half extent, and the centres whose window lies in the field.
std::vector<double> referenceCorrelation(const std::vector<float>& f, const i64 s[3],
                                         std::size_t nRows, i64 step) {
  // All lengths pass through this one conversion, so equal squared distances give identical floats
  // and the lower_bound below finds the exact entry.
  const auto length = [](i64 n) { return float(std::sqrt(double(n))); };
  std::vector<float> lengths;
  for (i64 u = 0; u < s[0]; ++u)
    for (i64 v = 0; v < s[1]; ++v)
      for (i64 w = 0; w < s[2]; ++w) lengths.push_back(length(u * u + v * v + w * w));
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  // The search starts near the answer and grows. For the plane with 20 rows it starts at 5, which
  // holds 14 distinct lengths; 6 holds 19 and 7 holds 24, so r = 7. The field must have more than
  // nRows distinct lengths, or the loop that follows would not end.
  i64 r = i64(std::sqrt(double(nRows))) + 1;
  const auto within = [&](i64 radius) {
    return std::size_t(std::upper_bound(lengths.begin(), lengths.end(), float(radius)) -
                       lengths.begin());
  };
  while (within(r) <= nRows) ++r;
  // An axis one voxel thick gets half extent 0 and still has a centre. For the field 3 voxels
  // thick the half extent is 2, and no z has two voxels on both sides, so there are no centres at
  // all.
  const i64 h[3] = {std::min(s[0] - 1, r), std::min(s[1] - 1, r), std::min(s[2] - 1, r)};
  const float radius = float(std::max({h[0], h[1], h[2]}));

  std::vector<double> sums(nRows, 0.0), scale(nRows, 0.0), out(2 * nRows);
  std::vector<std::uint64_t> counts(nRows, 0);
  const auto at = [&](i64 z, i64 y, i64 x) { return f[std::size_t((z * s[1] + y) * s[2] + x)]; };
  for (i64 z = h[0]; z + h[0] < s[0]; z += step)
    for (i64 y = h[1]; y + h[1] < s[1]; y += step)
      for (i64 x = h[2]; x + h[2] < s[2]; x += step)
        for (i64 dz = -h[0]; dz <= h[0]; ++dz)
          for (i64 dy = -h[1]; dy <= h[1]; ++dy)
            for (i64 dx = -h[2]; dx <= h[2]; ++dx) {
              const float d = length(dz * dz + dy * dy + dx * dx);
              const auto j = std::size_t(std::lower_bound(lengths.begin(), lengths.end(), d) -
                                         lengths.begin());
              // Drops the corners of the window beyond its largest half extent, and lengths that
              // come after the last row.
              if (d > radius || j >= nRows) continue;
              // The product is formed in float and widened afterwards. Its rounding, around 1e-7
              // of the value, is far above the 1e-10 tolerance, so the reference has to round at
              // the same step as the kernel.
              const double product = double(at(z, y, x) * at(z + dz, y + dy, x + dx));
              sums[j] += product;
              // The mean of the absolute products sets the tolerance: products of both signs may
              // nearly cancel, and a tolerance relative to the mean itself would then be too
              // tight.
              scale[j] += std::fabs(product);
              ++counts[j];
            }
  for (std::size_t j = 0; j < nRows; ++j) {
    out[2 * j] = double(lengths[j]);
    // A row without any pair divides 0 by 0 and gives the NaN that testCorrelation expects.
    out[2 * j + 1] = sums[j] / double(counts[j]);
    scale[j] /= double(counts[j]);
  }
  // The tolerance of each mean rides along in the second half of the rows' places.
  out.insert(out.end(), scale.begin(), scale.end());
  return out;
}

void testCorrelation() {
  qs::Interrupt stop;
  struct Case {
    i64 s[3];
    std::size_t nRows;
    u32 step;
  };
  // A 3-D field, with every centre and every third; a plane (one centre plane); a field too
  // thin for any centre, whose means are all NaN.
  const Case cases[] = {
      {{14, 17, 23}, 12, 1}, {{14, 17, 23}, 12, 3}, {{1, 20, 23}, 20, 2}, {{3, 17, 23}, 12, 1}};
  for (const Case& c : cases) {
    section = "correlation, shape (" + std::to_string(c.s[0]) + ", " + std::to_string(c.s[1]) +
              ", " + std::to_string(c.s[2]) + "), gridStep " + std::to_string(c.step);
    const std::vector<float> field = randomField(c.s);
    const std::vector<double> want = referenceCorrelation(field, c.s, c.nRows, c.step);
    std::vector<double> got(2 * c.nRows, -1.0), again(2 * c.nRows, -1.0);
    // One thread and two must give identical doubles, not merely close ones, so the kernel's order
    // of summation may not depend on the thread count.
    sorvix::correlationFunction(field.data(), c.s, got.data(), c.nRows, c.step, 1, stop);
    sorvix::correlationFunction(field.data(), c.s, again.data(), c.nRows, c.step, 2, stop);
    CHECK(same(got, again));  // the same whatever the thread count
    std::size_t means = 0;
    for (std::size_t j = 0; j < c.nRows; ++j) {
      const double mean = got[2 * j + 1], expected = want[2 * j + 1];
      CHECK(got[2 * j] == want[2 * j]);
      if (expected != expected) {
        CHECK(mean != mean);
      } else {
        ++means;
        // The scale of row j sits after the 2 * nRows entries of lengths and means.
        CHECK(std::fabs(mean - expected) <= 1e-10 * want[2 * c.nRows + j]);
      }
    }
    // Only the field 3 voxels thick may have no means. For the others this catches a reference
    // that produced NaN throughout and so compared nothing.
    CHECK((means == 0) == (c.s[0] == 3));
  }

  section = "correlation, bad input";
  // A 2 x 2 x 2 field has four distinct distances, with squares 0 to 3, so 10 rows cannot be
  // filled. The second refusal is for a step of 0, with which the centres would never advance.
  const i64 tiny[3] = {2, 2, 2};
  const std::vector<float> field = randomField(tiny);
  std::vector<double> out(2 * 10);
  CHECK(refuses(
      [&] { sorvix::correlationFunction(field.data(), tiny, out.data(), 10, 1, 1, stop); }));
  CHECK(
      refuses([&] { sorvix::correlationFunction(field.data(), tiny, out.data(), 2, 0, 1, stop); }));
}

// ------------------------------------------------------------------------------- porosity

void testPorosity() {
  section = "porosityField";
  qs::Interrupt stop;
  const i64 s[3] = {30, 70, 75};
  std::vector<u8> image(std::size_t(s[0] * s[1] * s[2]));
  for (u8& v : image) {
    const std::size_t kind = below(10);
    // About 40% zeros, 20% exactly 100, 10% the excluded value 255 and the rest spread over 0 to
    // 254, so that values above 100, which count as 100, occur too.
    v = kind < 4 ? 0 : kind < 6 ? 100 : kind == 6 ? 255 : u8(below(255));
  }
  // Small windows (in more than one chunk of nodes), planes of 4096 voxels or more, nodes off
  // the image, an empty window and extreme values.
  std::vector<i32> nodes, halfWidths;
  for (int n = 0; n < 1500; ++n) {
    nodes.insert(nodes.end(), {i32(below(40)) - 5, i32(below(80)) - 5, i32(below(85)) - 5});
    halfWidths.push_back(n % 97 == 0 ? 30 + i32(below(40)) : i32(below(4)));
  }
  const i32 big = INT32_MAX, small = INT32_MIN;
  // Five windows in turn: the whole image, a negative half width, a centre so far off that its
  // upper end is -1, a single voxel, and one that ends before plane 0.
  nodes.insert(nodes.end(), {5, 5, 5, 10, 10, 10, small, 0, 0, 5, 5, 5, -3, 80, 40});
  halfWidths.insert(halfWidths.end(), {big, -1, big, 0, 2});
  const std::size_t N = halfWidths.size();

  // One element more than there are windows. It must still be -1 afterwards, so a write past the
  // last result shows up.
  std::vector<float> got(N + 1, -1.0f), want(N + 1, -1.0f);
  for (std::size_t n = 0; n < N; ++n) {
    std::uint64_t sum = 0, count = 0;
    i64 lo[3], hi[3];
    for (int a = 0; a < 3; ++a) {
      // Widened to 64 bits before the half width is applied: INT32_MIN with INT32_MAX would
      // overflow in 32 bits. Clipping leaves lo above hi for a window off the image, and the loops
      // then do nothing.
      lo[a] = std::max<i64>(i64(nodes[3 * n + a]) - halfWidths[n], 0);
      hi[a] = std::min<i64>(i64(nodes[3 * n + a]) + halfWidths[n], s[a] - 1);
    }
    for (i64 z = lo[0]; z <= hi[0]; ++z)
      for (i64 y = lo[1]; y <= hi[1]; ++y)
        for (i64 x = lo[2]; x <= hi[2]; ++x) {
          const u8 v = image[std::size_t((z * s[1] + y) * s[2] + x)];
          if (v == 255) continue;
          sum += std::min<u8>(v, 100);
          ++count;
        }
    // `same` compares exactly, so sum and count are each converted to float before dividing, and
    // the kernel must round likewise. A window without counted voxels gives 0 / 0, a NaN.
    want[n] = float(sum) / float(count);
  }
  sorvix::porosityField(image.data(), s, nodes.data(), halfWidths.data(), N, got.data(), stop);
  CHECK(same(got, want));
  CHECK(std::isnan(want[N - 4]) && !std::isnan(want[N - 5]));
}

// ------------------------------------------------------------------------------ curvatures

// A regular octahedron inscribed in a sphere of radius R: every vertex has H = -1/R, K =
// (2 pi - 4 pi / 3) / A and A = 4 R^2 / (2 sqrt 3) (a third of each of four equilateral
// triangles of side R sqrt 2). A seventh vertex in no triangle gives (NaN, inf, 0).
void testCurvatures() {
  qs::Interrupt stop;
  const double pi = 3.141592653589793;
  for (double R : {1.0, 2.5}) {
    section = "curvatures, octahedron of radius " + std::to_string(R);
    sorvix::Table<double> vertices;
    vertices.rows = 7;
    for (int k = 0; k < 6; ++k) {
      double p[3] = {0, 0, 0};
      // Vertex k lies on axis k / 2, on the positive side for even k and the negative for odd k;
      // the triangle corners below rely on this numbering.
      p[k / 2] = k % 2 ? -R : R;
      vertices.values.insert(vertices.values.end(), p, p + 3);
    }
    vertices.values.insert(vertices.values.end(), {3 * R, 0, 0});
    sorvix::Table<u32> triangles;
    triangles.rows = 8;
    for (u32 f = 0; f < 8; ++f) {
      // Corners +-x, +-y, +-z (vertex 2 axis + sign); counter-clockwise seen from outside when
      // an even number of signs is negative.
      const u32 c[3] = {f & 1u, 2 + (f >> 1 & 1u), 4 + (f >> 2 & 1u)};
      // Each negative sign mirrors the triangle and reverses its winding, so an odd number of them
      // needs two corners swapped. f = 5 has two and keeps (1, 2, 5); f = 1 has one and becomes
      // (1, 4, 2). The winding fixes the sign of H.
      const bool odd = __builtin_popcount(f) % 2;
      triangles.values.insert(triangles.values.end(), {c[0], odd ? c[2] : c[1], odd ? c[1] : c[2]});
    }
    const sorvix::Table<double> out = sorvix::curvatures(triangles, vertices, stop);
    CHECK(out.rows == 7 && out.values.size() == 21);
    const double A = 4 * R * R / (2 * std::sqrt(3.0));
    // The size is tested again because a failed CHECK does not stop the function, and the rows are
    // read by index.
    for (std::size_t v = 0; v < 6 && out.values.size() == 21; ++v) {
      const double* row = &out.values[3 * v];
      CHECK(std::fabs(row[0] + 1 / R) <= 1e-12);
      // The four corners of pi / 3 at a vertex leave 2 pi - 4 pi / 3 = 2 pi / 3, which is then
      // divided by the vertex area.
      CHECK(std::fabs(row[1] - (2 * pi / 3) / A) <= 1e-12);
      CHECK(std::fabs(row[2] - A) <= 1e-12);
    }
    if (out.values.size() == 21) {
      CHECK(std::isnan(out.values[18]) && out.values[19] == INFINITY && out.values[20] == 0.0);
    }

    section = "curvatures, a corner beyond the vertices";
    // Entry 4 is the middle corner of the second triangle; with 7 vertices the valid indices are 0
    // to 6.
    triangles.values[4] = 7;
    CHECK(refuses([&] { sorvix::curvatures(triangles, vertices, stop); }));
  }
}

}  // namespace

// The contact sums of a block against a plain loop over its voxel pairs (each pair once, with the
// offsets of the 13 half-neighbourhood), its per-label sums against chunkSums, and the same
// integers from any split: z-slabs on threads (volumeContactSums), and blocks along y and x
// merged by mergePairTables and mergeGrainTables.
void testContactSums() {
  namespace gc = grainkit::contacts;
  qs::Interrupt stop;
  for (bool flip : {false, true}) {
    const BlockView b = blockOf(2, 1, 3, 17, 21, 26, flip);
    const std::uint64_t origin[3] = {5, 0, 0xFFFFFFF0ull};
    section = std::string("contactSums") + (flip ? ", flipped along z" : "");
    const chunks::Block cb = b.block();
    // The first three extents are what may be read, the last three what the block owns. Here they
    // are equal, as nothing surrounds the block; the smaller blocks further down read one row and
    // one voxel more than they own.
    const gc::Block whole{cb.data, b.nz, b.ny, b.nx,      cb.sz,     cb.sy,
                          b.nz,    b.ny, b.nx, origin[0], origin[1], origin[2]};
    gc::PairSums got;
    gc::GrainSums grainsGot;
    CHECK(gc::contactSums(whole, true, got, grainsGot, stop));

    struct Want {
      std::uint64_t counts[gc::kCounts] = {}, mid[3] = {};
      i64 vec[3] = {};
    };
    std::map<std::pair<u32, u32>, Want> want;
    for (std::size_t z = 0; z < b.nz; ++z)
      for (std::size_t y = 0; y < b.ny; ++y)
        for (std::size_t x = 0; x < b.nx; ++x)
          for (int dz = 0; dz <= 1; ++dz)
            for (int dy = -1; dy <= 1; ++dy)
              for (int dx = -1; dx <= 1; ++dx) {
                // One of each pair +-d: the first nonzero component positive.
                if (dz < 0 || (dz == 0 && (dy < 0 || (dy == 0 && dx <= 0)))) continue;
                // Signed, so that a step below 0 is seen as negative instead of wrapping to a
                // large index.
                const std::ptrdiff_t qy = std::ptrdiff_t(y) + dy, qx = std::ptrdiff_t(x) + dx;
                if (z + dz >= b.nz || qy < 0 || qy >= std::ptrdiff_t(b.ny) || qx < 0 ||
                    qx >= std::ptrdiff_t(b.nx))
                  continue;
                const u32 p = b(z, y, x), q = b(z + dz, std::size_t(qy), std::size_t(qx));
                if (p == q || p == 0 || q == 0) continue;
                const int steps = dz + std::abs(dy) + std::abs(dx);
                // Pairs across a face are counted by axis: 0 for z, 1 for y, 2 for x. Two steps,
                // across an edge, give 3, and three steps, across a corner, give 4.
                const int kind = steps == 1 ? (dz ? 0 : dy ? 1 : 2) : steps + 1;
                Want& w = want[{std::min(p, q), std::max(p, q)}];
                w.counts[kind] += 1;
                const std::uint64_t at[3] = {origin[0] + z, origin[1] + y, origin[2] + x};
                const std::ptrdiff_t d[3] = {dz, dy, dx};
                for (int a = 0; a < 3; ++a) {
                  // The sum of both voxels' coordinates, which is twice their midpoint and so
                  // stays an integer. For coordinate 7 and step -1 it is 14 - 1 = 13 = 7 + 6; the
                  // step converted to unsigned adds modulo 2^64, which subtracts.
                  w.mid[a] += 2 * at[a] + std::uint64_t(std::int64_t(d[a]));
                  // Always points from the smaller label to the larger, so contributions do not
                  // depend on which of the two labels the scan met first.
                  w.vec[a] += p < q ? d[a] : -d[a];
                }
              }
    std::vector<u32> pairs;
    std::vector<std::uint64_t> counts, mid;
    std::vector<i64> vec;
    for (const auto& [key, w] : want) {
      pairs.insert(pairs.end(), {key.first, key.second});
      counts.insert(counts.end(), w.counts, w.counts + gc::kCounts);
      mid.insert(mid.end(), w.mid, w.mid + 3);
      vec.insert(vec.end(), w.vec, w.vec + 3);
    }
    CHECK(!pairs.empty());
    CHECK(same(got.pairs, pairs));
    CHECK(same(got.counts, counts));
    CHECK(same(got.mid, mid));
    CHECK(same(got.vec, vec));
    const chunks::Sums sums = chunks::chunkSums(cb, origin[0], origin[1], origin[2], stop);
    CHECK(same(grainsGot.labels, sums.labels));
    CHECK(same(grainsGot.count, sums.count));
    CHECK(same(grainsGot.first, sums.first));
    CHECK(same(grainsGot.second, sums.second));
    CHECK(same(grainsGot.box, sums.box));

    // The && stops at the first array that differs, so a failure prints one difference and not
    // nine.
    const auto sameSums = [&](const gc::PairSums& p, const gc::GrainSums& g) {
      return same(p.pairs, got.pairs) && same(p.counts, got.counts) && same(p.mid, got.mid) &&
             same(p.vec, got.vec) && same(g.labels, grainsGot.labels) &&
             same(g.count, grainsGot.count) && same(g.first, grainsGot.first) &&
             same(g.second, grainsGot.second) && same(g.box, grainsGot.box);
    };
    // The block is 17 planes deep: 1 makes the most cuts, 4 does not divide it, and 17 takes it in
    // one piece.
    for (std::size_t planes : {1, 4, 17})
      for (int threads : {1, 2, 3}) {
        gc::PairSums p;
        gc::GrainSums g;
        CHECK(gc::volumeContactSums(whole, true, planes, threads, p, g, stop));
        CHECK(sameSums(p, g));
      }
    // Blocks of 7 rows and 9 voxels, each with its halo row and voxel where the block has them.
    std::vector<gc::PairSums> parts;
    std::vector<gc::GrainSums> partGrains;
    parts.reserve(16);
    partGrains.reserve(16);
    for (std::size_t y0 = 0; y0 < b.ny; y0 += 7)
      for (std::size_t x0 = 0; x0 < b.nx; x0 += 9) {
        // The 21 rows split as 7, 7, 7 and the 26 voxels as 9, 9, 8, nine blocks in all. A pair
        // across a cut, say in rows 6 and 7, is covered by the extra row the first block reads.
        // Equality with the whole block shows that no such pair is lost or counted twice.
        const std::size_t oy = std::min<std::size_t>(7, b.ny - y0);
        const std::size_t ox = std::min<std::size_t>(9, b.nx - x0);
        const gc::Block part{b.at(0, y0, x0),
                             b.nz,
                             std::min(oy + 1, b.ny - y0),
                             std::min(ox + 1, b.nx - x0),
                             cb.sz,
                             cb.sy,
                             b.nz,
                             oy,
                             ox,
                             origin[0],
                             origin[1] + y0,
                             origin[2] + x0};
        parts.emplace_back();
        partGrains.emplace_back();
        CHECK(gc::contactSums(part, true, parts.back(), partGrains.back(), stop));
      }
    std::vector<gc::PairTable> tables;
    std::vector<const gc::GrainSums*> grainTables;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      tables.push_back(gc::tableOf(parts[k]));
      // Stores addresses of elements, so it runs only after the loop above has filled the vectors;
      // adding parts after this could move them.
      grainTables.push_back(&partGrains[k]);
    }
    gc::PairSums merged;
    gc::GrainSums mergedGrains;
    gc::mergePairTables("cores_test", tables, true, merged);
    gc::mergeGrainTables(grainTables, mergedGrains);
    CHECK(sameSums(merged, mergedGrains));
  }
}

int main(int argc, char** argv) {
  // --level: the level the checks would run at, for `make test-cores` to skip a cap equal to it.
  if (argc > 1 && std::strcmp(argv[1], "--level") == 0) {
    std::printf("%s\n", qs::simd::name(qs::simd::level()));
    return 0;
  }
  std::printf("cores_test: vector level %s\n", qs::simd::name(qs::simd::level()));
  testBoundingBoxes();
  testVolumesAndCentres();
  testMomentOfInertia();
  testLabelToFloatAndRelabel();
  testLabelContacts();
  testSetVoronoi();
  testTetPixelLabel();
  testCorrelation();
  testPorosity();
  testCurvatures();
  testChunkSums();
  testMaskedSums();
  testLabelWidths();
  testChunkContacts();
  testContactSums();
  if (failures) {
    std::printf("cores_test: %d check(s) failed\n", failures);
    return 1;
  }
  std::printf("cores_test: all checks passed\n");
  return 0;
}
