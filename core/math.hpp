// The one vector, quaternion and matrix library of the engine (the loaders'
// animation and skinning, the renderer, picking).
// Matrices are column-major (m[col * N + row]) so they upload to GL as is.
// Angles are radians unless a name says otherwise. Header only, no deps
// beyond the standard library, so it can be included everywhere without cost.
#pragma once
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace q::math {

// degToRad(180) gives kPi and radToDeg(kPi) gives 180.
constexpr float kPi = 3.14159265358979323846f;
inline float degToRad(float d) { return d * kPi / 180.0f; }
inline float radToDeg(float r) { return r * 180.0f / kPi; }

struct Vec2 {
  float x = 0, y = 0;
  constexpr Vec2() = default;
  constexpr Vec2(float x_, float y_) : x(x_), y(y_) {}
  Vec2 operator+(Vec2 o) const { return {x + o.x, y + o.y}; }
  Vec2 operator-(Vec2 o) const { return {x - o.x, y - o.y}; }
  Vec2 operator*(float s) const { return {x * s, y * s}; }
  bool operator==(const Vec2&) const = default;
};

struct Vec3 {
  float x = 0, y = 0, z = 0;
  constexpr Vec3() = default;
  constexpr Vec3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
  Vec3 operator+(Vec3 o) const { return {x + o.x, y + o.y, z + o.z}; }
  Vec3 operator-(Vec3 o) const { return {x - o.x, y - o.y, z - o.z}; }
  Vec3 operator-() const { return {-x, -y, -z}; }
  Vec3 operator*(float s) const { return {x * s, y * s, z * s}; }
  Vec3 operator*(Vec3 o) const { return {x * o.x, y * o.y, z * o.z}; }
  Vec3 operator/(float s) const { return {x / s, y / s, z / s}; }
  Vec3& operator+=(Vec3 o) { x += o.x; y += o.y; z += o.z; return *this; }
  Vec3& operator-=(Vec3 o) { x -= o.x; y -= o.y; z -= o.z; return *this; }
  Vec3& operator*=(float s) { x *= s; y *= s; z *= s; return *this; }
  // Any index other than 0 or 1 yields z, so no index reads outside the three fields.
  float operator[](int i) const { return i == 0 ? x : (i == 1 ? y : z); }
  float& operator[](int i) { return i == 0 ? x : (i == 1 ? y : z); }
  bool operator==(const Vec3&) const = default;
};

inline float dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(Vec3 a, Vec3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline float length(Vec3 v) { return std::sqrt(dot(v, v)); }
inline float lengthSq(Vec3 v) { return dot(v, v); }
// A zero vector comes back as zero instead of dividing by zero. Callers needing a unit vector must
// handle that case.
inline Vec3 normalize(Vec3 v) {
  float l = length(v);
  return l > 0 ? v / l : Vec3{0, 0, 0};
}
// t is not clamped; values outside 0..1 extrapolate along the line.
inline Vec3 lerp(Vec3 a, Vec3 b, float t) { return a + (b - a) * t; }
inline Vec3 vmin(Vec3 a, Vec3 b) { return {std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)}; }
inline Vec3 vmax(Vec3 a, Vec3 b) { return {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)}; }
inline float distance(Vec3 a, Vec3 b) { return length(a - b); }

struct Vec4 {
  float x = 0, y = 0, z = 0, w = 0;
  constexpr Vec4() = default;
  constexpr Vec4(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
  constexpr Vec4(Vec3 v, float w_) : x(v.x), y(v.y), z(v.z), w(w_) {}
  Vec3 xyz() const { return {x, y, z}; }
  bool operator==(const Vec4&) const = default;
};

// Unit quaternion for rotations; (x, y, z) is the vector part.
struct Quat {
  float x = 0, y = 0, z = 0, w = 1;
  constexpr Quat() = default;
  constexpr Quat(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}

