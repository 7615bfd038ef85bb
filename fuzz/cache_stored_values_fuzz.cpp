// Stored values as the local stores read them back: any text that parses as
// JSON goes through SecretBox::open (sealed-record detection, base64, box
// opening) and the timestamp reader; the raw text through the key helpers.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/cache/cache_files.hpp"
#include "platform/cache/folder_cache.hpp"
#include "platform/cache/secret_box.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (q::log::setStderrEnabled(false), true);
  (void)quiet;
  static q::cache::SecretBox box(std::filesystem::temp_directory_path() / "quillora-cache-fuzz");
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)q::cache::safeFileName(q::cache::cacheKey(text));
  (void)q::cache::timestampMs(q::Json(text));
  if (auto value = q::parseJson(text)) {
    (void)box.open(*value);
    (void)q::cache::timestampMs(*value);
    if (value->is_object())
      for (auto& [k, v] : value->items()) (void)box.open(v);
  }
  return 0;
}
