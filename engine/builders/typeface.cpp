/*
 * Builds Typeface objects from two sources and turns glyph outlines into point contours. Font
 * bytes go through FreeType: openFace makes a face under a process-wide mutex, fromFontBytes reads
 * metrics and name records scaled into record units, and loadGlyph decomposes glyphs on demand
 * into PathCommand lists that glyph() caches. Outline records are parsed up front into that same
 * cache, so for them glyph() finds only what was parsed. toOutlineRecord writes either kind back
 * to record form, and flattenPath samples any path into contours. Face creation and destruction
 * share freeTypeMutex; per-face queries share the typeface's own mutex_.
 */
#include "engine/builders/typeface.hpp"

#include <cmath>
#include <sstream>

#include "core/asset_table.hpp"
#include "core/json.hpp"
#include "engine/builders/freetype_shared.hpp"

#include <freetype/ftoutln.h>
#include <freetype/ftsnames.h>
#include <freetype/ttnameid.h>

namespace q::builders {

namespace detail {

// Created on first call. If FT_Init_FreeType fails, the exception leaves the static uninitialised,
// so the next call tries again.
FT_Library freeType() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) throw TypefaceError("FreeType could not be started");
    return l;
  }();
  return lib;
}

std::mutex& freeTypeMutex() {
  static std::mutex m;
  return m;
}

// FreeType reads the face straight out of `bytes` without copying it, so the string must stay
// alive and unchanged until closeFace; fromFontBytes passes its own bytes_ member for that reason.
// Face 0 of the file is opened. A bitmap-only face is closed before the throw so its handle is not
// kept.
FT_Face openFace(const std::string& bytes) {
  if (bytes.empty()) throw TypefaceError("The font file is empty");
  FT_Library lib = freeType();
  // Creating and destroying faces touch the shared library object, so these calls are serialised
  // across all typefaces.
  std::lock_guard lock(freeTypeMutex());
  FT_Face face = nullptr;
  FT_Error err = FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes.data()),
                                    static_cast<FT_Long>(bytes.size()), 0, &face);
  if (err != 0) {
    const char* why = FT_Error_String(err);
    throw TypefaceError(std::string("The font file could not be read: ") + (why ? why : "not a TrueType or OpenType font") +
                        " (FreeType error " + std::to_string(err) + ")");
  }
  if (!FT_IS_SCALABLE(face)) {
    FT_Done_Face(face);
    throw TypefaceError("The font has no outlines (bitmap fonts cannot be extruded)");
  }
  return face;
}

// Accepts null so a Typeface whose openFace threw can still be destroyed.
void closeFace(FT_Face face) {
  if (!face) return;
  std::lock_guard lock(freeTypeMutex());
  FT_Done_Face(face);
}

}  // namespace detail

