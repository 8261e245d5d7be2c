// grainkit._porecore: the native core of grainkit.local_thickness (thickness_core.hpp) and the
// squared distance map it starts from (distance_core.hpp). This file only declares the
// arguments for the binding layer, which checks them, releases the interpreter lock and relays
// Ctrl-C.
#include "binding.hpp"
#include "distance_core.hpp"
#include "simd.hpp"
#include "thickness_core.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// A voxel of a pore image, which the distance transform takes for a feature (solid) where the
// image holds 0: the transform asks `voxel != 0` of a feature, and gets here whether the pore
// byte is 0. One byte, like the image's own, so that the image is read in place, with its
// strides.
struct Solid {
  std::uint8_t pore;
  // The int operand is ignored, so this answers a comparison with 0 and nothing else: Solid{0} !=
  // 0 is true (a feature) and Solid{7} != 0 is false (pore). Comparing with any other number would
  // give the same answers.
  friend bool operator!=(Solid s, int) { return s.pore == 0; }
  // Must agree with operator!= above: pore byte 0 converts to 1, and any other byte to 0.
  explicit operator std::uint32_t() const { return pore == 0 ? 1u : 0u; }
};
static_assert(sizeof(Solid) == 1, "a Solid is read in place of an image's byte");

// Works in two stages on one buffer. planePasses fills the memory of `out` with 32-bit words, then
// depthPasses hands each voxel's nearest feature to `write`, which stores the distance as a float
// over that same memory. `out` must therefore hold nz * ny * nx elements and must not overlap the
// image.
template <class L>
void squaredMap(const gkdist::Labels<L>& lab, float* out, const gkdist::Sides& side, int threads,
                qs::Interrupt& stop) {
  namespace d = gkdist::detail;
  const std::int64_t nz = lab.nz, ny = lab.ny, nx = lab.nx;
  const int team = d::teamSize(threads);
  // One set of scratch serves both stages, so its length is the longer of ny and nz.
  std::vector<d::Scratch> scratch = d::scratchFor(team, std::max(ny, nz), side.cubic());
  auto* work = reinterpret_cast<gkdist::u32a*>(out);
  // On a false return the second stage is skipped. `out` then holds no distances, because only
  // `write` below stores them.
  if (!d::planePasses(lab, work, side, team, scratch, nullptr, stop)) return;
  const float inf = std::numeric_limits<float>::infinity();
  // With integer squared sides every term is an integer, exact in doubles, and the float32 is
  // exact below 2^24.
  const auto write = [out, inf, &side](std::int64_t at, std::int64_t z, std::int64_t y,
                                       std::int64_t x, std::int32_t fz, gkdist::u32 f,
                                       gkdist::u32) {
    // A negative fz means that no feature was found for the voxel. f is not unpacked in that case.
    if (fz < 0) {
      out[at] = inf;
      return;
    }
    // f packs the feature's row in its high 16 bits and its column in the low 16, while its plane
    // comes apart as fz. For example, f = 0x00030005 with fz = 2 is the feature (2, 3, 5); seen
    // from voxel (2, 3, 9) the offsets are 0, 0 and 4.
    out[at] =
        float(d::squared(z - fz, y - std::int64_t(f >> 16), x - std::int64_t(f & 0xFFFFu), side));
  };
  d::depthPasses(work, nz, ny, nx, side, team, scratch, nullptr, stop, write);
}

// `out` is declared apart from `image` because it doubles as working memory while the image is
// still being read in place. The lambda does the checks that the declarations cannot express, then
// picks how a voxel is read as a feature.
const qs::Entry squaredDistance =
    qs::declareNamed("squared_distance",
                     qs::inPlace<std::uint8_t>("image", "(nz, ny, nx)", qs::rank(3)),
                     qs::written<float>("out", "(nz, ny, nx)", qs::sameShapeAs("image"), qs::apart),
                     qs::value<double>("dz"), qs::value<double>("dy"), qs::value<double>("dx"),
                     qs::value<bool>("solid"), qs::value<int>("threads"))
        .calls([](const auto& image, const auto& out, double dz, double dy, double dx, bool solid,
                  int threads, qs::Interrupt& stop) {
          constexpr const char* fn = "squared_distance";
          if (threads < 0 || threads > 1024) {
            qs::failValue(
                qs::cat(fn, ": threads must be in 0..1024 (0: OpenMP's default); got ", threads));
          }
          const std::int64_t nz = std::int64_t(image.extent(0)), ny = std::int64_t(image.extent(1)),
                             nx = std::int64_t(image.extent(2));
          // The limit on y and x follows from the packed feature word, which has 16 bits for each.
          // There is no such limit on nz, since the feature's plane is carried apart from that
          // word.
          if (ny > gkdist::kMaxYX || nx > gkdist::kMaxYX) {
            qs::failValue(qs::cat(fn, ": the image must have at most ", gkdist::kMaxYX,
                                  " voxels along y and x; got shape (", nz, ", ", ny, ", ", nx,
                                  ")"));
          }
          const gkdist::Sides side{dz, dy, dx};
          gkdist::detail::checkSides(fn, side);
          gkdist::detail::checkExtents(fn, nz, ny, nx);
          // An empty image returns only after the checks, so bad sides or a bad thread count are
          // reported for it too.
          if (nz == 0 || ny == 0 || nx == 0) return;
          if (solid) {
            const gkdist::Labels<std::uint8_t> lab{image.data,      nz, ny, nx, image.strides[0],
                                                   image.strides[1]};
            squaredMap(lab, out.data, side, threads, stop);
          } else {
            // The strides carry over unchanged because a Solid has the size of the image's byte.
            // Through this view the zeros of the image become the features, where the branch above
            // takes the nonzero bytes.
            const gkdist::Labels<Solid> lab{reinterpret_cast<const Solid*>(image.data),
                                            nz,
                                            ny,
                                            nx,
                                            image.strides[0],
                                            image.strides[1]};
            squaredMap(lab, out.data, side, threads, stop);
          }
        });

