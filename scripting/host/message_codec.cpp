#include "scripting/host/message_codec.hpp"

#include <lua.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace q::scripting {

namespace {

// Deeper data is refused: it is either a cycle or an attack on the stack.
constexpr int kMaxDepth = 200;

// ---- reading

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool atEnd() const { return pos_ >= data_.size(); }
  std::size_t pos() const { return pos_; }

  std::uint8_t byte() {
    need(1);
    return static_cast<std::uint8_t>(data_[pos_++]);
  }
  template <class T>
  T big() {
    need(sizeof(T));
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v = T((v << 8) | T(static_cast<std::uint8_t>(data_[pos_ + i])));
    pos_ += sizeof(T);
    return v;
  }
  std::string_view bytes(std::size_t n) {
    need(n);
    std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  void need(std::size_t n) const {
    if (n > data_.size() - pos_) throw std::runtime_error("invalid MessagePack data: truncated");
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

double readFloat32(Reader& r) { return double(std::bit_cast<float>(r.big<std::uint32_t>())); }
double readFloat64(Reader& r) { return std::bit_cast<double>(r.big<std::uint64_t>()); }

// Timestamp extension (-1) as seconds.
double timestampSeconds(std::string_view d) {
  auto be = [&](std::size_t off, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(d[off + i]);
    return v;
  };
  if (d.size() == 4) return double(be(0, 4));
  if (d.size() == 8) {
    std::uint64_t v = be(0, 8);
    return double(v & 0x3ffffffffULL) + double(v >> 34) * 1e-9;
  }
  if (d.size() == 12) return double(std::int64_t(be(4, 8))) + double(be(0, 4)) * 1e-9;
  throw std::runtime_error("invalid MessagePack data: bad timestamp");
}

Json readJson(Reader& r, int depth);

std::string keyText(const Json& key) {
  if (key.is_string()) return key.get<std::string>();
  if (key.is_number_float()) {
    double d = key.get<double>();
    if (std::floor(d) == d && std::abs(d) < 1e15) return std::to_string(static_cast<long long>(d));
  }
  return key.dump();
}

Json readArray(Reader& r, std::size_t n, int depth) {
  Json a = Json::array();
  for (std::size_t i = 0; i < n; ++i) a.push_back(readJson(r, depth + 1));
  return a;
}
Json readMap(Reader& r, std::size_t n, int depth) {
  Json m = Json::object();
  for (std::size_t i = 0; i < n; ++i) {
    Json k = readJson(r, depth + 1);
    Json v = readJson(r, depth + 1);
    m[keyText(k)] = std::move(v);
  }
  return m;
}
Json readExt(Reader& r, std::size_t n) {
  auto type = static_cast<std::int8_t>(r.byte());
  std::string_view d = r.bytes(n);
  if (type == -1) return timestampSeconds(d);
  return Json::binary(std::vector<std::uint8_t>(d.begin(), d.end()), type);
}
Json readBin(Reader& r, std::size_t n) {
  std::string_view d = r.bytes(n);
  return Json::binary(std::vector<std::uint8_t>(d.begin(), d.end()));
}

Json readJson(Reader& r, int depth) {
  if (depth > kMaxDepth) throw std::runtime_error("invalid MessagePack data: nested too deeply");
  std::uint8_t b = r.byte();
  if (b <= 0x7f) return std::uint64_t(b);
  if (b >= 0xe0) return std::int64_t(std::int8_t(b));
  if ((b & 0xf0) == 0x80) return readMap(r, b & 0x0f, depth);
  if ((b & 0xf0) == 0x90) return readArray(r, b & 0x0f, depth);
  if ((b & 0xe0) == 0xa0) return std::string(r.bytes(b & 0x1f));
  switch (b) {
    case 0xc0: return nullptr;
    case 0xc2: return false;
    case 0xc3: return true;
    case 0xc4: return readBin(r, r.byte());
    case 0xc5: return readBin(r, r.big<std::uint16_t>());
    case 0xc6: return readBin(r, r.big<std::uint32_t>());
    case 0xc7: return readExt(r, r.byte());
    case 0xc8: return readExt(r, r.big<std::uint16_t>());
    case 0xc9: return readExt(r, r.big<std::uint32_t>());
    case 0xca: return readFloat32(r);
    case 0xcb: return readFloat64(r);
    case 0xcc: return std::uint64_t(r.byte());
    case 0xcd: return std::uint64_t(r.big<std::uint16_t>());
    case 0xce: return std::uint64_t(r.big<std::uint32_t>());
    case 0xcf: return r.big<std::uint64_t>();
    case 0xd0: return std::int64_t(std::int8_t(r.byte()));
    case 0xd1: return std::int64_t(std::int16_t(r.big<std::uint16_t>()));
    case 0xd2: return std::int64_t(std::int32_t(r.big<std::uint32_t>()));
    case 0xd3: return std::int64_t(r.big<std::uint64_t>());
    case 0xd4: return readExt(r, 1);
    case 0xd5: return readExt(r, 2);
    case 0xd6: return readExt(r, 4);
    case 0xd7: return readExt(r, 8);
    case 0xd8: return readExt(r, 16);
    case 0xd9: return std::string(r.bytes(r.byte()));
    case 0xda: return std::string(r.bytes(r.big<std::uint16_t>()));
    case 0xdb: return std::string(r.bytes(r.big<std::uint32_t>()));
    case 0xdc: return readArray(r, r.big<std::uint16_t>(), depth);
    case 0xdd: return readArray(r, r.big<std::uint32_t>(), depth);
    case 0xde: return readMap(r, r.big<std::uint16_t>(), depth);
    case 0xdf: return readMap(r, r.big<std::uint32_t>(), depth);
    default: throw std::runtime_error("invalid MessagePack data: unknown type byte");
  }
}

// ---- writing (Lua side)

void putBig(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(char((v >> (8 * i)) & 0xff));
}

void packUnsigned(std::string& out, std::uint64_t v) {
  if (v <= 0x7f) {
    out.push_back(char(v));
  } else if (v <= 0xff) {
    out.push_back(char(0xcc));
    putBig(out, v, 1);
  } else if (v <= 0xffff) {
    out.push_back(char(0xcd));
    putBig(out, v, 2);
  } else if (v <= 0xffffffffULL) {
    out.push_back(char(0xce));
    putBig(out, v, 4);
  } else {
    out.push_back(char(0xcf));
    putBig(out, v, 8);
  }
}

void packDouble(std::string& out, double d) {
  out.push_back(char(0xcb));
  putBig(out, std::bit_cast<std::uint64_t>(d), 8);
}

void packString(std::string& out, const char* s, std::size_t n) {
  if (n < 32) {
    out.push_back(char(0xa0 | n));
  } else if (n <= 0xff) {
    out.push_back(char(0xd9));
    putBig(out, n, 1);
  } else if (n <= 0xffff) {
    out.push_back(char(0xda));
    putBig(out, n, 2);
  } else {
    out.push_back(char(0xdb));
    putBig(out, n, 4);
  }
  out.append(s, n);
}

void packHeader(std::string& out, std::size_t n, std::uint8_t fix, std::uint8_t b16, std::uint8_t b32) {
  if (n < 16) {
    out.push_back(char(fix | n));
  } else if (n <= 0xffff) {
    out.push_back(char(b16));
    putBig(out, n, 2);
  } else {
    out.push_back(char(b32));
    putBig(out, n, 4);
  }
}

void packLua(lua_State* L, int idx, std::string& out, int depth);

// Keys exactly 1..n: an array of n.
bool sequenceLength(lua_State* L, int idx, std::size_t& n) {
  std::size_t count = 0;
  bool allInts = true;
  lua_Integer maxKey = 0;
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    lua_pop(L, 1);
    ++count;
    if (allInts && lua_isinteger(L, -1)) {
      lua_Integer k = lua_tointeger(L, -1);
      if (k < 1) allInts = false;
      else if (k > maxKey) maxKey = k;
    } else {
      allInts = false;
    }
  }
  n = count;
  return allInts && std::size_t(maxKey) == count;
}

void packTable(lua_State* L, int idx, std::string& out, int depth) {
  if (depth > kMaxDepth)
    throw std::runtime_error("cannot encode a table nested more than " + std::to_string(kMaxDepth) +
                             " levels (is it cyclic?)");
  if (!lua_checkstack(L, 4)) throw std::runtime_error("cannot encode a message: out of stack");
  std::size_t n = 0;
  if (sequenceLength(L, idx, n)) {
    packHeader(out, n, 0x90, 0xdc, 0xdd);
    for (std::size_t i = 1; i <= n; ++i) {
      lua_rawgeti(L, idx, lua_Integer(i));
      packLua(L, lua_gettop(L), out, depth + 1);
      lua_pop(L, 1);
    }
    return;
  }
  packHeader(out, n, 0x80, 0xde, 0xdf);
  lua_pushnil(L);
  while (lua_next(L, idx) != 0) {
    int top = lua_gettop(L);
    packLua(L, top - 1, out, depth + 1);
    packLua(L, top, out, depth + 1);
    lua_pop(L, 1);
  }
}

void packLua(lua_State* L, int idx, std::string& out, int depth) {
  switch (lua_type(L, idx)) {
    case LUA_TNIL:
    case LUA_TNONE: out.push_back(char(0xc0)); break;
    case LUA_TBOOLEAN: out.push_back(lua_toboolean(L, idx) ? char(0xc3) : char(0xc2)); break;
    case LUA_TNUMBER:
      if (lua_isinteger(L, idx) && lua_tointeger(L, idx) >= 0) {
        packUnsigned(out, std::uint64_t(lua_tointeger(L, idx)));
      } else {
        packDouble(out, double(lua_tonumber(L, idx)));
      }
      break;
    case LUA_TSTRING: {
      std::size_t n = 0;
      const char* s = lua_tolstring(L, idx, &n);
      packString(out, s, n);
      break;
    }
    case LUA_TTABLE: packTable(L, idx, out, depth); break;
    default: throw std::runtime_error(std::string("cannot encode a value of type ") + luaL_typename(L, idx));
  }
}

// ---- reading into Lua

void pushValue(lua_State* L, Reader& r, int depth);

void pushArray(lua_State* L, Reader& r, std::size_t n, int depth) {
  // Count checked against what is left: every element takes a byte.
  r.need(n);
  lua_createtable(L, int(n), 0);
  for (std::size_t i = 1; i <= n; ++i) {
    pushValue(L, r, depth + 1);
    lua_rawseti(L, -2, lua_Integer(i));
  }
}
void pushMap(lua_State* L, Reader& r, std::size_t n, int depth) {
  r.need(n);
  lua_createtable(L, 0, int(n));
  for (std::size_t i = 0; i < n; ++i) {
    pushValue(L, r, depth + 1);
    pushValue(L, r, depth + 1);
    if (lua_isnil(L, -2) || (lua_type(L, -2) == LUA_TNUMBER && std::isnan(lua_tonumber(L, -2)))) {
      lua_pop(L, 2);  // not a valid Lua key
    } else {
      lua_rawset(L, -3);
    }
  }
}
void pushExt(lua_State* L, Reader& r, std::size_t n) {
  auto type = static_cast<std::int8_t>(r.byte());
  std::string_view d = r.bytes(n);
  if (type == -1) {
    lua_pushnumber(L, timestampSeconds(d));
  } else {
    lua_pushlstring(L, d.data(), d.size());
  }
}
void pushBytes(lua_State* L, Reader& r, std::size_t n) {
  std::string_view d = r.bytes(n);
  lua_pushlstring(L, d.data(), d.size());
}

void pushValue(lua_State* L, Reader& r, int depth) {
  if (depth > kMaxDepth) throw std::runtime_error("invalid MessagePack data: nested too deeply");
  if (!lua_checkstack(L, 3)) throw std::runtime_error("cannot decode a message: out of stack");
  std::uint8_t b = r.byte();
  if (b <= 0x7f) return lua_pushinteger(L, b);
  if (b >= 0xe0) return lua_pushinteger(L, std::int8_t(b));
  if ((b & 0xf0) == 0x80) return pushMap(L, r, b & 0x0f, depth);
  if ((b & 0xf0) == 0x90) return pushArray(L, r, b & 0x0f, depth);
  if ((b & 0xe0) == 0xa0) return pushBytes(L, r, b & 0x1f);
  switch (b) {
    case 0xc0: return lua_pushnil(L);
    case 0xc2: return lua_pushboolean(L, 0);
    case 0xc3: return lua_pushboolean(L, 1);
    case 0xc4: return pushBytes(L, r, r.byte());
    case 0xc5: return pushBytes(L, r, r.big<std::uint16_t>());
    case 0xc6: return pushBytes(L, r, r.big<std::uint32_t>());
    case 0xc7: return pushExt(L, r, r.byte());
    case 0xc8: return pushExt(L, r, r.big<std::uint16_t>());
    case 0xc9: return pushExt(L, r, r.big<std::uint32_t>());
    case 0xca: return lua_pushnumber(L, readFloat32(r));
    case 0xcb: return lua_pushnumber(L, readFloat64(r));
    case 0xcc: return lua_pushinteger(L, r.byte());
    case 0xcd: return lua_pushinteger(L, r.big<std::uint16_t>());
    case 0xce: return lua_pushinteger(L, r.big<std::uint32_t>());
    case 0xcf: {
      std::uint64_t v = r.big<std::uint64_t>();
      if (v > std::uint64_t(INT64_MAX)) return lua_pushnumber(L, double(v));
      return lua_pushinteger(L, lua_Integer(v));
    }
    case 0xd0: return lua_pushinteger(L, std::int8_t(r.byte()));
    case 0xd1: return lua_pushinteger(L, std::int16_t(r.big<std::uint16_t>()));
    case 0xd2: return lua_pushinteger(L, std::int32_t(r.big<std::uint32_t>()));
    case 0xd3: return lua_pushinteger(L, lua_Integer(r.big<std::uint64_t>()));
    case 0xd4: return pushExt(L, r, 1);
    case 0xd5: return pushExt(L, r, 2);
    case 0xd6: return pushExt(L, r, 4);
    case 0xd7: return pushExt(L, r, 8);
    case 0xd8: return pushExt(L, r, 16);
    case 0xd9: return pushBytes(L, r, r.byte());
    case 0xda: return pushBytes(L, r, r.big<std::uint16_t>());
    case 0xdb: return pushBytes(L, r, r.big<std::uint32_t>());
    case 0xdc: return pushArray(L, r, r.big<std::uint16_t>(), depth);
    case 0xdd: return pushArray(L, r, r.big<std::uint32_t>(), depth);
    case 0xde: return pushMap(L, r, r.big<std::uint16_t>(), depth);
    case 0xdf: return pushMap(L, r, r.big<std::uint32_t>(), depth);
    default: throw std::runtime_error("invalid MessagePack data: unknown type byte");
  }
}

}  // namespace

Json unpackMessage(std::string_view bytes) {
  Reader r(bytes);
  Json v = readJson(r, 0);
  if (!r.atEnd()) throw std::runtime_error("invalid MessagePack data: bytes after the value");
  return v;
}

std::string packMessage(const Json& value) {
  std::vector<std::uint8_t> bytes = Json::to_msgpack(value);
  return std::string(bytes.begin(), bytes.end());
}

int luaPackMessage(lua_State* L) {
  lua_settop(L, 1);
  char message[200] = {0};
  {
    // Lua errors (longjmp) must not cross the string's frame: failures are
    // C++ exceptions here and become a Lua error below.
    std::string out;
    try {
      packLua(L, 1, out, 0);
      lua_pushlstring(L, out.data(), out.size());
      return 1;
    } catch (const std::exception& e) {
      std::snprintf(message, sizeof message, "%s", e.what());
    }
  }
  return luaL_error(L, "%s", message);
}

int luaUnpackMessage(lua_State* L) {
  std::size_t n = 0;
  const char* s = luaL_checklstring(L, 1, &n);
  bool ok = true;
  // No Lua error may cross the C++ frames with live destructors: note the
  // failure and raise it after they are gone.
  char message[160] = {0};
  try {
    Reader r(std::string_view(s, n));
    pushValue(L, r, 0);
  } catch (const std::exception& e) {
    ok = false;
    std::snprintf(message, sizeof message, "%s", e.what());
  }
  if (!ok) return luaL_error(L, "%s", message);
  return 1;
}

}  // namespace q::scripting