namespace {

// Encodes one code point. For example, U+00E9 gives 0xC3 (0xC0|3) then 0xA9 (0x80|0x29).
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Carries the output list and scale through FreeType's void* user pointer; at() turns a font-unit
// point into record units.
struct DecomposeState {
  std::vector<PathCommand>* out;
  float scale;
  Vec2 at(const FT_Vector* v) const { return {v->x * scale, v->y * scale}; }
};

// Each callback appends one command and returns 0 so decomposition carries on.
int moveTo(const FT_Vector* to, void* user) {
  auto* s = static_cast<DecomposeState*>(user);
  s->out->push_back({PathCommand::Move, {s->at(to)}});
  return 0;
}
int lineTo(const FT_Vector* to, void* user) {
  auto* s = static_cast<DecomposeState*>(user);
  s->out->push_back({PathCommand::Line, {s->at(to)}});
  return 0;
}
int conicTo(const FT_Vector* c, const FT_Vector* to, void* user) {
  auto* s = static_cast<DecomposeState*>(user);
  s->out->push_back({PathCommand::Quad, {s->at(c), s->at(to)}});
  return 0;
}
int cubicTo(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* s = static_cast<DecomposeState*>(user);
  s->out->push_back({PathCommand::Cubic, {s->at(c1), s->at(c2), s->at(to)}});
  return 0;
}

// Name table strings: Windows records are UTF-16BE, Macintosh Roman ones
// are taken as Latin-1.
std::string sfntString(const FT_SfntName& n) {
  std::string out;
  if (n.platform_id == TT_PLATFORM_MICROSOFT || n.platform_id == TT_PLATFORM_APPLE_UNICODE) {
    // Reads big-endian 16-bit units; a trailing odd byte is ignored. Each surrogate unit becomes
    // U+FFFD on its own, so a character outside the basic plane yields two replacement marks.
    for (FT_UInt i = 0; i + 1 < n.string_len; i += 2) {
      char32_t c = (static_cast<char32_t>(n.string[i]) << 8) | n.string[i + 1];
      if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;  // surrogates: rare in names
      appendUtf8(out, c);
    }
  } else {
    for (FT_UInt i = 0; i < n.string_len; ++i) appendUtf8(out, n.string[i]);
  }
  return out;
}

// Position i is the key for name id i, so only ids 0 to 22 reach nameTable_ in fromFontBytes.
const char* kNameKeys[] = {"copyright",     "fontFamily",       "fontSubfamily",  "uniqueID",       "fullName",
                           "version",       "postScriptName",   "trademark",      "manufacturer",   "designer",
                           "description",   "manufacturerURL",  "designerURL",    "license",        "licenseURL",
                           "reserved",      "preferredFamily",  "preferredSubfamily", "compatibleFullName",
                           "sampleText",    "postScriptFindFontName", "wwsFamily", "wwsSubfamily"};

// Rejects non-numbers and NaN or infinity, naming the field in the message.
float recordNumber(const Json& v, const char* what) {
  if (!v.is_number()) throw TypefaceError(std::string("The glyph outline record has no number for ") + what);
  double d = v.get<double>();
  if (!std::isfinite(d)) throw TypefaceError(std::string("The glyph outline record has a bad number for ") + what);
  return static_cast<float>(d);
}

// Parses one glyph's whitespace-separated text: a letter followed by one, two or three x y pairs.
// `ch` is used only in error messages. A missing or non-finite number or an unknown letter throws,
// which fails the whole record rather than one glyph.
std::vector<PathCommand> parseOutline(const std::string& o, const std::string& ch) {
  std::vector<PathCommand> path;
  std::istringstream in(o);
  std::string cmd;
  auto point = [&](Vec2& p) {
    double x, y;
    if (!(in >> x >> y) || !std::isfinite(x) || !std::isfinite(y))
      throw TypefaceError("The outline of glyph \"" + ch + "\" is cut short or has a bad number");
    p = {static_cast<float>(x), static_cast<float>(y)};
  };
  while (in >> cmd) {
    PathCommand c{};
    if (cmd == "m" || cmd == "l") {
      c.kind = cmd == "m" ? PathCommand::Move : PathCommand::Line;
      point(c.p[0]);
    } else if (cmd == "q") {
      // Stored as end point, then control point.
      c.kind = PathCommand::Quad;
      point(c.p[1]);
      point(c.p[0]);
    } else if (cmd == "b") {
      // Record order is end point, first control, second control; PathCommand keeps the controls
      // first, so p[2] is filled before p[0] and p[1].
      c.kind = PathCommand::Cubic;
      point(c.p[2]);
      point(c.p[0]);
      point(c.p[1]);
    } else {
      throw TypefaceError("The outline of glyph \"" + ch + "\" has an unknown command \"" + cmd + "\"");
    }
    path.push_back(c);
  }
  return path;
}

// Rounds half away from zero: 12.5 gives "13" and -12.5 gives "-13".
std::string numberText(float v) { return std::to_string(static_cast<long long>(std::lround(v))); }

}  // namespace

// The lead byte sets how many continuation bytes follow and supplies the first payload bits. For
// example, E2 82 AC gives 0x2, then 0x82, then 0x20AC. A bad lead byte, a sequence cut off by the
// end, a missing continuation byte or a value above U+10FFFF emits one U+FFFD and advances a
// single byte, so the following bytes are examined again.
std::u32string decodeUtf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = s[i];
    int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    bool ok = extra >= 0 && i + extra < s.size();
    for (int k = 1; ok && k <= extra; ++k) {
      unsigned char cb = s[i + k];
      ok = (cb & 0xC0) == 0x80;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok || c > 0x10FFFF) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    out += c;
    i += extra + 1;
  }
  return out;
}

