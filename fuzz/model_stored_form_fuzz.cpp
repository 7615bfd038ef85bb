// A stored item as the platform might answer it: any JSON record is
// prepared as an item of the type it names (Scene when it names none) and
// flattened back. Stored forms the tree cannot hold as they are (a block
// without its id, an id that is not text) are mended on the first load;
// from then on a load and a flatten give back exactly what was stored. The
// text a save sends must always be the record form for saving.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/model/stored_form.hpp"

namespace {

std::unique_ptr<q::model::PreparedItem> prepare(const q::Json& record) {
  auto item = std::make_unique<q::model::PreparedItem>();
  item->record = record;
  item->id = q::jsonString(item->record, "_id", "5c0000000000000000000001");
  item->type = q::jsonString(item->record, "type", "Scene");
  item->packageType = q::jsonString(item->record, "packageType");
  q::model::PrepareContext ctx;
  auto* self = item.get();
  ctx.findItem = [self](const std::string& id) { return id == self->id ? self : nullptr; };
  q::model::prepareContent(*item, ctx);
  return item;
}

q::Json storedForm(const q::Json& record, const q::model::FlatForm& flat) {
  q::Json out = record;
  out["attributes"] = flat.attributes;
  out["userAttributes"] = flat.userAttributes;
  out["links"] = flat.links;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (q::log::setStderrEnabled(false), true);
  (void)quiet;
  auto parsed = q::parseJson(std::string(reinterpret_cast<const char*>(data), size));
  if (!parsed || !parsed->is_object()) return 0;
  auto item = prepare(*parsed);
  q::Json first = storedForm(*parsed, q::model::flattenContent(*item, false));

  auto again = prepare(first);
  q::Json second = storedForm(*parsed, q::model::flattenContent(*again, false));
  for (const char* key : {"attributes", "userAttributes", "links"})
    if (first[key].dump() != second[key].dump()) std::abort();

  auto forSaving = q::model::flattenContent(*item, true);
  std::string body, expected = "\"attributes\":";
  (void)q::model::flattenForSaving(*item, body);
  q::appendJson(expected, forSaving.attributes);
  expected += ",\"userAttributes\":";
  q::appendJson(expected, forSaving.userAttributes);
  if (body != expected) std::abort();
  return 0;
}
