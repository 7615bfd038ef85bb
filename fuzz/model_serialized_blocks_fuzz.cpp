// Clipboard text pasted into a loaded scene: any text goes through put,
// which must refuse or skip what it cannot use and never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/errors.hpp"
#include "core/event_loop.hpp"
#include "core/log.hpp"
#include "platform/event_bus.hpp"
#include "platform/model/item_repo.hpp"
#include "platform/model/serialized_blocks.hpp"

namespace {

// Answers one scene and nothing else.
class OneScene : public q::model::ItemSource {
 public:
  // The one scene every load answers. Its resultingAcl grants write, it has one Group block stored
  // as flat Scenegraph[0] attributes, and it has no links.
  q::Json scene = {{"_id", "5c0000000000000000000001"},
                   {"name", "Fuzz"},
                   {"type", "Scene"},
                   {"resultingAcl", q::Json::array({{{"can", {"write"}}}})},
                   {"attributes",
                    {{"Scenegraph[0]#usage", "Block"}, {"Scenegraph[0]#type", "Group"}, {"Scenegraph[0]#id", "a00000000001"}}},
                   {"links", q::Json::array()}};
  // All three load calls answer the same one-element array, so a recursive load finds only this
  // scene.
  q::Task<q::Json> aggregateRecursive(std::string id) override { co_return answer(id); }
  q::Task<q::Json> aggregate(std::string id) override { co_return answer(id); }
  q::Task<q::Json> publicRecursive(std::string id) override { co_return answer(id); }
  // Saves echo the changes, and uploads and path lookups answer empty JSON, so no paste reaches a
  // real service.
  q::Task<q::Json> updateItem(q::Json changes) override { co_return changes; }
  q::Task<q::Json> uploadFile(std::string, std::string, std::string) override { co_return q::Json(); }
  q::Task<q::Json> resolvePath(std::string, std::string, bool) override { co_return q::Json(); }

 private:
  q::Json answer(const std::string& id) {
    // Any other id throws, as the platform does for an unknown item.
    if (id != "5c0000000000000000000001") throw std::runtime_error("Item not found");
    return q::Json::array({scene});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Because it is static, logging is switched off once, on the first input.
  static const bool quiet = (q::log::setStderrEnabled(false), true);
  (void)quiet;
  // The loop, bus and repository are fresh for each input, so one paste cannot change what the
  // next one starts from.
  q::EventLoop loop;
  q::EventBus bus(loop.executor());
  OneScene source;
  q::model::ItemRepo repo(source, bus);
  q::model::LoadOptions options;
  // The scene is loaded before the serializer exists, so putText always acts on a loaded, writable
  // scene.
  loop.runTask(repo.loadItem("5c0000000000000000000001", std::move(options)));
  q::model::BlockSerializer serializer(repo);
  try {
    // Only InvalidArgumentException counts as a refusal; any other exception escapes and the
    // fuzzer reports it.
    loop.runTask(serializer.putText(std::string(reinterpret_cast<const char*>(data), size)));
  } catch (const q::InvalidArgumentException&) {
  }
  return 0;
}
