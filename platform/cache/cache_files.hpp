// File helpers shared by the caches: cache keys, safe file names and
// crash-safe writes.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace q::cache {

// Every "/" replaced by "_".
std::string cacheKey(std::string_view id);

// A file name for a key. Keys that are already harmless names (letters,
// digits, ".", "_", "-"; not starting with "."; at most 128 characters)
// are used as they are; anything else becomes "h_" and a hash of it, so no
// outside text can name a path of its own choosing.
std::string safeFileName(std::string_view key);

// Writes the bytes to a temporary file next to the target, flushes it to
// disk and renames it over the target: the target holds either the old or
// the new bytes, never a mix. Answers the error text on failure.
std::optional<std::string> writeFileAtomic(const std::filesystem::path& target, std::string_view bytes);

// The whole file; nullopt when it cannot be read (*error says why).
std::optional<std::string> readFile(const std::filesystem::path& file, std::string* error = nullptr);

}  // namespace q::cache
