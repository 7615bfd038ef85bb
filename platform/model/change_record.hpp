// Change records: what the item repository reports for every change of a
// prepared tree, on the EventBus and to the undo manager.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace q::model {

struct Block;
struct Connection;
struct CustomField;
struct FieldInstance;
struct PreparedItem;
struct ScriptField;
struct ScriptInstance;

enum class ChangeType {
  itemFieldSetValue,
  blockSetValue,
  blockFieldSetValue,
  scriptItemSetValue,
  itemScriptFieldSetValue,
  itemCustomFieldSetValue,
  connectionSetValue,
  arraySetValue,
  arraySpliceRemove,
  arraySpliceAdd,
  arrayMoveToArray,
};
const char* changeTypeName(ChangeType type);

// Which list an array change happened in.
enum class ListKind { none, blocks, listEntries, scripts, graphNodes, connections, scriptFields, customFields };

struct ChangeRecord {
  ChangeType type = ChangeType::itemFieldSetValue;
  std::string itemId;
  std::string elementId;  // owning block or script
  const void* target = nullptr;  // the changed object or list
  std::string prop;
  Json value, oldValue;
  std::int64_t createdAt = 0;  // milliseconds
  std::string fieldName;
  std::int64_t fieldId = 0;
  bool isLink = false;
  // List operations
  ListKind list = ListKind::none;
  std::int64_t start = -1, length = 0, position = -1;
  std::vector<std::string> elementsToDelete;  // ids of removed elements
  std::vector<std::string> elementsAdded;     // ids of added elements
  const void* moveTarget = nullptr;
  std::int64_t moveIndex = -1;
  std::string moveElementId;
  // The objects involved, for listeners (valid while the tree holds them).
  PreparedItem* item = nullptr;
  FieldInstance* field = nullptr;
  Block* block = nullptr;
  ScriptInstance* script = nullptr;
  ScriptField* scriptField = nullptr;
  CustomField* customField = nullptr;
  Connection* connection = nullptr;
};

using ChangeRecordPtr = std::shared_ptr<const ChangeRecord>;

struct UndoStep {
  ChangeRecordPtr record;
  std::function<void()> undo, redo;
};

// The undo manager as the repository sees it.
class UndoSink {
 public:
  virtual ~UndoSink() = default;
  virtual void addStep(UndoStep step) = 0;
};

}  // namespace q::model