// `last` holds the pen position across commands, so each curve starts at the previous end point. A
// Line or curve with no open contour starts from `last`, which is the origin before any Move.
// Curves are sampled only at t = 1/n .. 1 because t = 0 is the current point; n = 4 adds points at
// 0.25, 0.5, 0.75 and 1.
std::vector<Contour> flattenPath(const std::vector<PathCommand>& path, int curveSegments) {
  const int n = std::clamp(curveSegments, 1, kMaxCurveSegments);
  std::vector<Contour> contours;
  Contour cur;
  Vec2 last{0, 0};
  // Drops non-finite points and any point equal to the one just before it.
  auto push = [&](Vec2 p) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
    if (!cur.empty() && cur.back() == p) return;
    cur.push_back(p);
  };
  // Strips trailing copies of the first point, such as an explicit closing point, and keeps the
  // contour only if at least 3 points remain.
  auto finish = [&] {
    while (cur.size() > 1 && cur.front() == cur.back()) cur.pop_back();
    if (cur.size() >= 3) contours.push_back(std::move(cur));
    cur.clear();
  };
  for (const PathCommand& c : path) {
    switch (c.kind) {
      case PathCommand::Move:
        finish();
        push(c.p[0]);
        last = c.p[0];
        break;
      case PathCommand::Line:
        if (cur.empty()) push(last);
        push(c.p[0]);
        last = c.p[0];
        break;
      case PathCommand::Quad:
        if (cur.empty()) push(last);
        for (int i = 1; i <= n; ++i) {
          float t = static_cast<float>(i) / n, u = 1 - t;
          push(last * (u * u) + c.p[0] * (2 * u * t) + c.p[1] * (t * t));
        }
        last = c.p[1];
        break;
      case PathCommand::Cubic:
        if (cur.empty()) push(last);
        for (int i = 1; i <= n; ++i) {
          float t = static_cast<float>(i) / n, u = 1 - t;
          push(last * (u * u * u) + c.p[0] * (3 * u * u * t) + c.p[1] * (3 * u * t * t) + c.p[2] * (t * t * t));
        }
        last = c.p[2];
        break;
    }
  }
  finish();
  return contours;
}

// Member destruction runs after this body, so bytes_ is still intact while the face that reads it
// is closed.
Typeface::~Typeface() { detail::closeFace(static_cast<FT_Face>(face_)); }

// bytes_ is filled before openFace so the face points into the member, not into the moved-from
// argument. With 2048 units per em the scale is 100000 / 147456 ≈ 0.678, so a full em becomes
// about 1389 record units; a face reporting 0 units per em is treated as 2048. If anything after
// openFace throws, tf's destructor closes the face.
std::shared_ptr<const Typeface> Typeface::fromFontBytes(std::string bytes) {
  std::shared_ptr<Typeface> tf(new Typeface());
  tf->bytes_ = std::move(bytes);
  FT_Face face = detail::openFace(tf->bytes_);
  tf->face_ = face;
  float upem = face->units_per_EM > 0 ? face->units_per_EM : 2048;
  tf->scale_ = 100000.0f / (upem * 72.0f);
  const float s = tf->scale_;
  tf->ascender_ = face->ascender * s;
  tf->descender_ = face->descender * s;
  tf->underlinePosition_ = face->underline_position * s;
  tf->underlineThickness_ = face->underline_thickness * s;
  tf->bbox_[0] = face->bbox.xMin * s;
  tf->bbox_[1] = face->bbox.yMin * s;
  tf->bbox_[2] = face->bbox.xMax * s;
  tf->bbox_[3] = face->bbox.yMax * s;

  // English names first; the first record of each id otherwise.
  std::map<FT_UShort, std::pair<int, std::string>> names;
  FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName n;
    if (FT_Get_Sfnt_Name(face, i, &n) != 0) continue;
    // A Microsoft record with language 0x409 ranks 2, a Macintosh record with language 0 ranks 1,
    // and anything else ranks 0. Only a strictly higher rank replaces the stored one, so among
    // equal ranks the first record wins.
    int rank = (n.platform_id == TT_PLATFORM_MICROSOFT && n.language_id == 0x409) ? 2
               : n.platform_id == TT_PLATFORM_MACINTOSH && n.language_id == 0 ? 1 : 0;
    auto it = names.find(n.name_id);
    if (it == names.end() || it->second.first < rank) names[n.name_id] = {rank, sfntString(n)};
  }
  for (auto& [id, v] : names)
    if (id < std::size(kNameKeys)) tf->nameTable_.emplace_back(kNameKeys[id], v.second);
  // The full-name record is preferred for familyName_; FreeType's family_name is used when that
  // record is missing or empty.
  if (auto it = names.find(TT_NAME_ID_FULL_NAME); it != names.end()) tf->familyName_ = it->second.second;
  if (tf->familyName_.empty() && face->family_name) tf->familyName_ = face->family_name;
  return tf;
}

