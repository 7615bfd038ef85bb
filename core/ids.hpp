// Identifier rules shared by the platform client and the engine.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace q::ids {

// n random lower-case hexadecimal digits.
std::string randomHex(std::size_t n);
// Block, script, connection and operation ids: 12 random hex digits.
std::string newId();
// Items generated locally: "gen_" + 12 hex digits.
std::string newGeneratedItemId();
bool isGeneratedItemId(std::string_view id);
// Ids of items stored on the platform: 24 hex digits.
bool isStoredItemId(std::string_view id);
bool isHex(std::string_view text);
// Field ids: a process-wide counter that starts at the current epoch time
// in milliseconds and grows by one per id, so ids made in one session never
// collide with ids made in an earlier one.
std::int64_t nextFieldId();
// Lower-case random UUID text: 8-4-4-4-12 hex digits (version 4 layout).
std::string newUuid();

}  // namespace q::ids
