// The serialized-blocks format: tree blocks (scene nodes) as the text of a
// JSON record {type: "serializedBlocks", data: [entries]}, used for copy,
// paste and the clipboard. grab writes it; put reads it back into a tree as
// new blocks with fresh ids. Clipboard text is outside input: put validates
// it and skips entries it cannot use, never trusting their shape.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/task.hpp"
#include "platform/model/content.hpp"

namespace q::model {

class ItemRepo;

struct GrabOptions {
  bool omitPath = false;
  bool withChildren = false;
  bool returnArray = false;  // answer the entry list
  bool noStringify = false;  // answer the record instead of its text
};

struct PutOptions {
  Json fieldOverrides = Json::object();  // field values that replace the serialized ones
  bool dontCopyScripts = false;
  std::optional<std::size_t> parentPosition;
};

class BlockSerializer {
 public:
  explicit BlockSerializer(ItemRepo& repo) : repo_(repo) {}

  // The record (or entry list with returnArray); see grab for the text.
  Json grabRecord(PreparedItem& item, FieldInstance& field, const std::vector<Block*>& blocks,
                  const GrabOptions& options = {});
  // The text form, indented by 2.
  std::string grab(PreparedItem& item, FieldInstance& field, const std::vector<Block*>& blocks,
                   const GrabOptions& options = {});
  // Empty when the message is usable, else the reason.
  static std::optional<std::string> validateMessage(const Json& message);
  // Puts a message (record or text); answers the new top blocks. A message
  // of the wrong form fails with InvalidArgumentException.
  Task<std::vector<Block*>> put(Json message, FieldInstance* field = nullptr, Block* parentBlock = nullptr,
                                PutOptions options = {});
  Task<std::vector<Block*>> putText(std::string text, FieldInstance* field = nullptr, Block* parentBlock = nullptr,
                                    PutOptions options = {});
  // Grabs the block with its children and puts the copy.
  Task<std::vector<Block*>> clone(Block& block, FieldInstance& field, Block* parentBlock, PreparedItem* item,
                                  PutOptions options = {});

 private:
  static Task<std::vector<Block*>> putImpl(BlockSerializer* self, Json message, FieldInstance* field,
                                           Block* parentBlock, PutOptions options);
  ItemRepo& repo_;
};

}  // namespace q::model