// Every glyph goes straight into cache_ and face_ stays null, so glyph() never reaches FreeType. A
// resolution of 2000 gives scale 0.5; without a resolution the scale stays 1 and the numbers are
// taken as record units already. Missing metric fields become 0, while present non-numeric ones
// throw.
std::shared_ptr<const Typeface> Typeface::fromOutlineRecord(const Json& r) {
  if (!r.is_object()) throw TypefaceError("The glyph outline record is not an object");
  auto glyphs = r.find("glyphs");
  if (glyphs == r.end() || !glyphs->is_object()) throw TypefaceError("The glyph outline record has no glyphs");
  std::shared_ptr<Typeface> tf(new Typeface());
  if (auto res = r.find("resolution"); res != r.end() && res->is_number()) {
    double v = res->get<double>();
    if (!(v > 0) || !std::isfinite(v)) throw TypefaceError("The glyph outline record has a bad resolution");
    tf->scale_ = static_cast<float>(1000.0 / v);  // normalise to 1000 per text unit
  }
  const float s = tf->scale_;
  tf->familyName_ = jsonString(r, "familyName");
  auto num = [&](const char* key) -> float {
    auto it = r.find(key);
    return it == r.end() ? 0.0f : recordNumber(*it, key) * s;
  };
  tf->ascender_ = num("ascender");
  tf->descender_ = num("descender");
  tf->underlinePosition_ = num("underlinePosition");
  tf->underlineThickness_ = num("underlineThickness");
  if (auto bb = r.find("boundingBox"); bb != r.end() && bb->is_object()) {
    const char* keys[] = {"xMin", "yMin", "xMax", "yMax"};
    for (int i = 0; i < 4; ++i)
      if (auto it = bb->find(keys[i]); it != bb->end()) tf->bbox_[i] = recordNumber(*it, keys[i]) * s;
  }
  for (auto it = glyphs->begin(); it != glyphs->end(); ++it) {
    std::u32string key = decodeUtf8(it.key());
    // Keys that are not exactly one code point, and entries that are not objects, are skipped
    // silently.
    if (key.size() != 1 || !it.value().is_object()) continue;
    const Json& g = it.value();
    Glyph glyph;
    // "ha" throws when present but not a number, whereas x_min and x_max are simply ignored in
    // that case.
    if (auto ha = g.find("ha"); ha != g.end()) glyph.advance = recordNumber(*ha, "ha") * s;
    if (auto v = g.find("x_min"); v != g.end() && v->is_number()) glyph.xMin = recordNumber(*v, "x_min") * s;
    if (auto v = g.find("x_max"); v != g.end() && v->is_number()) glyph.xMax = recordNumber(*v, "x_max") * s;
    if (auto o = g.find("o"); o != g.end() && o->is_string()) {
      glyph.path = parseOutline(o->get<std::string>(), it.key());
      // Scaling happens after parsing so parseOutline does not depend on resolution; a scale of 1
      // skips the pass.
      if (s != 1)
        for (auto& c : glyph.path)
          for (auto& p : c.p) p = p * s;
    }
    tf->cache_[key[0]] = std::move(glyph);
  }
  return tf;
}

