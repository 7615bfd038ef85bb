// Typefaces for 3D text: glyph outlines, advances and kerning, read from
// TrueType/OpenType bytes through FreeType or from a glyph outline record
// (the typeface JSON form Font items carry). Coordinates are in record
// units: font units × 100000 / (units per em × 72), 1000 of them per unit
// of text size, so both sources give the same text.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "engine/builders/build_error.hpp"
#include "core/math.hpp"

namespace q::builders {

using q::math::Vec2;

class TypefaceError : public BuildError {
 public:
  using BuildError::BuildError;
};

// One outline command; curves carry their control points first, then the end point.
struct PathCommand {
  enum Kind : uint8_t { Move, Line, Quad, Cubic } kind;
  Vec2 p[3];  // Move/Line: p[0]; Quad: control p[0], end p[1]; Cubic: p[0], p[1], end p[2]
};

struct Glyph {
  float advance = 0;  // "ha"
  float xMin = 0, xMax = 0;
  std::vector<PathCommand> path;
};

// A closed polyline; the first point is not repeated at the end.
using Contour = std::vector<Vec2>;

// Clamp for every curve subdivision count.
constexpr int kMaxCurveSegments = 64;

// Flattens a path into closed contours, each curve cut into `curveSegments`
// straight pieces (clamped to 1..kMaxCurveSegments). Repeated points and
// contours of fewer than 3 points are dropped.
std::vector<Contour> flattenPath(const std::vector<PathCommand>& path, int curveSegments);

class Typeface {
 public:
  // Parses font bytes (TTF/OTF). Throws TypefaceError with FreeType's reason.
  static std::shared_ptr<const Typeface> fromFontBytes(std::string bytes);
  // Reads a glyph outline record. Throws TypefaceError naming what is wrong.
  static std::shared_ptr<const Typeface> fromOutlineRecord(const Json& record);
  // The built-in sans-serif (Inter Regular from the asset table), made once.
  // Throws TypefaceError when the program carries no such font.
  static std::shared_ptr<const Typeface> builtin();

  ~Typeface();
  Typeface(const Typeface&) = delete;
  Typeface& operator=(const Typeface&) = delete;

  const std::string& familyName() const { return familyName_; }
  float resolution() const { return 1000; }
  float ascender() const { return ascender_; }
  float descender() const { return descender_; }
  float underlinePosition() const { return underlinePosition_; }
  float underlineThickness() const { return underlineThickness_; }
  float lineHeight() const;  // bounding box height + underline thickness
  // xMin, yMin, xMax, yMax
  const float* boundingBox() const { return bbox_; }

  // The glyph of a character, or nullopt when the face has none.
  std::optional<Glyph> glyph(char32_t c) const;
  // Kerning between two characters in record units (0 when the font has no
  // kerning table or the pair is not in it).
  float kerning(char32_t left, char32_t right) const;
  // The font file's bytes (empty for a typeface made from a record).
  const std::string& fontBytes() const { return bytes_; }

  // The glyph outline record of this typeface (every mapped character),
  // rounded as stored records are.
  Json toOutlineRecord() const;

 private:
  Typeface() = default;
  std::optional<Glyph> loadGlyph(char32_t c) const;

  std::string bytes_;
  void* face_ = nullptr;  // FT_Face
  float scale_ = 1;       // font units to record units
  std::string familyName_;
  float ascender_ = 0, descender_ = 0, underlinePosition_ = 0, underlineThickness_ = 0;
  float bbox_[4] = {0, 0, 0, 0};
  std::vector<std::pair<std::string, std::string>> nameTable_;

  mutable std::mutex mutex_;  // FreeType faces are not thread-safe
  mutable std::map<char32_t, std::optional<Glyph>> cache_;
};

using TypefacePtr = std::shared_ptr<const Typeface>;

// UTF-8 to code points; invalid bytes become U+FFFD.
std::u32string decodeUtf8(std::string_view text);

}  // namespace q::builders
