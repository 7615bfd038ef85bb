// MessagePack on both sides of the bridge.
//
// Lua side (installed by the host as the module "engine/_hostcodec" with
// `pack` and `unpack`): strings as str, non-negative integers in the
// shortest unsigned form, every other number as a 64-bit float, a table as
// an array when its keys are exactly 1..n (an empty table is an empty
// array) and as a map otherwise.
//
// Engine side: standard MessagePack into JSON values. Map keys that are
// not strings (Lua tables with number keys) become their text, because a
// JSON object only has text keys; binary data and extension values become
// byte strings, timestamps a number of seconds.
#pragma once
#include <string>
#include <string_view>

#include "core/json.hpp"

struct lua_State;

namespace q::scripting {

// Throws std::runtime_error on malformed or too deeply nested data.
Json unpackMessage(std::string_view bytes);
std::string packMessage(const Json& value);

// Lua C functions: pack(value) -> string; unpack(string [, offset, len]) -> value.
int luaPackMessage(lua_State* L);
int luaUnpackMessage(lua_State* L);

}  // namespace q::scripting
