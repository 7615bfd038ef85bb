/*
 * Writes nlohmann JSON values as compact text with its own string escaping, UTF-8 checking and
 * number formatting. It also parses without throwing and reads object fields leniently. appendJson
 * walks a value recursively and passes every string and object key to appendJsonString. That
 * function skips plain text eight bytes at a time, then classifies each remaining byte through
 * kByteClass, checks multi-byte sequences with utf8Length and escapes the rest with appendEscape.
 * Integers and floats are formatted with std::to_chars.
 */
#include "core/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace q {

namespace {

// Bytes a JSON string cannot hold as they are: control characters, the
// quote and the backslash; bytes from 0x80 start UTF-8 sequences to check.
constexpr unsigned char kPlain = 0, kEscape = 1, kMultiByte = 2;
// Built at compile time. Every byte not set here stays kPlain and is copied unchanged.
constexpr auto kByteClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultiByte;
  return t;
}();

// Length of the valid UTF-8 sequence at s[i] (well-formed per RFC 3629: no
// overlongs, no surrogates, nothing above U+10FFFF); 0 when invalid.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  // Reads past the end as 0. A truncated sequence therefore fails the continuation check and
  // returns 0, never reading out of bounds.
  auto at = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = at(i);
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    unsigned b = at(k);
    return b >= lo && b <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  // The narrowed second-byte ranges reject overlong forms after E0 and F0, surrogates after ED and
  // code points above U+10FFFF after F4. For example, C3 A9 gives 2.
  if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  // Lone continuation bytes, C0, C1 and F5 to FF have no valid sequence.
  return 0;
}

void appendEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    }
  }
}

template <class Number>
void appendNumber(std::string& out, Number n) {
  // 32 bytes hold any 64-bit integer, which needs at most 20 digits plus a sign.
  char buf[32];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

void appendFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[40];
  // Two bytes are held back so that ".0" always fits after the shortest round-trip digits.
  auto end = std::to_chars(buf, buf + sizeof buf - 2, d).ptr;
  bool marked = false;
  for (char* p = buf; p < end && !marked; ++p) marked = *p == '.' || *p == 'e';
  // A whole-valued double such as 3.0 prints as "3", so ".0" is added and it reads back as a
  // float. Text such as "1e+20" already has a marker.
  if (!marked) {
    *end++ = '.';
    *end++ = '0';
  }
  out.append(buf, end);
}

}  // namespace

// Whether any of the eight bytes needs a look: below 0x20, a quote, a
// backslash or from 0x80 (the classic has-zero-byte bit trick per test).
inline bool wordNeedsLook(std::uint64_t w) {
  // Subtracting one from every byte sets a byte's high bit only where that byte was zero. XOR with
  // a repeated quote or backslash turns a match into a zero byte.
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto zeroIn = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t control = (w - ones * 0x20) & ~w & highs;  // bytes below 0x20 (and from 0x80)
  return ((control | zeroIn(w ^ (ones * '"')) | zeroIn(w ^ (ones * '\\')) | (w & highs)) != 0);
}

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  // Most text needs no escaping: skip it eight bytes at a time.
  while (i + 8 <= text.size()) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // On a hit, the byte loop below takes over from the start of this word. The skipped words are
    // not yet copied: run is still 0, so they go out with the first flush.
    if (wordNeedsLook(w)) break;
    i += 8;
  }
  // Plain bytes and valid multi-byte sequences only advance i. Output is written only when an
  // escape is needed or the text ends, as one append per run.
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  for (; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned char kind = kByteClass[c];
    if (kind == kPlain) {
      ++i;
      continue;
    }
    if (kind == kMultiByte) {
      std::size_t n = utf8Length(text, i);
      // When this throws, out already holds the opening quote and any run flushed before the bad
      // byte.
      if (n == 0)
        throw std::invalid_argument("Text that is not valid UTF-8 (byte " + std::to_string(c) + " at offset " +
                                    std::to_string(i) + ") cannot be written as JSON");
      i += n;
      continue;
    }
    // Flushes the pending plain run, writes the escape and starts a new run after the escaped
    // byte.
    out.append(text.data() + run, i - run);
    appendEscape(out, c);
    run = ++i;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void appendJson(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    // A discarded value, left by a failed parse callback, is written as null.
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += *value.get_ptr<const Json::boolean_t*>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      appendNumber(out, *value.get_ptr<const Json::number_integer_t*>());
      return;
    case Json::value_t::number_unsigned:
      appendNumber(out, *value.get_ptr<const Json::number_unsigned_t*>());
      return;
    case Json::value_t::number_float:
      appendFloat(out, *value.get_ptr<const Json::number_float_t*>());
      return;
    case Json::value_t::string:
      appendJsonString(out, *value.get_ptr<const Json::string_t*>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : *value.get_ptr<const Json::array_t*>()) {
        if (!first) out += ',';
        first = false;
        appendJson(out, v);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // Keys come out in the order of the object container, the same order dump() uses.
      for (const auto& [k, v] : *value.get_ptr<const Json::object_t*>()) {
        if (!first) out += ',';
        first = false;
        appendJsonString(out, k);
        out += ':';
        appendJson(out, v);
      }
      out += '}';
      return;
    }
    // Binary values are not handled here and use the library's own dump().
    case Json::value_t::binary:
      out += value.dump();
      return;
  }
}

std::optional<Json> parseJson(std::string_view text, std::string* error) {
  try {
    // Parse failures arrive as Json::exception and become nullopt here.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    if (error) *error = e.what();
    return std::nullopt;
  }
}

std::string jsonString(const Json& obj, std::string_view key, std::string_view fallback) {
  if (!obj.is_object()) return std::string(fallback);
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::string(fallback);
  return it->get<std::string>();
}

bool jsonFlag(const Json& obj, std::string_view key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  // Only the exact string "true" is true. Any other string, including "True", gives false rather
  // than the fallback, while numbers give the fallback.
  if (it->is_string()) return it->get<std::string>() == "true";
  return fallback;
}

bool jsonBool(const Json& obj, std::string_view key, bool fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  if (it->is_boolean()) return it->get<bool>();
  // Strings are not read here and give the fallback.
  if (it->is_number()) return it->get<double>() != 0;
  return fallback;
}

std::uint64_t jsonCount(const Json& obj, std::string_view key, std::uint64_t fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return fallback;
  double v = it->get<double>();
  // A negative value gives 0 and the fraction is truncated, for example 2.9 gives 2 and -3 gives
  // 0.
  return v > 0 ? static_cast<std::uint64_t>(v) : 0;
}

}  // namespace q