// Unlike squared_distance, `out` is not declared apart from its input: painting in place is
// allowed, and the lambda itself tells that case from a partial overlap.
const qs::Entry coveringRadius2 =
    qs::declareNamed("covering_radius2", qs::read<float>("dist2", "(nz, ny, nx)", qs::rank(3)),
                     qs::written<float>("out", "(nz, ny, nx)", qs::sameShapeAs("dist2")),
                     qs::value<double>("dz"), qs::value<double>("dy"), qs::value<double>("dx"),
                     qs::value<double>("scale"))
        .calls([](const auto& dist2, const auto& out, double dz, double dy, double dx, double scale,
                  qs::Interrupt& stop) -> std::int64_t {
          for (double s : {dz, dy, dx}) {
            // Written as !(s > 0) so that NaN, for which every comparison is false, is rejected
            // along with zero and negative sides.
            if (!(s > 0) || !std::isfinite(s)) {
              qs::failValue(
                  qs::cat("covering_radius2: dz, dy, dx must be finite and > 0; got ", s));
            }
          }
          // The last test refuses a scale that would change when narrowed to float for the core:
          // 0.5 passes, 0.1 does not. The caller has to round to float32 first, and so knows the
          // exact factor applied.
          if (!(scale >= 0) || !std::isfinite(scale) || !(double(float(scale)) == scale)) {
            qs::failValue(qs::cat(
                "covering_radius2: scale must be a float32 value >= 0 (0: squared radii); got ",
                scale));
          }
          // out may be dist2 itself: the painting reads only the kept centres, gathered
          // before any voxel is written. Any other overlap would be read after it is written.
          const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(dist2.data),
                               b = reinterpret_cast<std::uintptr_t>(out.data),
                               bytes = dist2.size * sizeof(float);
          // The smaller address is subtracted from the larger because the integers are unsigned
          // and would wrap. With 1000 floats (4000 bytes), a distance of 4 bytes is refused, while
          // 4000 bytes, end to start, is accepted.
          if (a != b && (a < b ? b - a : a - b) < bytes) {
            qs::failValue("covering_radius2: out must be dist2 itself or not share memory with it");
          }
          if (dist2.shape[1] > INT32_MAX || dist2.shape[2] > INT32_MAX) {
            qs::failValue("covering_radius2: dist2 rows and planes must be shorter than 2^31");
          }
          const std::int64_t n =
              thickness::coveringRadius2(dist2.data, out.data, dist2.shape[0], dist2.shape[1],
                                         dist2.shape[2], dz, dy, dx, float(scale), stop);
          // kNotFinite is a reserved return value and must become an error here, or Python would
          // take it for a count of centres.
          if (n == thickness::kNotFinite) {
            qs::failValue("covering_radius2: dist2 must be finite (a ball without bound)");
          }
          return n;
        });

}  // namespace

PYBIND11_MODULE(_porecore, m) {
  m.doc() = "Native core of grainkit.local_thickness: the largest inscribed ball over each voxel.";
  qs::define(m, squaredDistance,
             "squared_distance(image, out, dz, dy, dx, solid, threads): out = the exact squared "
             "distance from every voxel to the nearest solid voxel (voxel sides dz, dy, dx), "
             "solid being the nonzero voxels of image when solid is True and its zeros "
             "otherwise; 0 on solid voxels, inf everywhere when there is none. The volume's "
             "faces are not solid. float32, exact for integer squared distances below 2^24. "
             "threads: 0 for OpenMP's default.");
  qs::define(m, coveringRadius2,
             "covering_radius2(dist2, out, dz, dy, dx, scale) -> centres painted, or -1 when "
             "interrupted (out may be dist2 itself, painted in place). out[x] = the largest "
             "dist2[c] over the voxels c with |x - c|^2 < "
             "dist2[c] (voxel sides dz, dy, dx in the unit of dist2), 0 where none; with "
             "scale > 0 (a float32 value), float32 sqrt(out[x]) * scale instead.");
  // Evaluated once, when the module is imported; the attribute does not follow later changes.
  m.attr("_simd_level") = qs::simd::name(qs::simd::level());
}
