// Stored items as the platform might answer them: a JSON record, or an
// array of records as a recursive load answers (items link to each other),
// is prepared item by item, each as the type it names (Scene when it names
// none), and flattened back. Stored forms the tree cannot hold as they are
// (a block without its id, an id that is not text) are mended on the first
// load; from then on a load and a flatten give back exactly what was
// stored. The text a save sends must always be the record form for saving.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/model/stored_form.hpp"

namespace {

using Items = std::vector<std::unique_ptr<q::model::PreparedItem>>;

// Every record becomes an item before any is prepared, so links between
// them resolve as they do in a repository.
Items prepare(const std::vector<q::Json>& records) {
  Items items;
  for (const auto& record : records) {
    auto item = std::make_unique<q::model::PreparedItem>();
    item->record = record;
    item->id = q::jsonString(item->record, "_id", "5c0000000000000000000001");
    item->type = q::jsonString(item->record, "type", "Scene");
    item->packageType = q::jsonString(item->record, "packageType");
    items.push_back(std::move(item));
  }
  q::model::PrepareContext ctx;
  ctx.findItem = [&items](const std::string& id) -> q::model::PreparedItem* {
    for (auto& item : items)
      if (item->id == id) return item.get();
    return nullptr;
  };
  for (auto& item : items) q::model::prepareContent(*item, ctx);
  return items;
}

[[noreturn]] void differ(const char* what, const std::string& first, const std::string& second) {
  std::fprintf(stderr, "%s differ:\n  %s\n  %s\n", what, first.c_str(), second.c_str());
  std::abort();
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
  if (!parsed) return 0;
  std::vector<q::Json> records;
  if (parsed->is_object()) records.push_back(*parsed);
  if (parsed->is_array())
    for (auto& record : *parsed)
      if (record.is_object()) records.push_back(record);
  if (records.empty()) return 0;

  auto items = prepare(records);
  std::vector<q::Json> first;
  for (std::size_t i = 0; i < items.size(); ++i)
    first.push_back(storedForm(records[i], q::model::flattenContent(*items[i], false)));

  auto again = prepare(first);
  for (std::size_t i = 0; i < again.size(); ++i) {
    q::Json second = storedForm(records[i], q::model::flattenContent(*again[i], false));
    for (const char* key : {"attributes", "userAttributes", "links"})
      if (first[i][key].dump() != second[key].dump()) differ(key, first[i][key].dump(), second[key].dump());
  }

  for (auto& item : items) {
    auto forSaving = q::model::flattenContent(*item, true);
    std::string body, expected = "\"attributes\":";
    (void)q::model::flattenForSaving(*item, body);
    q::appendJson(expected, forSaving.attributes);
    expected += ",\"userAttributes\":";
    q::appendJson(expected, forSaving.userAttributes);
    if (body != expected) differ("saved bodies", body, expected);
  }
  return 0;
}
