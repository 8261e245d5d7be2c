// The shape integers of grains (shape.hpp). A grain's box is read once into bit rows along x,
// with one row of zero bits around it: a crossing count is then a popcount of two rows xor-ed,
// one shifted by dx. The hull is built on the rows' end voxels (the hull of a row is the segment
// between them), and only on those that are corners of their z-plane's and their y-plane's hull,
// since a corner of a convex polytope is a corner of every plane section through it. Its facets
// give each row's range along x; every quantity is an integer below 12 times the box's voxel
// count, so int64 orientation tests and correctly rounded double divisions are exact.
#include "shape.hpp"

#include "core.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <vector>

namespace grainshape {

namespace {

using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;

// Box-local voxel indices of a point.
struct Point {
  i64 z, y, x;
};

// A triangle of the hull, wound so that its normal n = (b - a) x (c - a) points outwards: the
// hull lies in n . p <= off. zlo..zhi: the z range of its corners.
struct Face {
  i64 a, b, c;
  i64 nz, ny, nx, off;
  i64 zlo, zhi;
};

// A face's plane as doubles.
struct Plane {
  double nz, ny, nx, off;
};

// An edge of a face seen from a new point, keyed by its two ends in either direction.
struct Edge {
  i64 lo, hi, from, to;
};

i64 floorDiv(i64 a, i64 b) {  // b > 0
  const i64 q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}

i64 ceilDiv(i64 a, i64 b) {  // b > 0
  const i64 q = a / b;
  return (a % b != 0 && a > 0) ? q + 1 : q;
}

i64 cross2(i64 ou, i64 ov, i64 au, i64 av, i64 bu, i64 bv) {
  return (au - ou) * (bv - ov) - (av - ov) * (bu - ou);
}

// Positions in (u, s v) of the corners of the lower chain of the points (u[i], s v[i]), u
// strictly increasing: s = 1 the convex minorant of v, s = -1 the concave majorant. Points on a
// straight part of the chain are left out.
void chain(const i64* u, const i64* v, std::size_t m, i64 s, std::vector<std::size_t>& out) {
  out.clear();
  for (std::size_t i = 0; i < m; ++i) {
    while (out.size() >= 2) {
      const std::size_t a = out[out.size() - 2], b = out.back();
      if (cross2(u[a], s * v[a], u[b], s * v[b], u[i], s * v[i]) > 0) break;
      out.pop_back();
    }
    out.push_back(i);
  }
}

Face makeFace(const std::vector<Point>& p, i64 a, i64 b, i64 c) {
  const Point &A = p[a], &B = p[b], &C = p[c];
  const i64 uz = B.z - A.z, uy = B.y - A.y, ux = B.x - A.x;
  const i64 vz = C.z - A.z, vy = C.y - A.y, vx = C.x - A.x;
  Face f{a, b, c, uy * vx - ux * vy, ux * vz - uz * vx, uz * vy - uy * vz, 0, 0, 0};
  f.off = f.nz * A.z + f.ny * A.y + f.nx * A.x;
  f.zlo = std::min({A.z, B.z, C.z});
  f.zhi = std::max({A.z, B.z, C.z});
  return f;
}

i64 side(const Face& f, const Point& q) {
  return f.nz * q.z + f.ny * q.y + f.nx * q.x - f.off;
}

// What one thread reuses from grain to grain.
struct Scratch {
  std::vector<u64> bits;             // (ez + 2) (ey + 2) rows of w words, bit i: x = i - 1
  std::vector<i64> lo, hi;           // per box row (z, y): first and last x of the grain, or -1
  std::vector<unsigned char> marks;  // per box row: corner flags of its ends (see hull3)
  std::vector<i64> u, vlo, vhi;      // one plane's present rows
  std::vector<std::size_t> row, corners;
  std::vector<Point> points;
  std::vector<Face> faces;
  std::vector<Plane> plane;
  std::vector<unsigned char> seen;
  std::vector<Edge> edges;
  std::vector<double> upper, lower;
  std::vector<unsigned char> open;
};

// The grain's box, its extents and its bit rows.
struct Grain {
  i64 ez, ey, ex;
  std::size_t w;  // words per row
};

// Bit rows of the box (label voxels set) and each row's ends; returns whether the label is there.
template <class T>
bool readRows(const chunks::BlockOf<T>& v, u32 label, const i64* box, const Grain& g, Scratch& s) {
  const std::size_t py = std::size_t(g.ey) + 2, rows = (std::size_t(g.ez) + 2) * py;
  s.bits.assign(rows * g.w, 0);
  s.lo.assign(std::size_t(g.ez * g.ey), -1);
  s.hi.assign(std::size_t(g.ez * g.ey), -1);
  bool any = false;
  for (i64 z = 0; z < g.ez; ++z) {
    for (i64 y = 0; y < g.ey; ++y) {
      const T* in = v.row(std::size_t(box[0] + z), std::size_t(box[2] + y)) + box[4];
      // The rows of a box are far apart in the volume: ask for the next one early.
      if (y + 1 < g.ey) __builtin_prefetch(in + v.sy);
      u64* out = &s.bits[((std::size_t(z) + 1) * py + std::size_t(y) + 1) * g.w];
      for (i64 x = 0; x < g.ex; ++x) {
        out[std::size_t(x + 1) >> 6] |= u64(u64(in[x]) == label) << ((x + 1) & 63);
      }
      std::size_t first = 0, last = g.w;
      while (first < g.w && out[first] == 0) ++first;
      if (first == g.w) continue;
      while (out[last - 1] == 0) --last;
      const std::size_t r = std::size_t(z * g.ey + y);
      s.lo[r] = i64(64 * first + std::size_t(__builtin_ctzll(out[first]))) - 1;
      s.hi[r] = i64(64 * (last - 1) + 63 - std::size_t(__builtin_clzll(out[last - 1]))) - 1;
      any = true;
    }
  }
  return any;
}

// popcount(a ^ b shifted by dx): bit i of the shifted row is bit i + dx of b.
i64 xorCount(const u64* a, const u64* b, int dx, std::size_t w) {
  i64 n = 0;
  for (std::size_t i = 0; i < w; ++i) {
    u64 t = b[i];
    if (dx > 0) t = (t >> 1) | (i + 1 < w ? b[i + 1] << 63 : 0);
    if (dx < 0) t = (t << 1) | (i > 0 ? b[i - 1] >> 63 : 0);
    n += __builtin_popcountll(a[i] ^ t);
  }
  return n;
}

// Pairs (p, p + d) of the padded box, which hold every pair with an end in the box.
void crossings(const Grain& g, const Scratch& s, i64* out) {
  const i64 pz = g.ez + 2, py = g.ey + 2;
  for (int k = 0; k < kDirections; ++k) {
    const int dz = kDirection[k][0], dy = kDirection[k][1], dx = kDirection[k][2];
    i64 n = 0;
    for (i64 z = 0; z + dz < pz; ++z) {
      for (i64 y = std::max(0, -dy); y < py && y + dy < py; ++y) {
        const u64* a = &s.bits[std::size_t(z * py + y) * g.w];
        const u64* b = &s.bits[std::size_t((z + dz) * py + y + dy) * g.w];
        n += xorCount(a, b, dx, g.w);
      }
    }
    out[k] = n;
  }
}

// Lattice points of the 2-D hull of (u, vmin[u]) and (u, vmax[u]) over the present u (vmin[u] <
// 0: absent), u and v both spanning more than one value; -1 when the points are collinear.
i64 hull2(const std::vector<i64>& vmin, const std::vector<i64>& vmax, Scratch& s) {
  s.u.clear();
  s.vlo.clear();
  s.vhi.clear();
  for (std::size_t i = 0; i < vmin.size(); ++i) {
    if (vmin[i] < 0) continue;
    s.u.push_back(i64(i));
    s.vlo.push_back(vmin[i]);
    s.vhi.push_back(vmax[i]);
  }
  const std::size_t m = s.u.size();
  // Collinear: every point on the line through the first and the last lower end.
  bool flat = true;
  for (std::size_t i = 0; i < m && flat; ++i) {
    flat = cross2(s.u[0], s.vlo[0], s.u[m - 1], s.vlo[m - 1], s.u[i], s.vlo[i]) == 0 &&
           cross2(s.u[0], s.vlo[0], s.u[m - 1], s.vlo[m - 1], s.u[i], s.vhi[i]) == 0;
  }
  if (flat) return -1;
  std::vector<std::size_t> low, high;
  chain(s.u.data(), s.vlo.data(), m, 1, low);
  chain(s.u.data(), s.vhi.data(), m, -1, high);
  i64 total = 0;
  std::size_t a = 0, b = 0;
  for (i64 u = s.u[0]; u <= s.u[m - 1]; ++u) {
    while (s.u[low[a + 1]] < u) ++a;
    while (s.u[high[b + 1]] < u) ++b;
    const std::size_t l0 = low[a], l1 = low[a + 1], h0 = high[b], h1 = high[b + 1];
    const i64 dl = s.u[l1] - s.u[l0], dh = s.u[h1] - s.u[h0];
    const i64 first = ceilDiv(s.vlo[l0] * dl + (s.vlo[l1] - s.vlo[l0]) * (u - s.u[l0]), dl);
    const i64 last = floorDiv(s.vhi[h0] * dh + (s.vhi[h1] - s.vhi[h0]) * (u - s.u[h0]), dh);
    total += std::max<i64>(0, last - first + 1);
  }
  return total;
}

// The end voxels of the rows that may be corners of the 3-D hull: corners of their z-plane's
// hull and of their y-plane's. Bits of marks[r]: 1, 2 the low, high end a corner in its z-plane;
// 4, 8 in its y-plane.
void candidates(const Grain& g, Scratch& s) {
  s.marks.assign(std::size_t(g.ez * g.ey), 0);
  const auto plane = [&](i64 n, i64 step, i64 stride, i64 count, unsigned char bit) {
    for (i64 p = 0; p < n; ++p) {
      s.u.clear();
      s.vlo.clear();
      s.vhi.clear();
      s.row.clear();
      for (i64 q = 0; q < count; ++q) {
        const std::size_t r = std::size_t(p * step + q * stride);
        if (s.lo[r] < 0) continue;
        s.u.push_back(q);
        s.vlo.push_back(s.lo[r]);
        s.vhi.push_back(s.hi[r]);
        s.row.push_back(r);
      }
      chain(s.u.data(), s.vlo.data(), s.u.size(), 1, s.corners);
      for (std::size_t i : s.corners) s.marks[s.row[i]] |= bit;
      chain(s.u.data(), s.vhi.data(), s.u.size(), -1, s.corners);
      for (std::size_t i : s.corners) s.marks[s.row[i]] |= 2 * bit;
    }
  };
  plane(g.ez, g.ey, 1, g.ey, 1);  // z-planes: rows along y
  plane(g.ey, 1, g.ey, g.ez, 4);  // y-planes: rows along z
  s.points.clear();
  for (i64 z = 0; z < g.ez; ++z) {
    for (i64 y = 0; y < g.ey; ++y) {
      const std::size_t r = std::size_t(z * g.ey + y);
      if (s.lo[r] < 0) continue;
      const unsigned m = s.marks[r];
      if (s.lo[r] == s.hi[r]) {
        if ((m & 3) && (m & 12)) s.points.push_back({z, y, s.lo[r]});
        continue;
      }
      if ((m & 1) && (m & 4)) s.points.push_back({z, y, s.lo[r]});
      if ((m & 2) && (m & 8)) s.points.push_back({z, y, s.hi[r]});
    }
  }
}

// The hull's faces, incrementally; false when the points lie in one plane.
bool buildHull(Scratch& s) {
  const std::vector<Point>& p = s.points;
  const i64 n = i64(p.size());
  i64 i1 = -1, i2 = -1, i3 = -1;
  for (i64 i = 1; i < n && i1 < 0; ++i) {
    if (p[i].z != p[0].z || p[i].y != p[0].y || p[i].x != p[0].x) i1 = i;
  }
  if (i1 < 0) return false;
  for (i64 i = 1; i < n && i2 < 0; ++i) {
    const Face f = makeFace(p, 0, i1, i);
    if (f.nz != 0 || f.ny != 0 || f.nx != 0) i2 = i;
  }
  if (i2 < 0) return false;
  const Face base = makeFace(p, 0, i1, i2);
  for (i64 i = 1; i < n && i3 < 0; ++i) {
    if (side(base, p[i]) != 0) i3 = i;
  }
  if (i3 < 0) return false;
  s.faces.clear();
  const i64 corner[4] = {0, i1, i2, i3};
  for (int k = 0; k < 4; ++k) {
    const i64 a = corner[(k + 1) % 4], b = corner[(k + 2) % 4], c = corner[(k + 3) % 4];
    Face f = makeFace(p, a, b, c);
    if (side(f, p[corner[k]]) > 0) f = makeFace(p, a, c, b);
    s.faces.push_back(f);
  }
  // The planes again as doubles, for a test that vectorises: every term is an integer below
  // 2^53, so the sums are exact.
  s.plane.clear();
  for (const Face& f : s.faces)
    s.plane.push_back({double(f.nz), double(f.ny), double(f.nx), double(f.off)});
  for (i64 i = 1; i < n; ++i) {
    if (i == i1 || i == i2 || i == i3) continue;
    // Faces seen strictly from p[i]; a point in the plane of a face sees it not, which keeps
    // points on the hull's surface out of it and leaves coplanar triangles, whose planes are
    // all the counting needs.
    const double z = double(p[i].z), y = double(p[i].y), x = double(p[i].x);
    const std::size_t m = s.faces.size();
    s.seen.resize(m);
    unsigned char any = 0;
    for (std::size_t f = 0; f < m; ++f) {
      const Plane& q = s.plane[f];
      s.seen[f] = q.nz * z + q.ny * y + q.nx * x > q.off;
      any |= s.seen[f];
    }
    if (!any) continue;
    s.edges.clear();
    std::size_t kept = 0;
    for (std::size_t f = 0; f < m; ++f) {
      if (s.seen[f]) {
        const Face& g = s.faces[f];
        const i64 e[3][2] = {{g.a, g.b}, {g.b, g.c}, {g.c, g.a}};
        for (const auto& [from, to] : e) {
          s.edges.push_back({std::min(from, to), std::max(from, to), from, to});
        }
      } else {
        s.faces[kept] = s.faces[f];
        s.plane[kept++] = s.plane[f];
      }
    }
    s.faces.resize(kept);
    s.plane.resize(kept);
    // The horizon: edges of one seen face only.
    std::sort(s.edges.begin(), s.edges.end(), [](const Edge& a, const Edge& b) {
      return a.lo != b.lo ? a.lo < b.lo : a.hi < b.hi;
    });
    for (std::size_t e = 0; e < s.edges.size();) {
      if (e + 1 < s.edges.size() && s.edges[e + 1].lo == s.edges[e].lo &&
          s.edges[e + 1].hi == s.edges[e].hi) {
        e += 2;
        continue;
      }
      const Face f = makeFace(p, s.edges[e].from, s.edges[e].to, i);
      s.faces.push_back(f);
      s.plane.push_back({double(f.nz), double(f.ny), double(f.nx), double(f.off)});
      ++e;
    }
  }
  return true;
}

// Voxel centres of the box in the hull, row by row in the z-planes zmin..zmax that the hull spans:
// a row's x range is bounded by the facets that meet its z-plane, since those cut the plane's
// section of the hull out of it.
i64 countInHull(const Grain& g, i64 zmin, i64 zmax, Scratch& s) {
  const std::size_t ey = std::size_t(g.ey);
  i64 total = 0;
  for (i64 z = zmin; z <= zmax; ++z) {
    s.upper.assign(ey, std::numeric_limits<double>::infinity());
    s.lower.assign(ey, -std::numeric_limits<double>::infinity());
    s.open.assign(ey, 1);
    for (const Face& f : s.faces) {
      if (z < f.zlo || z > f.zhi) continue;
      const i64 c = f.off - f.nz * z;
      if (f.nx == 0) {
        for (std::size_t y = 0; y < ey; ++y) s.open[y] &= c - f.ny * i64(y) >= 0;
        continue;
      }
      const double cd = double(c), ny = double(f.ny), nx = double(f.nx);
      if (f.nx > 0) {
        for (std::size_t y = 0; y < ey; ++y) {
          s.upper[y] = std::min(s.upper[y], (cd - ny * double(y)) / nx);
        }
      } else {
        for (std::size_t y = 0; y < ey; ++y) {
          s.lower[y] = std::max(s.lower[y], (cd - ny * double(y)) / nx);
        }
      }
    }
    for (std::size_t y = 0; y < ey; ++y) {
      // Facets above and below bound every row of the section; the others are outside it.
      if (!s.open[y] || !(s.lower[y] <= s.upper[y]) || std::isinf(s.lower[y]) ||
          std::isinf(s.upper[y])) {
        continue;
      }
      const double first = std::max(0.0, std::ceil(s.lower[y]));
      const double last = std::min(double(g.ex - 1), std::floor(s.upper[y]));
      if (last >= first) total += i64(last - first) + 1;
    }
  }
  return total;
}

// The hull count of a grain whose rows are in s (see grainCounts).
i64 hullCount(const Grain& g, Scratch& s) {
  i64 zmin = g.ez, zmax = -1, ymin = g.ey, ymax = -1, xmin = g.ex, xmax = -1;
  for (i64 z = 0; z < g.ez; ++z) {
    for (i64 y = 0; y < g.ey; ++y) {
      const std::size_t r = std::size_t(z * g.ey + y);
      if (s.lo[r] < 0) continue;
      zmin = std::min(zmin, z), zmax = std::max(zmax, z);
      ymin = std::min(ymin, y), ymax = std::max(ymax, y);
      xmin = std::min(xmin, s.lo[r]), xmax = std::max(xmax, s.hi[r]);
    }
  }
  const bool tz = zmax > zmin, ty = ymax > ymin, tx = xmax > xmin;
  const int dims = int(tz) + int(ty) + int(tx);
  if (dims == 0) return 1;
  if (dims == 1) return tz ? zmax - zmin + 1 : ty ? ymax - ymin + 1 : xmax - xmin + 1;
  if (dims == 2) {
    // u: the first axis kept, v the second; the grain is one voxel thick along the third.
    std::vector<i64> vmin(std::size_t(tz ? g.ez : g.ey), -1), vmax(vmin.size(), -1);
    for (i64 z = 0; z < g.ez; ++z) {
      for (i64 y = 0; y < g.ey; ++y) {
        const std::size_t r = std::size_t(z * g.ey + y);
        if (s.lo[r] < 0) continue;
        const std::size_t u = std::size_t(tz ? z : y);
        const i64 a = tx ? s.lo[r] : y, b = tx ? s.hi[r] : y;
        vmin[u] = vmin[u] < 0 ? a : std::min(vmin[u], a);
        vmax[u] = std::max(vmax[u], b);
      }
    }
    return hull2(vmin, vmax, s);
  }
  candidates(g, s);
  if (!buildHull(s)) return -1;
  return countInHull(g, zmin, zmax, s);
}

}  // namespace

template <class T>
void grainCounts(const char* fn, const chunks::BlockOf<T>& block, const u32* labels,
                 const i64* boxes, std::size_t n, i64* crossingsOut, i64* hullOut, int threads,
                 qs::Interrupt& stop) {
  const i64 extent[3] = {i64(block.nz), i64(block.ny), i64(block.nx)};
  constexpr u64 kMaxVoxels = u64(1) << 48;
  for (std::size_t k = 0; k < n; ++k) {
    const i64* b = boxes + 6 * k;
    bool inside = true;
    for (int a = 0; a < 3; ++a) {
      inside = inside && b[2 * a] >= 0 && b[2 * a] <= b[2 * a + 1] && b[2 * a + 1] < extent[a];
    }
    if (!inside) {
      qs::failValue(qs::cat(fn,
                            ": boxes must lie in the block, z0 <= z1, y0 <= y1, x0 <= x1; "
                            "got box ",
                            k, " = (", b[0], ", ", b[1], ", ", b[2], ", ", b[3], ", ", b[4], ", ",
                            b[5], ") in a block of shape (", block.nz, ", ", block.ny, ", ",
                            block.nx, ")"));
    }
    // Inside a block that is in memory, the product cannot wrap.
    const u64 voxels = u64(b[1] - b[0] + 1) * u64(b[3] - b[2] + 1) * u64(b[5] - b[4] + 1);
    if (voxels >= kMaxVoxels) {
      qs::failValue(
          qs::cat(fn, ": boxes must hold fewer than 2**48 voxels; box ", k, " holds ", voxels));
    }
  }
  if (n == 0) return;
  const int team = threads > 0 ? int(std::min<std::size_t>(std::size_t(threads), n))
                               : int(std::min<std::size_t>(std::size_t(omp_get_max_threads()), n));
  std::atomic<bool> stopped{false};
  std::exception_ptr error;
  // Thread 0 of the team is the calling thread: it alone asks whether to stop.
#pragma omp parallel num_threads(team)
  {
    Scratch s;
    const bool caller = omp_get_thread_num() == 0;
    u64 work = 0;
#pragma omp for schedule(dynamic)
    for (std::size_t k = 0; k < n; ++k) {
      if (stopped.load(std::memory_order_relaxed)) continue;
      const i64* b = boxes + 6 * k;
      const Grain g{b[1] - b[0] + 1, b[3] - b[2] + 1, b[5] - b[4] + 1,
                    (std::size_t(b[5] - b[4]) + 3 + 63) / 64};
      try {
        if (readRows(block, labels[k], b, g, s)) {
          crossings(g, s, crossingsOut + kDirections * k);
          hullOut[k] = hullCount(g, s);
        } else {
          std::fill_n(crossingsOut + kDirections * k, kDirections, i64(0));
          hullOut[k] = 0;
        }
      } catch (...) {
#pragma omp critical(grainshape_error)
        if (!error) error = std::current_exception();
        stopped.store(true, std::memory_order_relaxed);
      }
      work += u64(g.ez * g.ey * g.ex) + 64;
      if (caller && work >= qs::Interrupt::kWorkPerClockRead) {
        if (stop.requested(work)) stopped.store(true, std::memory_order_relaxed);
        work = 0;
      }
    }
  }
  if (error) std::rethrow_exception(error);
}

#define GK_INSTANTIATE(T)                                                                      \
  template void grainCounts<T>(const char*, const chunks::BlockOf<T>&, const u32*, const i64*, \
                               std::size_t, i64*, i64*, int, qs::Interrupt&);
GK_INSTANTIATE(std::uint8_t)
GK_INSTANTIATE(std::uint16_t)
GK_INSTANTIATE(std::uint32_t)
GK_INSTANTIATE(std::uint64_t)
#undef GK_INSTANTIATE

}  // namespace grainshape
