// JSON through nlohmann. Heavy: include it in .cpp files and in headers that
// really pass JSON by value; elsewhere core/json_fwd.hpp is enough.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace q {

using Json = nlohmann::json;

// Parses text; nullopt (and the reason in *error) instead of throwing.
std::optional<Json> parseJson(std::string_view text, std::string* error = nullptr);

// Appends the value's compact JSON text: the same text as dump() apart from
// floating-point numbers, which are written as the shortest text that reads
// back to the same double (always with a '.' or an exponent, so they stay
// floats; NaN and infinities become null, as dump() writes them). Several
// times faster than dump() on large records. Throws std::invalid_argument
// for text that is not valid UTF-8.
void appendJson(std::string& out, const Json& value);
// Appends a quoted, escaped JSON string.
void appendJsonString(std::string& out, std::string_view text);

// Reads obj[key] as a string; fallback when missing or not a string.
std::string jsonString(const Json& obj, std::string_view key, std::string_view fallback = {});
// True when obj[key] is true or the string "true".
bool jsonFlag(const Json& obj, std::string_view key, bool fallback = false);
// Reads obj[key] as a boolean, where a number counts as true when non-zero;
// fallback when missing or of another type.
bool jsonBool(const Json& obj, std::string_view key, bool fallback = false);
// Reads obj[key] as a count: a number, negative ones read as 0 and
// fractions dropped; fallback when missing or not a number.
std::uint64_t jsonCount(const Json& obj, std::string_view key, std::uint64_t fallback = 0);

}  // namespace q
