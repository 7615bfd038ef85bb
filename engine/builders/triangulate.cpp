/*
 * Provides the polygon work behind text caps: signed area, grouping of raw contours into outlines
 * with holes by nesting depth, and triangulation of an outline with holes. groupContours
 * normalises winding (outers counter-clockwise, holes clockwise), and triangulate assumes it.
 * Triangulation first splices each hole into the outline through a bridge edge, then ear-clips the
 * single polygon left. When no ear exists, it drops or force-cuts a vertex so that any input, even
 * self-crossing, finishes. Output indices number the outer points first and then each hole's
 * points in order.
 */
#include "engine/builders/triangulate.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace q::builders {

namespace {

// Points are copied into doubles so cross products of float coordinates are computed without float
// rounding.
struct P2 {
  double x, y;
  bool operator==(const P2&) const = default;
};

// Positive when o→a→b turns left (counter-clockwise), zero when collinear.
double cross(P2 o, P2 a, P2 b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Even-odd ray cast toward +x; a crossing counts only where the edge straddles p.y, so horizontal
// edges are ignored. Points on the boundary may land on either side.
bool pointInContour(Vec2 p, const Contour& c) {
  bool inside = false;
  for (size_t i = 0, j = c.size() - 1; i < c.size(); j = i++) {
    if ((c[i].y > p.y) != (c[j].y > p.y)) {
      double x = c[j].x + (double(p.y) - c[j].y) * (double(c[i].x) - c[j].x) / (double(c[i].y) - c[j].y);
      if (p.x < x) inside = !inside;
    }
  }
  return inside;
}

// A point of `inner` that is not on `outer`'s boundary decides containment;
// contours of a font touch at most at a few points.
bool contourInside(const Contour& inner, const Contour& outer) {
  // Samples up to three points spread size/3 apart (for example indices 0, 3 and 6 of a 9-point
  // contour) and needs a strict majority, so one point on the boundary cannot decide alone.
  int votes = 0, total = 0;
  for (size_t i = 0; i < inner.size() && total < 3; i += std::max<size_t>(1, inner.size() / 3)) {
    votes += pointInContour(inner[i], outer) ? 1 : 0;
    ++total;
  }
  return votes * 2 > total;
}

// Segments ab and cd cross at a point inside both (touching ends do not count).
bool properlyIntersect(P2 a, P2 b, P2 c, P2 d) {
  // Shared endpoints are not crossings, so adjacent edges and bridge edges that meet at a vertex
  // pass.
  if (a == c || a == d || b == c || b == d) return false;
  double d1 = cross(a, b, c), d2 = cross(a, b, d), d3 = cross(c, d, a), d4 = cross(c, d, b);
  if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return true;
  auto onSegment = [](P2 p, P2 q, P2 r) {  // r on pq, given collinear
    return std::min(p.x, q.x) <= r.x && r.x <= std::max(p.x, q.x) && std::min(p.y, q.y) <= r.y &&
           r.y <= std::max(p.y, q.y);
  };
  // Collinear cases: an endpoint lying on the other segment counts as touching, so bridges that
  // graze a vertex are rejected.
  if (d1 == 0 && onSegment(a, b, c)) return true;
  if (d2 == 0 && onSegment(a, b, d)) return true;
  if (d3 == 0 && onSegment(c, d, a)) return true;
  if (d4 == 0 && onSegment(c, d, b)) return true;
  return false;
}

// Whether direction a→b leaves vertex a into the polygon's inside (which is
// to the left of prev→a→next).
bool locallyInside(P2 prev, P2 a, P2 next, P2 b) {
  // At a convex corner, b must lie inside the wedge between next and prev. At a reflex corner,
  // lying on either side of the excluded wedge is enough.
  if (cross(prev, a, next) >= 0) return cross(a, next, b) >= 0 && cross(a, b, prev) >= 0;
  return cross(a, next, b) >= 0 || cross(a, b, prev) >= 0;
}

bool inTriangle(P2 a, P2 b, P2 c, P2 p) {
  // Includes the edges, and assumes a→b→c is counter-clockwise.
  return cross(a, b, p) >= 0 && cross(b, c, p) >= 0 && cross(c, a, p) >= 0;
}

}  // namespace

// Shoelace sum without halving, so the result is twice the area: positive for counter-clockwise,
// and 200 for a 10 × 10 square.
double signedArea(const Contour& c) {
  double a = 0;
  for (size_t i = 0, j = c.size() - 1; i < c.size(); j = i++)
    a += double(c[j].x) * c[i].y - double(c[i].x) * c[j].y;
  return a;
}

std::vector<Shape> groupContours(std::vector<Contour> contours) {
  // Contours with fewer than three points or zero area are removed before grouping.
  contours.erase(std::remove_if(contours.begin(), contours.end(),
                                [](const Contour& c) { return c.size() < 3 || signedArea(c) == 0; }),
                 contours.end());
  const size_t n = contours.size();
  std::vector<double> area(n);
  for (size_t i = 0; i < n; ++i) area[i] = std::fabs(signedArea(contours[i]));
  // parent = the smallest contour containing this one.
  std::vector<int> parent(n, -1), depth(n, 0);
  // depth counts the larger contours that contain contour i, and parent is the smallest of them.
  // An "8" gives its outline depth 0 and each counter depth 1.
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      if (i == j || area[j] <= area[i] || !contourInside(contours[i], contours[j])) continue;
      ++depth[i];
      if (parent[i] < 0 || area[j] < area[parent[i]]) parent[i] = static_cast<int>(j);
    }
  }
  std::vector<Shape> shapes;
  std::vector<int> shapeOf(n, -1);
  for (size_t i = 0; i < n; ++i) {
    // Even depth means solid: each such contour starts its own shape, turned counter-clockwise.
    if (depth[i] % 2 != 0) continue;
    if (signedArea(contours[i]) < 0) std::reverse(contours[i].begin(), contours[i].end());
    shapeOf[i] = static_cast<int>(shapes.size());
    shapes.push_back({contours[i], {}});
  }
  for (size_t i = 0; i < n; ++i) {
    // Odd depth means a hole, turned clockwise and attached to its parent's shape. A hole whose
    // parent is not a shape's outline is dropped.
    if (depth[i] % 2 == 0 || parent[i] < 0 || shapeOf[parent[i]] < 0) continue;
    if (signedArea(contours[i]) > 0) std::reverse(contours[i].begin(), contours[i].end());
    shapes[shapeOf[parent[i]]].holes.push_back(std::move(contours[i]));
  }
  return shapes;
}

