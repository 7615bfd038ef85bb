// What the scene tree does to the blocks: add a child of a template,
// remove, clone, copy and cut to the clipboard, paste. All through the
// ItemRepo and the serialized-blocks format, so every edit is recorded and
// undoable and the engine follows through the repo's events. Clipboard text
// is outside input: it is checked before anything is removed or added.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/task.hpp"
#include "platform/model/content.hpp"
#include "studio/scene_tree_model.hpp"

namespace q {
class ApiClient;
}
namespace q::model {
class ItemRepo;
}

namespace q::studio {

// The system clipboard (SDL's, through ImGui) or a test form.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Null when the clipboard cannot be read.
  virtual std::optional<std::string> read() = 0;
  // False when it cannot be written.
  virtual bool write(const std::string& text) = 0;
};
class ImGuiClipboard final : public Clipboard {
 public:
  std::optional<std::string> read() override;
  bool write(const std::string& text) override;
};
class MemoryClipboard final : public Clipboard {
 public:
  std::optional<std::string> read() override { return readable ? std::optional<std::string>(text) : std::nullopt; }
  bool write(const std::string& t) override {
    if (!writable) return false;
    text = t;
    return true;
  }
  std::string text;
  bool readable = true, writable = true;
};

// Empty when the text is a serialized-blocks message, else why not
// ("Data must be a serialized block message. Format is wrong." / "The
// contained data is not an array.").
std::optional<std::string> checkSerializedBlocks(const std::string& text);

struct TreeEditResult {
  std::string error;                // shown to the user; nothing changed
  std::string message;              // a notice ("Copied to clipboard")
  std::vector<std::string> select;  // ids to select afterwards
  bool clearSelection = false;
  std::string manualText;           // the clipboard failed: show this for copying by hand
  bool ok() const { return error.empty(); }
};

class SceneTreeEditor {
 public:
  SceneTreeEditor(model::ItemRepo& repo, Clipboard& clipboard) : repo_(repo), clipboard_(clipboard) {}

  // The scene item and its `Scenegraph` field being edited.
  void setScene(model::PreparedItem* item, model::FieldInstance* field) {
    item_ = item;
    field_ = field;
  }
  model::FieldInstance* field() const { return field_; }
  model::PreparedItem* item() const { return item_; }

  // Templates offered under "Add item".
  std::vector<std::string> templateNames() const;
  TreeEditResult addChild(const std::string& templateName, const std::vector<TreeRow>& selectedRows);
  // Removable: selected, with a parent, not a sub-node, not a root.
  static bool removable(const TreeRow& row) { return !row.sub && !row.isRoot && row.block && row.block->parent; }
  // `rows` are the rows shown; the selection moves to the next one left.
  TreeEditResult remove(const std::vector<std::string>& ids, const std::vector<TreeRow>& rows);
  Task<TreeEditResult> clone(std::vector<std::string> ids);
  TreeEditResult copy(const std::vector<std::string>& ids, bool cut);
  // `text` replaces the clipboard's (the "Clipboard" dialog's own text).
  Task<TreeEditResult> paste(std::vector<std::string> selectedIds, std::optional<std::string> text = std::nullopt);
  bool cutMode() const { return cut_; }

  // Saves the node and its subtree as a new Prefab item (in the game's
  // "resources/prefabs", the node as the prefab's root at the identity
  // transform); with `replace` the node gives way to a Prefab node showing
  // the item at the node's old place and transform. `gameId` may be empty
  // (the home folder). `createdId` gets the new item's id.
  Task<TreeEditResult> createPrefab(ApiClient& api, std::string blockId, std::string name, bool replace,
                                    std::string gameId, std::string* createdId = nullptr);

 private:
  model::Block* find(const std::string& id) const;
  std::vector<model::Block*> blocksOf(const std::vector<std::string>& ids) const;
  model::ItemRepo& repo_;
  Clipboard& clipboard_;
  model::PreparedItem* item_ = nullptr;
  model::FieldInstance* field_ = nullptr;
  bool cut_ = false;
};

}  // namespace q::studio
