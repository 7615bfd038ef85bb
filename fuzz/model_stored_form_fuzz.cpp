// A stored item as the platform might answer it: any JSON record is
// prepared as an item of the type it names (Scene when it names none) and
// flattened back; an untouched item must flatten to exactly what was stored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/model/stored_form.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (q::log::setStderrEnabled(false), true);
  (void)quiet;
  auto parsed = q::parseJson(std::string(reinterpret_cast<const char*>(data), size));
  if (!parsed || !parsed->is_object()) return 0;
  q::model::PreparedItem item;
  item.record = *parsed;
  item.id = q::jsonString(item.record, "_id", "5c0000000000000000000001");
  item.type = q::jsonString(item.record, "type", "Scene");
  item.packageType = q::jsonString(item.record, "packageType");
  q::model::PrepareContext ctx;
  ctx.findItem = [&](const std::string& id) { return id == item.id ? &item : nullptr; };
  q::model::prepareContent(item, ctx);
  auto flat = q::model::flattenContent(item, false);
  auto same = [&](const char* key, const q::Json& got, const q::Json& empty) {
    // Preparing moves the stored values into the tree; compare with the input.
    q::Json want = parsed->contains(key) && !(*parsed)[key].is_null() ? (*parsed)[key] : empty;
    if (want.dump() != got.dump()) std::abort();
  };
  same("attributes", flat.attributes, q::Json::object());
  same("userAttributes", flat.userAttributes, q::Json::object());
  same("links", flat.links, q::Json::array());
  (void)q::model::flattenContent(item, true);
  return 0;
}
