// Field values written by scripts: the value a script sends for a field is
// checked against the field's data type and turned into the form the
// engine stores; a value of the wrong form is refused with a message that
// names the field and the form it needs.
#pragma once
#include <optional>
#include <string>

#include "core/json.hpp"

namespace q::model {
struct FieldInstance;
}

namespace q::scripting {

// The stored form of `value` for an attribute field of `datatype`, or
// nullopt with `error` set. `options` are the field's enum options.
std::optional<Json> scriptValueForField(const std::string& name, const std::string& datatype, const Json& value,
                                        const Json& options, std::string& error);

// Lua's name for the type of a decoded value ("table", "string", ...).
std::string luaTypeName(const Json& value);

// Option keys from Lua get an upper-case first letter (`castShadow` ->
// `CastShadow`).
std::string capitalizeFirst(std::string name);

// Lua's text form of a number (integers without a decimal point).
std::string luaNumberText(const Json& number);

}  // namespace q::scripting