// The lambda catches every exception, so call_once treats the attempt as done. A failure is kept
// in `error`, and every later call throws that message without trying again.
std::shared_ptr<const Typeface> Typeface::builtin() {
  static std::once_flag once;
  static std::shared_ptr<const Typeface> face;
  static std::string error;
  std::call_once(once, [] {
    try {
      auto asset = AssetTable::embedded().find("/fonts/Inter-Regular.otf");
      if (!asset) throw TypefaceError("The built-in font /fonts/Inter-Regular.otf is missing from the asset table");
      face = fromFontBytes(std::move(asset->data));
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  if (!face) throw TypefaceError(error);
  return face;
}

// Example: a box from -250 to 950 with thickness 50 gives 1250.
float Typeface::lineHeight() const { return bbox_[3] - bbox_[1] + underlineThickness_; }

// FT_LOAD_NO_SCALE keeps the outline and advance in font units, so scale_ is applied here exactly
// once. Character index 0 is the font's missing glyph and is reported as nullopt. The box is
// FreeType's control box, which can reach past the curve itself; a glyph with no points, such as a
// space, gets 0 for both edges.
std::optional<Glyph> Typeface::loadGlyph(char32_t c) const {
  auto face = static_cast<FT_Face>(face_);
  if (!face) return std::nullopt;
  FT_UInt index = FT_Get_Char_Index(face, c);
  if (index == 0) return std::nullopt;
  if (FT_Load_Glyph(face, index, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return std::nullopt;
  if (face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return std::nullopt;
  Glyph g;
  g.advance = face->glyph->advance.x * scale_;
  // Shift and delta of 0 pass FreeType's coordinates through unchanged, leaving scaling to
  // DecomposeState.
  FT_Outline_Funcs funcs{moveTo, lineTo, conicTo, cubicTo, 0, 0};
  DecomposeState st{&g.path, scale_};
  FT_Outline_Decompose(&face->glyph->outline, &funcs, &st);
  FT_BBox box;
  FT_Outline_Get_CBox(&face->glyph->outline, &box);
  g.xMin = face->glyph->outline.n_points > 0 ? box.xMin * scale_ : 0;
  g.xMax = face->glyph->outline.n_points > 0 ? box.xMax * scale_ : 0;
  return g;
}

// Misses are cached as nullopt too, so an unmapped character is looked up in FreeType only once. A
// record typeface stores nothing new here, since loadGlyph can only return nullopt for it.
std::optional<Glyph> Typeface::glyph(char32_t c) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(c);
  if (it != cache_.end()) return it->second;
  auto g = loadGlyph(c);
  if (face_) cache_[c] = g;
  return g;
}

// Unscaled kerning comes back in font units, so it is multiplied by scale_. The lock guards the
// face, which glyph() may be using on another thread.
float Typeface::kerning(char32_t left, char32_t right) const {
  auto face = static_cast<FT_Face>(face_);
  if (!face || !FT_HAS_KERNING(face)) return 0;
  std::lock_guard lock(mutex_);
  FT_Vector k;
  if (FT_Get_Kerning(face, FT_Get_Char_Index(face, left), FT_Get_Char_Index(face, right), FT_KERNING_UNSCALED, &k) != 0)
    return 0;
  return k.x * scale_;
}

// For a font typeface, each character in the charmap is loaded through glyph(), which also fills
// the cache; a record typeface writes what cache_ holds. Numbers are rounded and resolution is
// written as 1000, so reading the result back with fromOutlineRecord gives scale 1 and the same
// coordinates to within rounding.
Json Typeface::toOutlineRecord() const {
  Json glyphs = Json::object();
  auto writeGlyph = [&](char32_t c, const Glyph& g) {
    std::string o;
    auto pt = [&](Vec2 p) { o += numberText(p.x) + " " + numberText(p.y) + " "; };
    for (const PathCommand& cmd : g.path) {
      switch (cmd.kind) {
        case PathCommand::Move: o += "m "; pt(cmd.p[0]); break;
        case PathCommand::Line: o += "l "; pt(cmd.p[0]); break;
        case PathCommand::Quad: o += "q "; pt(cmd.p[1]); pt(cmd.p[0]); break;
        case PathCommand::Cubic: o += "b "; pt(cmd.p[2]); pt(cmd.p[0]); pt(cmd.p[1]); break;
      }
    }
    std::string key;
    appendUtf8(key, c);
    glyphs[key] = {{"ha", std::lround(g.advance)}, {"x_min", std::lround(g.xMin)}, {"x_max", std::lround(g.xMax)}, {"o", o}};
  };
  if (auto face = static_cast<FT_Face>(face_)) {
    // The character list is gathered under mutex_, and the lock is released before glyph() runs,
    // because glyph() takes the same non-recursive mutex.
    std::vector<char32_t> chars;
    {
      std::lock_guard lock(mutex_);
      FT_UInt index = 0;
      for (FT_ULong c = FT_Get_First_Char(face, &index); index != 0; c = FT_Get_Next_Char(face, c, &index))
        chars.push_back(static_cast<char32_t>(c));
    }
    for (char32_t c : chars)
      if (auto g = glyph(c)) writeGlyph(c, *g);
  } else {
    std::lock_guard lock(mutex_);
    for (auto& [c, g] : cache_)
      if (g) writeGlyph(c, *g);
  }
  Json info = Json::object();
  for (auto& [k, v] : nameTable_) info[k] = v;
  return {{"glyphs", glyphs},
          {"familyName", familyName_},
          {"ascender", std::lround(ascender_)},
          {"descender", std::lround(descender_)},
          {"underlinePosition", std::lround(underlinePosition_)},
          {"underlineThickness", std::lround(underlineThickness_)},
          {"boundingBox",
           {{"yMin", std::lround(bbox_[1])}, {"xMin", std::lround(bbox_[0])}, {"yMax", std::lround(bbox_[3])},
            {"xMax", std::lround(bbox_[2])}}},
          {"resolution", 1000},
          {"original_font_information", info}};
}

}  // namespace q::builders
