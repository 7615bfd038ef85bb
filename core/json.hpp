// JSON through nlohmann. Heavy: include it in .cpp files and in headers that
// really pass JSON by value; elsewhere core/json_fwd.hpp is enough.
#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace q {

using Json = nlohmann::json;

// Parses text; nullopt (and the reason in *error) instead of throwing.
std::optional<Json> parseJson(std::string_view text, std::string* error = nullptr);

// Reads obj[key] as a string; fallback when missing or not a string.
std::string jsonString(const Json& obj, std::string_view key, std::string_view fallback = {});
// True when obj[key] is true or the string "true".
bool jsonFlag(const Json& obj, std::string_view key, bool fallback = false);

}  // namespace q