// Returns counter-clockwise triangles as index triples into outer + holes concatenated; fewer than
// three outer points give none.
std::vector<uint32_t> triangulate(const Contour& outer, const std::vector<Contour>& holes) {
  std::vector<P2> pts;
  for (Vec2 v : outer) pts.push_back({v.x, v.y});
  std::vector<uint32_t> poly(outer.size());
  for (uint32_t i = 0; i < poly.size(); ++i) poly[i] = i;
  std::vector<std::vector<uint32_t>> holeIdx;
  for (const Contour& h : holes) {
    std::vector<uint32_t> idx;
    for (Vec2 v : h) {
      idx.push_back(static_cast<uint32_t>(pts.size()));
      pts.push_back({v.x, v.y});
    }
    // Holes under three points are left out, but their points still take index slots so later
    // numbering stays aligned.
    if (idx.size() >= 3) holeIdx.push_back(std::move(idx));
  }
  std::vector<uint32_t> out;
  if (poly.size() < 3) return out;

  // Bridge holes, the right-most first, each to the nearest outline vertex
  // that sees it without crossing any edge.
  auto maxX = [&](const std::vector<uint32_t>& h) {
    return std::max_element(h.begin(), h.end(), [&](uint32_t a, uint32_t b) { return pts[a].x < pts[b].x; });
  };
  // Holes are bridged from the largest rightmost x down.
  std::sort(holeIdx.begin(), holeIdx.end(), [&](auto& a, auto& b) { return pts[*maxX(a)].x > pts[*maxX(b)].x; });
  for (size_t h = 0; h < holeIdx.size(); ++h) {
    const auto& hole = holeIdx[h];
    const size_t mPos = maxX(hole) - hole.begin();
    const P2 m = pts[hole[mPos]];
    const P2 mPrev = pts[hole[(mPos + hole.size() - 1) % hole.size()]];
    const P2 mNext = pts[hole[(mPos + 1) % hole.size()]];
    // Edges of the current polygon (which already holds earlier holes) and of this and every later
    // hole must not be properly crossed by the bridge.
    auto crossesAnything = [&](P2 a, P2 b) {
      for (size_t i = 0; i < poly.size(); ++i)
        if (properlyIntersect(a, b, pts[poly[i]], pts[poly[(i + 1) % poly.size()]])) return true;
      for (size_t k = h; k < holeIdx.size(); ++k)
        for (size_t i = 0; i < holeIdx[k].size(); ++i)
          if (properlyIntersect(a, b, pts[holeIdx[k][i]], pts[holeIdx[k][(i + 1) % holeIdx[k].size()]])) return true;
      return false;
    };
    std::vector<size_t> order(poly.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto dist = [&](size_t i) {
      P2 p = pts[poly[i]];
      return (p.x - m.x) * (p.x - m.x) + (p.y - m.y) * (p.y - m.y);
    };
    // Outline vertices are tried nearest to m first. If none passes both checks, the nearest is
    // used anyway.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return dist(a) < dist(b); });
    size_t best = order.front();
    for (size_t k : order) {
      P2 p = pts[poly[k]];
      P2 prev = pts[poly[(k + poly.size() - 1) % poly.size()]], next = pts[poly[(k + 1) % poly.size()]];
      if (!locallyInside(prev, p, next, m) || !locallyInside(mPrev, m, mNext, p)) continue;
      if (crossesAnything(p, m)) continue;
      best = k;
      break;
    }
    std::vector<uint32_t> merged;
    merged.reserve(poly.size() + hole.size() + 2);
    // The merged ring is poly[0..best], then the hole from m all the way round back to m, then
    // poly[best..]. Repeating p and m forms the two bridge edges, growing the ring by hole size +
    // 2.
    merged.insert(merged.end(), poly.begin(), poly.begin() + best + 1);
    for (size_t i = 0; i <= hole.size(); ++i) merged.push_back(hole[(mPos + i) % hole.size()]);
    merged.insert(merged.end(), poly.begin() + best, poly.end());
    poly = std::move(merged);
  }

  // Ear clipping.
  out.reserve((poly.size() - 2) * 3);
  // The search resumes near the last clip, since new ears usually appear next to it.
  size_t cursor = 0;
  while (poly.size() > 3) {
    const size_t n = poly.size();
    bool clipped = false;
    for (size_t step = 0; step < n && !clipped; ++step) {
      size_t i = (cursor + step) % n;
      uint32_t ia = poly[(i + n - 1) % n], ib = poly[i], ic = poly[(i + 1) % n];
      P2 a = pts[ia], b = pts[ib], c = pts[ic];
      // Reflex and collinear corners cannot be ears.
      if (cross(a, b, c) <= 0) continue;
      bool ear = true;
      for (size_t k = 0; k < n && ear; ++k) {
        P2 p = pts[poly[k]];
        // Points are skipped by position, not index, so the duplicated bridge vertices do not
        // block their own ears.
        if (p == a || p == b || p == c) continue;
        if (inTriangle(a, b, c, p)) ear = false;
      }
      if (!ear) continue;
      out.insert(out.end(), {ia, ib, ic});
      poly.erase(poly.begin() + i);
      // Restarting one vertex back checks the neighbour whose corner just changed.
      cursor = i == 0 ? 0 : i - 1;
      clipped = true;
    }
    if (clipped) continue;
    // No ear: drop a flat vertex (no area lost), else cut the most convex
    // corner so bad outlines still finish.
    size_t pick = 0;
    double bestCross = -std::numeric_limits<double>::infinity();
    bool flat = false;
    // A collinear vertex is taken first and removed with no triangle. Otherwise the corner with
    // the largest cross product is chosen, and it is emitted only if positive. Each pass removes
    // one vertex, so the loop ends.
    for (size_t i = 0; i < n; ++i) {
      double cr = cross(pts[poly[(i + n - 1) % n]], pts[poly[i]], pts[poly[(i + 1) % n]]);
      if (cr == 0) {
        pick = i;
        flat = true;
        break;
      }
      if (cr > bestCross) {
        bestCross = cr;
        pick = i;
      }
    }
    if (!flat && bestCross > 0)
      out.insert(out.end(), {poly[(pick + n - 1) % n], poly[pick], poly[(pick + 1) % n]});
    poly.erase(poly.begin() + pick);
    cursor = 0;
  }
  // The last three points are emitted only if counter-clockwise, so a degenerate or reversed
  // remainder adds nothing.
  if (cross(pts[poly[0]], pts[poly[1]], pts[poly[2]]) > 0) out.insert(out.end(), {poly[0], poly[1], poly[2]});
  return out;
}

}  // namespace q::builders