  static Quat fromAxisAngle(Vec3 axis, float angle) {
    Vec3 a = normalize(axis);
    // Quaternions hold half the angle: a half-turn about z gives about (0, 0, 1, 0).
    float s = std::sin(angle * 0.5f);
    return {a.x * s, a.y * s, a.z * s, std::cos(angle * 0.5f)};
  }
  // Euler angles applied in X, then Y, then Z order of the intrinsic frame
  // (the matrix is Rx * Ry * Rz).
  static Quat fromEulerXYZ(float ex, float ey, float ez) {
    // Half-angle cosines and sines of each axis, combined as the product of the three single-axis
    // quaternions.
    float c1 = std::cos(ex / 2), c2 = std::cos(ey / 2), c3 = std::cos(ez / 2);
    float s1 = std::sin(ex / 2), s2 = std::sin(ey / 2), s3 = std::sin(ez / 2);
    return {s1 * c2 * c3 + c1 * s2 * s3, c1 * s2 * c3 - s1 * c2 * s3,
            c1 * c2 * s3 + s1 * s2 * c3, c1 * c2 * c3 - s1 * s2 * s3};
  }
  // Shortest rotation taking unit vector a onto unit vector b.
  static Quat fromUnitVectors(Vec3 a, Vec3 b) {
    // r is one plus the cosine between a and b. It nears zero only for opposite vectors, where
    // cross(a, b) vanishes and some other axis must be found.
    float r = dot(a, b) + 1;
    Vec3 c;
    if (r < 1e-6f) {
      r = 0;
      // Any vector perpendicular to a serves as the axis of the half-turn. For a = (0, 0, 1) it
      // picks (0, -1, 0).
      c = std::fabs(a.x) > std::fabs(a.z) ? Vec3{-a.y, a.x, 0} : Vec3{0, -a.z, a.y};
    } else {
      c = cross(a, b);
    }
    // Normalizing (cross, 1 + dot) gives the half-angle quaternion directly, without trigonometry.
    return Quat{c.x, c.y, c.z, r}.normalized();
  }
  // Hamilton product: rotating by a * b applies b first, then a.
  Quat operator*(const Quat& b) const {
    return {w * b.x + x * b.w + y * b.z - z * b.y, w * b.y - x * b.z + y * b.w + z * b.x,
            w * b.z + x * b.y - y * b.x + z * b.w, w * b.w - x * b.x - y * b.y - z * b.z};
  }
  // For a unit quaternion this is the inverse rotation.
  Quat conjugate() const { return {-x, -y, -z, w}; }
  float length() const { return std::sqrt(x * x + y * y + z * z + w * w); }
  Quat normalized() const {
    float l = length();
    return l > 0 ? Quat{x / l, y / l, z / l, w / l} : Quat{};
  }
  Vec3 rotate(Vec3 v) const {
    Vec3 u{x, y, z};
    Vec3 t = cross(u, v) * 2.0f;
    // Computes v + w·t + u × t with t = 2(u × v). This equals the rotation only for a unit
    // quaternion.
    return v + t * w + cross(u, t);
  }
  bool operator==(const Quat&) const = default;
};

inline float dot(const Quat& a, const Quat& b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

inline Quat slerp(Quat a, Quat b, float t) {
  float d = dot(a, b);
  // q and -q are the same rotation, so flipping b keeps the blend on the shorter arc.
  if (d < 0) { b = {-b.x, -b.y, -b.z, -b.w}; d = -d; }
  // Near this dot the angle is so small that sin(th) approaches zero, so a normalized linear blend
  // replaces the sine weights.
  if (d > 0.9995f) {
    return Quat{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t, a.w + (b.w - a.w) * t}
        .normalized();
  }
  float th = std::acos(d), s = std::sin(th);
  // Standard spherical weights: t = 0 gives wa = 1, wb = 0, returning a.
  float wa = std::sin((1 - t) * th) / s, wb = std::sin(t * th) / s;
  return {a.x * wa + b.x * wb, a.y * wa + b.y * wb, a.z * wa + b.z * wb, a.w * wa + b.w * wb};
}

struct Mat4;

struct Mat3 {
  float m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  float& at(int row, int col) { return m[col * 3 + row]; }
  float at(int row, int col) const { return m[col * 3 + row]; }
  static Mat3 identity() { return {}; }
  Mat3 operator*(const Mat3& b) const {
    Mat3 r;
    for (int c = 0; c < 3; ++c)
      for (int rr = 0; rr < 3; ++rr)
        r.m[c * 3 + rr] = at(rr, 0) * b.at(0, c) + at(rr, 1) * b.at(1, c) + at(rr, 2) * b.at(2, c);
    return r;
  }
  Vec3 operator*(Vec3 v) const {
    // Column-major matrix times a column vector; m[0], m[3] and m[6] form the first row.
    return {m[0] * v.x + m[3] * v.y + m[6] * v.z, m[1] * v.x + m[4] * v.y + m[7] * v.z,
            m[2] * v.x + m[5] * v.y + m[8] * v.z};
  }
  float determinant() const {
    // Cofactor expansion along the first row.
    return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[3] * (m[1] * m[8] - m[2] * m[7]) +
           m[6] * (m[1] * m[5] - m[2] * m[4]);
  }
  Mat3 transposed() const {
    Mat3 r;
    for (int c = 0; c < 3; ++c)
      for (int rr = 0; rr < 3; ++rr) r.m[c * 3 + rr] = m[rr * 3 + c];
    return r;
  }
  // Returns identity for a singular matrix (a zero scale draws nothing anyway).
  Mat3 inverse() const {
    float d = determinant();
    if (std::fabs(d) < 1e-20f) return {};
    Mat3 r;
    // Each entry is a 2x2 cofactor from the transposed position divided by the determinant, that
    // is the adjugate over the determinant.
    r.m[0] = (m[4] * m[8] - m[5] * m[7]) / d;
    r.m[1] = (m[2] * m[7] - m[1] * m[8]) / d;
    r.m[2] = (m[1] * m[5] - m[2] * m[4]) / d;
    r.m[3] = (m[5] * m[6] - m[3] * m[8]) / d;
    r.m[4] = (m[0] * m[8] - m[2] * m[6]) / d;
    r.m[5] = (m[2] * m[3] - m[0] * m[5]) / d;
    r.m[6] = (m[3] * m[7] - m[4] * m[6]) / d;
    r.m[7] = (m[1] * m[6] - m[0] * m[7]) / d;
    r.m[8] = (m[0] * m[4] - m[1] * m[3]) / d;
    return r;
  }
  // UV transform: scale by repeat, rotate about center, then offset.
  static Mat3 uvTransform(Vec2 offset, Vec2 repeat, float rotation, Vec2 center) {
    float c = std::cos(rotation), s = std::sin(rotation);
    Mat3 r;
    r.m[0] = repeat.x * c;
    r.m[1] = -repeat.y * s;
    r.m[2] = 0;
    r.m[3] = repeat.x * s;
    r.m[4] = repeat.y * c;
    r.m[5] = 0;
    // The center is kept fixed by the scale and rotation. With rotation 0, repeat (2, 2), center
    // (0.5, 0.5) and no offset, m[6] is -0.5, so u = 0.5 maps to 0.5 and u = 0 maps to -0.5.
    r.m[6] = -repeat.x * (c * center.x + s * center.y) + center.x + offset.x;
    r.m[7] = -repeat.y * (-s * center.x + c * center.y) + center.y + offset.y;
    r.m[8] = 1;
    return r;
  }
};

struct Mat4 {
  float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float& at(int row, int col) { return m[col * 4 + row]; }
  float at(int row, int col) const { return m[col * 4 + row]; }
  static Mat4 identity() { return {}; }

  Mat4 operator*(const Mat4& b) const {
    Mat4 r;
    for (int c = 0; c < 4; ++c) {
      for (int rr = 0; rr < 4; ++rr) {
        // Row rr of this is m[rr], m[4 + rr], m[8 + rr], m[12 + rr]. Applying (this * b) to a
        // point therefore applies b first.
        r.m[c * 4 + rr] = m[rr] * b.m[c * 4] + m[4 + rr] * b.m[c * 4 + 1] + m[8 + rr] * b.m[c * 4 + 2] +
                          m[12 + rr] * b.m[c * 4 + 3];
      }
    }
    return r;
  }
  Vec4 operator*(Vec4 v) const {
    return {m[0] * v.x + m[4] * v.y + m[8] * v.z + m[12] * v.w,
            m[1] * v.x + m[5] * v.y + m[9] * v.z + m[13] * v.w,
            m[2] * v.x + m[6] * v.y + m[10] * v.z + m[14] * v.w,
            m[3] * v.x + m[7] * v.y + m[11] * v.z + m[15] * v.w};
  }
  // Point with perspective divide.
  Vec3 transformPoint(Vec3 p) const {
    Vec4 r = (*this) * Vec4(p, 1);
    // A zero w is treated as 1, so a point at infinity comes back undivided instead of producing
    // infinities.
    float w = r.w != 0 ? r.w : 1;
    return {r.x / w, r.y / w, r.z / w};
  }
  Vec3 transformDirection(Vec3 d) const {
    // Uses only the upper 3x3: translation and the perspective row are ignored, and the result is
    // not normalized.
    return {m[0] * d.x + m[4] * d.y + m[8] * d.z, m[1] * d.x + m[5] * d.y + m[9] * d.z,
            m[2] * d.x + m[6] * d.y + m[10] * d.z};
  }
  // Translation lives in the fourth column.
  Vec3 translation() const { return {m[12], m[13], m[14]}; }
  float maxScaleOnAxis() const {
    float sx = m[0] * m[0] + m[1] * m[1] + m[2] * m[2];
    float sy = m[4] * m[4] + m[5] * m[5] + m[6] * m[6];
    float sz = m[8] * m[8] + m[9] * m[9] + m[10] * m[10];
    // Square root of the largest squared column length, for example 3 for scaling(2, 3, 1).
    return std::sqrt(std::max(sx, std::max(sy, sz)));
  }
  Mat3 upper3() const {
    Mat3 r;
    for (int c = 0; c < 3; ++c)
      for (int rr = 0; rr < 3; ++rr) r.m[c * 3 + rr] = m[c * 4 + rr];
    return r;
  }
  // Inverse-transpose of the upper 3x3: turns object normals into the space
  // of this matrix even under non-uniform scale.
  Mat3 normalMatrix() const { return upper3().inverse().transposed(); }

  Mat4 transposed() const {
    Mat4 r;
    for (int c = 0; c < 4; ++c)
      for (int rr = 0; rr < 4; ++rr) r.m[c * 4 + rr] = m[rr * 4 + c];
    return r;
  }
  float determinant() const {
    const float* a = m;
    // b00 to b05 are the 2x2 minors of the first two columns and b06 to b11 those of the last two.
    // Pairing complementary minors gives the 4x4 determinant.
    float b00 = a[0] * a[5] - a[1] * a[4], b01 = a[0] * a[6] - a[2] * a[4];
    float b02 = a[0] * a[7] - a[3] * a[4], b03 = a[1] * a[6] - a[2] * a[5];
    float b04 = a[1] * a[7] - a[3] * a[5], b05 = a[2] * a[7] - a[3] * a[6];
    float b06 = a[8] * a[13] - a[9] * a[12], b07 = a[8] * a[14] - a[10] * a[12];
    float b08 = a[8] * a[15] - a[11] * a[12], b09 = a[9] * a[14] - a[10] * a[13];
    float b10 = a[9] * a[15] - a[11] * a[13], b11 = a[10] * a[15] - a[11] * a[14];
    return b00 * b11 - b01 * b10 + b02 * b09 + b03 * b08 - b04 * b07 + b05 * b06;
  }
  // General inverse; a singular matrix gives nullopt.
  std::optional<Mat4> inverse() const {
    const float* a = m;
    float b00 = a[0] * a[5] - a[1] * a[4], b01 = a[0] * a[6] - a[2] * a[4];
    float b02 = a[0] * a[7] - a[3] * a[4], b03 = a[1] * a[6] - a[2] * a[5];
    float b04 = a[1] * a[7] - a[3] * a[5], b05 = a[2] * a[7] - a[3] * a[6];
    float b06 = a[8] * a[13] - a[9] * a[12], b07 = a[8] * a[14] - a[10] * a[12];
    float b08 = a[8] * a[15] - a[11] * a[12], b09 = a[9] * a[14] - a[10] * a[13];
    float b10 = a[9] * a[15] - a[11] * a[13], b11 = a[10] * a[15] - a[11] * a[14];
    float det = b00 * b11 - b01 * b10 + b02 * b09 + b03 * b08 - b04 * b07 + b05 * b06;
    // A tiny or non-finite determinant counts as singular. Callers that must get a matrix use
    // inverseOrIdentity.
    if (std::fabs(det) < 1e-30f || !std::isfinite(det)) return std::nullopt;
    // The reciprocal is taken once and each cofactor is multiplied by it.
    float id = 1.0f / det;
    Mat4 r;
    r.m[0] = (a[5] * b11 - a[6] * b10 + a[7] * b09) * id;
    r.m[1] = (a[2] * b10 - a[1] * b11 - a[3] * b09) * id;
    r.m[2] = (a[13] * b05 - a[14] * b04 + a[15] * b03) * id;
    r.m[3] = (a[10] * b04 - a[9] * b05 - a[11] * b03) * id;
    r.m[4] = (a[6] * b08 - a[4] * b11 - a[7] * b07) * id;
    r.m[5] = (a[0] * b11 - a[2] * b08 + a[3] * b07) * id;
    r.m[6] = (a[14] * b02 - a[12] * b05 - a[15] * b01) * id;
    r.m[7] = (a[8] * b05 - a[10] * b02 + a[11] * b01) * id;
    r.m[8] = (a[4] * b10 - a[5] * b08 + a[7] * b06) * id;
    r.m[9] = (a[1] * b08 - a[0] * b10 - a[3] * b06) * id;
    r.m[10] = (a[12] * b04 - a[13] * b02 + a[15] * b00) * id;
    r.m[11] = (a[9] * b02 - a[8] * b04 - a[11] * b00) * id;
    r.m[12] = (a[5] * b07 - a[4] * b09 - a[6] * b06) * id;
    r.m[13] = (a[0] * b09 - a[1] * b07 + a[2] * b06) * id;
    r.m[14] = (a[13] * b01 - a[12] * b03 - a[14] * b00) * id;
    r.m[15] = (a[8] * b03 - a[9] * b01 + a[10] * b00) * id;
    return r;
  }
  Mat4 inverseOrIdentity() const { return inverse().value_or(Mat4{}); }

  static Mat4 translation(Vec3 t) {
    Mat4 r;
    r.m[12] = t.x; r.m[13] = t.y; r.m[14] = t.z;
    return r;
  }
  static Mat4 scaling(Vec3 s) {
    Mat4 r;
    r.m[0] = s.x; r.m[5] = s.y; r.m[10] = s.z;
    return r;
  }
  // A rotation is a compose with zero translation and unit scale.
  static Mat4 rotation(const Quat& q) { return compose({}, q, {1, 1, 1}); }
  // T * R * S.
  static Mat4 compose(Vec3 t, const Quat& q, Vec3 s) {
    float x2 = q.x + q.x, y2 = q.y + q.y, z2 = q.z + q.z;
    float xx = q.x * x2, xy = q.x * y2, xz = q.x * z2;
    float yy = q.y * y2, yz = q.y * z2, zz = q.z * z2;
    float wx = q.w * x2, wy = q.w * y2, wz = q.w * z2;
    Mat4 r;
    // Each rotation column is multiplied by its scale, so scale acts before rotation. For the
    // identity rotation, s = (2, 1, 1) and t = (5, 0, 0), the point (1, 0, 0) goes to (7, 0, 0).
    r.m[0] = (1 - (yy + zz)) * s.x; r.m[1] = (xy + wz) * s.x; r.m[2] = (xz - wy) * s.x; r.m[3] = 0;
    r.m[4] = (xy - wz) * s.y; r.m[5] = (1 - (xx + zz)) * s.y; r.m[6] = (yz + wx) * s.y; r.m[7] = 0;
    r.m[8] = (xz + wy) * s.z; r.m[9] = (yz - wx) * s.z; r.m[10] = (1 - (xx + yy)) * s.z; r.m[11] = 0;
    r.m[12] = t.x; r.m[13] = t.y; r.m[14] = t.z; r.m[15] = 1;
    return r;
  }
  // Splits an affine T * R * S matrix. A negative determinant is put into
  // the x scale so that compose(decompose(m)) gives m back.
  void decompose(Vec3& t, Quat& q, Vec3& s) const {
    // Each column is a rotated unit axis times its scale, so the column lengths give the scales.
    float sx = length(Vec3{m[0], m[1], m[2]});
    float sy = length(Vec3{m[4], m[5], m[6]});
    float sz = length(Vec3{m[8], m[9], m[10]});
    // A mirror cannot be a rotation, so its sign goes into x. The rotation columns then get a
    // positive determinant.
    if (upper3().determinant() < 0) sx = -sx;
    t = {m[12], m[13], m[14]};
    s = {sx, sy, sz};
    Mat3 r = upper3();
    // A zero scale uses 0 instead of dividing by zero; that column stays zero before the rotation
    // is read.
    float ix = sx != 0 ? 1 / sx : 0, iy = sy != 0 ? 1 / sy : 0, iz = sz != 0 ? 1 / sz : 0;
    for (int i = 0; i < 3; ++i) { r.m[i] *= ix; r.m[3 + i] *= iy; r.m[6 + i] *= iz; }
    q = quatFromRotation(r);
  }
  static Quat quatFromRotation(const Mat3& r) {
    float m11 = r.at(0, 0), m12 = r.at(0, 1), m13 = r.at(0, 2);
    float m21 = r.at(1, 0), m22 = r.at(1, 1), m23 = r.at(1, 2);
    float m31 = r.at(2, 0), m32 = r.at(2, 1), m33 = r.at(2, 2);
    float tr = m11 + m22 + m33;
    Quat q;
    // With a positive trace, w is the largest part and it is divided by. Otherwise the largest
    // diagonal entry picks which part to compute first, keeping the square root well above zero.
    if (tr > 0) {
      float s = 0.5f / std::sqrt(tr + 1.0f);
      q = {(m32 - m23) * s, (m13 - m31) * s, (m21 - m12) * s, 0.25f / s};
    } else if (m11 > m22 && m11 > m33) {
      float s = 2.0f * std::sqrt(1.0f + m11 - m22 - m33);
      q = {0.25f * s, (m12 + m21) / s, (m13 + m31) / s, (m32 - m23) / s};
    } else if (m22 > m33) {
      float s = 2.0f * std::sqrt(1.0f + m22 - m11 - m33);
      q = {(m12 + m21) / s, 0.25f * s, (m23 + m32) / s, (m13 - m31) / s};
    } else {
      float s = 2.0f * std::sqrt(1.0f + m33 - m11 - m22);
      q = {(m13 + m31) / s, (m23 + m32) / s, 0.25f * s, (m21 - m12) / s};
    }
    // Normalizing absorbs rounding and any leftover scale.
    return q.normalized();
  }

  // GL clip space (z in -1..1), right-handed view looking down -z.
  static Mat4 perspective(float fovYRadians, float aspect, float near, float far) {
    // f is the cotangent of half the field of view; 90 degrees gives f = 1.
    float f = 1.0f / std::tan(fovYRadians / 2);
    Mat4 r;
    r.m[0] = f / aspect; r.m[5] = f;
    // With near 1 and far 3, m[10] is -2 and m[14] is -3. View z = -1 maps to clip z -1, and z =
    // -3 maps to 3 / 3 = 1.
    r.m[10] = (far + near) / (near - far); r.m[11] = -1;
    r.m[14] = 2 * far * near / (near - far); r.m[15] = 0;
    return r;
  }
  static Mat4 orthographic(float left, float right, float bottom, float top, float near, float far) {
    Mat4 r;
    // The z scale is negated because the view looks down -z. With near 1 and far 3, view z = -1
    // maps to -1 and z = -3 maps to 1.
    r.m[0] = 2 / (right - left); r.m[5] = 2 / (top - bottom); r.m[10] = -2 / (far - near);
    r.m[12] = -(right + left) / (right - left);
    r.m[13] = -(top + bottom) / (top - bottom);
    r.m[14] = -(far + near) / (far - near);
    return r;
  }
  // Rotation whose -z axis points from eye to target (camera convention).
  static Mat3 lookRotation(Vec3 eye, Vec3 target, Vec3 up) {
    // z points from target to eye, so -z looks at the target. A coincident eye and target falls
    // back to +z.
    Vec3 z = normalize(eye - target);
    if (lengthSq(z) == 0) z = {0, 0, 1};
    Vec3 x = cross(up, z);
    // When up is parallel to the view axis their cross product vanishes. Up is then nudged in z,
    // or in x when up is exactly ±z, to get a usable x axis.
    if (lengthSq(x) < 1e-12f) {
      Vec3 alt = std::fabs(up.z) == 1 ? Vec3{up.x + 1e-4f, up.y, up.z} : Vec3{up.x, up.y, up.z + 1e-4f};
      x = cross(alt, z);
    }
    x = normalize(x);
    // Already unit length, since z and x are unit and perpendicular.
    Vec3 y = cross(z, x);
    Mat3 r;
    // The columns are the x, y and z axes of the camera frame.
    r.m[0] = x.x; r.m[1] = x.y; r.m[2] = x.z;
    r.m[3] = y.x; r.m[4] = y.y; r.m[5] = y.z;
    r.m[6] = z.x; r.m[7] = z.y; r.m[8] = z.z;
    return r;
  }
  bool operator==(const Mat4&) const = default;
};

struct Sphere {
  Vec3 center;
  float radius = -1;  // negative: empty
  bool empty() const { return radius < 0; }
  Sphere transformed(const Mat4& m) const {
    if (empty()) return *this;
    // Scaling by the largest axis scale keeps the sphere enclosing the shape under non-uniform
    // scale.
    return {m.transformPoint(center), radius * m.maxScaleOnAxis()};
  }
};

struct Box3 {
  // Starts inverted, with min at +infinity and max at -infinity, so the first expand sets both
  // corners to that point.
  Vec3 min{std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
           std::numeric_limits<float>::infinity()};
  Vec3 max{-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
           -std::numeric_limits<float>::infinity()};
  // A box holding one point is not empty, since its min equals its max.
  bool empty() const { return max.x < min.x || max.y < min.y || max.z < min.z; }
  void expand(Vec3 p) { min = vmin(min, p); max = vmax(max, p); }
  void expand(const Box3& b) {
    // Skipping empty boxes keeps their infinite bounds out of the result.
    if (b.empty()) return;
    min = vmin(min, b.min);
    max = vmax(max, b.max);
  }
  Vec3 center() const { return (min + max) * 0.5f; }
  Vec3 size() const { return empty() ? Vec3{} : max - min; }
  bool contains(Vec3 p) const {
    // Bounds are inclusive, so points on a face count as inside.
    return p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y && p.z >= min.z && p.z <= max.z;
  }
  // Box of the 8 transformed corners.
  Box3 transformed(const Mat4& m) const {
    Box3 r;
    if (empty()) return r;
    // All eight corners are transformed because a rotation can make any corner an extreme. The
    // result may be looser than the tight box.
    for (int i = 0; i < 8; ++i) {
      // Bits 0, 1 and 2 of i pick max or min per axis: i = 5 gives (max.x, min.y, max.z).
      Vec3 c{(i & 1) ? max.x : min.x, (i & 2) ? max.y : min.y, (i & 4) ? max.z : min.z};
      r.expand(m.transformPoint(c));
    }
    return r;
  }
  Sphere boundingSphere() const {
    if (empty()) return {};
    // The radius is half the diagonal. A cube from 0 to 2 gives center (1, 1, 1) and radius about
    // 1.73.
    return {center(), length(size()) * 0.5f};
  }
};

struct Plane {
  Vec3 normal{0, 1, 0};
  float constant = 0;  // dot(normal, p) + constant = 0
  // A signed distance when normal is unit length, positive on the side the normal points to.
  float distanceTo(Vec3 p) const { return dot(normal, p) + constant; }
};

struct Ray {
  Vec3 origin;
  Vec3 direction{0, 0, -1};  // unit length
  Vec3 at(float t) const { return origin + direction * t; }

  std::optional<float> intersectSphere(const Sphere& s) const {
    Vec3 v = s.center - origin;
    float tca = dot(v, direction);
    // tca is the distance along the ray to the point nearest the center, and d2 is the squared
    // distance from the center to the ray's line.
    float d2 = dot(v, v) - tca * tca;
    float r2 = s.radius * s.radius;
    if (d2 > r2) return std::nullopt;
    float thc = std::sqrt(r2 - d2);
    float t0 = tca - thc, t1 = tca + thc;
    if (t1 < 0) return std::nullopt;
    // Returns the near hit, or the far one when the origin is inside. From the origin along -z, a
    // sphere at (0, 0, -5) with radius 1 gives t0 = 4, t1 = 6 and returns 4.
    return t0 < 0 ? t1 : t0;
  }
  // Slab test; returns the entry distance (0 when inside).
  std::optional<float> intersectBox(const Box3& b) const {
    // tmin starts at 0, so hits behind the origin are ignored and an origin inside the box returns
    // 0.
    float tmin = 0, tmax = std::numeric_limits<float>::infinity();
    for (int i = 0; i < 3; ++i) {
      float o = origin[i], d = direction[i];
      // A ray parallel to a slab can only hit if its origin lies between that slab's planes.
      if (std::fabs(d) < 1e-12f) {
        if (o < b.min[i] || o > b.max[i]) return std::nullopt;
        continue;
      }
      float inv = 1.0f / d;
      float t0 = (b.min[i] - o) * inv, t1 = (b.max[i] - o) * inv;
      // A negative direction component enters through the max plane, so the two are swapped.
      if (t0 > t1) std::swap(t0, t1);
      tmin = std::max(tmin, t0);
      tmax = std::min(tmax, t1);
      if (tmin > tmax) return std::nullopt;
    }
    return tmin;
  }
  // Moeller-Trumbore. Returns distance and barycentric (u, v) of b and c.
  struct TriangleHit { float t, u, v; bool backFace; };
  std::optional<TriangleHit> intersectTriangle(Vec3 a, Vec3 b, Vec3 c, bool cullBackFaces) const {
    Vec3 e1 = b - a, e2 = c - a;
    Vec3 p = cross(direction, e2);
    float det = dot(e1, p);
    // det < 0 means the ray runs along the normal (b - a) × (c - a), that is, it meets the back of
    // the face.
    bool back = det < 0;
    // A near-zero det means the ray is parallel to the triangle's plane.
    if (std::fabs(det) < 1e-12f) return std::nullopt;
    if (cullBackFaces && back) return std::nullopt;
    float inv = 1.0f / det;
    Vec3 s = origin - a;
    float u = dot(s, p) * inv;
    // u is the weight of b and v the weight of c. Both must be non-negative and sum to at most 1.
    if (u < 0 || u > 1) return std::nullopt;
    Vec3 qv = cross(s, e1);
    float v = dot(direction, qv) * inv;
    if (v < 0 || u + v > 1) return std::nullopt;
    float t = dot(e2, qv) * inv;
    // A hit behind the origin is not a hit.
    if (t < 0) return std::nullopt;
    return TriangleHit{t, u, v, back};
  }
  Ray transformed(const Mat4& m) const {
    Vec3 o = m.transformPoint(origin);
    Vec3 e = m.transformPoint(origin + direction);
    // The direction is renormalized, so distances along the new ray are in the new space's units.
    return {o, normalize(e - o)};
  }
};

// Six planes from a projection * view matrix, normals pointing inwards.
struct Frustum {
  Plane planes[6];
  static Frustum fromMatrix(const Mat4& pv) {
    const float* e = pv.m;
    Frustum f;
    auto set = [&](int i, float a, float b, float c, float d) {
      float l = std::sqrt(a * a + b * b + c * c);
      // Guards against a degenerate row; normalizing otherwise makes distanceTo a true distance.
      if (l == 0) l = 1;
      f.planes[i] = {{a / l, b / l, c / l}, d / l};
    };
    set(0, e[3] - e[0], e[7] - e[4], e[11] - e[8], e[15] - e[12]);
    set(1, e[3] + e[0], e[7] + e[4], e[11] + e[8], e[15] + e[12]);
    set(2, e[3] + e[1], e[7] + e[5], e[11] + e[9], e[15] + e[13]);
    set(3, e[3] - e[1], e[7] - e[5], e[11] - e[9], e[15] - e[13]);
    set(4, e[3] - e[2], e[7] - e[6], e[11] - e[10], e[15] - e[14]);
    set(5, e[3] + e[2], e[7] + e[6], e[11] + e[10], e[15] + e[14]);
    return f;
  }
  bool intersectsSphere(const Sphere& s) const {
    for (const Plane& p : planes)
      if (p.distanceTo(s.center) < -s.radius) return false;
    return true;
  }
  bool intersectsBox(const Box3& b) const {
    for (const Plane& p : planes) {
      // The corner farthest along the plane normal; if even it lies behind a plane, the whole box
      // is outside.
      Vec3 v{p.normal.x > 0 ? b.max.x : b.min.x, p.normal.y > 0 ? b.max.y : b.min.y,
             p.normal.z > 0 ? b.max.z : b.min.z};
      if (p.distanceTo(v) < 0) return false;
    }
    return true;
  }
};

// sRGB transfer for colour inputs (colour pickers store sRGB).
inline float srgbToLinear(float c) {
  // Piecewise sRGB decoding for inputs in 0..1: linear near black, a 2.4 power curve above.
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}
inline float linearToSrgb(float c) {
  // The inverse curve of srgbToLinear.
  return c <= 0.0031308f ? c * 12.92f : 1.055f * std::pow(c, 1 / 2.4f) - 0.055f;
}
// 0xRRGGBB in sRGB to a linear colour.
inline Vec3 colorFromHex(uint32_t hex) {
  // Each byte is scaled to 0..1 and decoded. For example, 0xFF8000 gives about (1, 0.216, 0).
  return {srgbToLinear(((hex >> 16) & 255) / 255.0f), srgbToLinear(((hex >> 8) & 255) / 255.0f),
          srgbToLinear((hex & 255) / 255.0f)};
}

// Plain float arrays (file data, the loaders' model data) in and out, in the
// same layouts: (x, y, z), (x, y, z, w), column-major 4x4.
inline Vec3 toVec3(const std::array<float, 3>& a) { return {a[0], a[1], a[2]}; }
inline Quat toQuat(const std::array<float, 4>& a) { return {a[0], a[1], a[2], a[3]}; }
inline Mat4 toMat4(const std::array<float, 16>& a) {
  Mat4 r;
  // The sixteen floats are copied in order, so the array must already be column-major.
  std::copy(a.begin(), a.end(), r.m);
  return r;
}
inline std::array<float, 3> toArray(Vec3 v) { return {v.x, v.y, v.z}; }
inline std::array<float, 4> toArray(const Quat& q) { return {q.x, q.y, q.z, q.w}; }
inline std::array<float, 16> toArray(const Mat4& m) {
  std::array<float, 16> r;
  std::copy(m.m, m.m + 16, r.begin());
  return r;
}

}  // namespace q::math
