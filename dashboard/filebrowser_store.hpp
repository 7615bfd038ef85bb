// The file browser's state: the content of the shown folder (an update
// numbered so that a newer one supersedes an older one, checked after
// every platform call), the breadcrumbs, selection with an anchor, and the
// drag and drop rules. No drawing here; the view reads this state each
// frame.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/task.hpp"
#include "dashboard/dashboard_model.hpp"

namespace q {
class ApiClient;
}  // namespace q

namespace q::dashboard {

struct FolderCard {
  std::string id, name, createdAt, updatedAt;
  std::uint64_t contentSize = 0;
};

struct ItemCard {
  std::string id;        // the main item
  std::string folderId;  // folder operations act on this folder
  std::string name;
  Json attachments = Json::array();
  std::string createdAt, updatedAt;
  std::uint64_t totalSize = 0;
  Json latestPackage;
  bool isGame = false;
  std::uint64_t views = 0;
  bool hasPreview() const;
};

struct Breadcrumb {
  std::string id, name;
  bool isRoot = false;
};

enum class SelectMode { Normal, Ctrl, Shift };

struct Selection {
  std::string type;  // "folders" or "items"
  std::string anchorForShiftSelection;
  std::vector<std::string> ids;
};

struct DragState {
  std::string type;  // "folders" or "items"
  std::vector<std::string> ids;
};

// The drag payload types and their text form.
inline constexpr const char* kFolderDragType = "application/x-quillora-folder";
inline constexpr const char* kItemDragType = "application/x-quillora-item";
std::string dragPayload(const std::vector<std::string>& ids);
// The ids of a payload; empty for anything malformed.
std::vector<std::string> parseDragPayload(const std::string& text);
// The drag image's label: "3 Games" or the one card's name.
inline constexpr const char* kNotAllMoved = "Not all items could be moved. Most likely due to permissions.";
std::string dragLabel(const std::string& type, const std::string& view, const std::vector<std::string>& ids,
                      const std::string& singleName);

// The cards' previews (attachment "preview" at size 360). They go through
// the client's AttachmentCache, which keeps them on disk between runs under
// the version the listing names (preview entry and update time), so a
// changed item is fetched again and an unchanged one is not.
class PreviewCache {
 public:
  explicit PreviewCache(ApiClient& api);
  PreviewCache(const PreviewCache&) = delete;
  PreviewCache& operator=(const PreviewCache&) = delete;

  static constexpr int kSize = 360;
  // The image bytes; throws when there are none.
  Task<std::string> get(const ItemCard& card);

 private:
  static Task<std::string> getImpl(PreviewCache* self, std::string itemId, std::string version);
  ApiClient& api_;
};

class FilebrowserStore {
 public:
  explicit FilebrowserStore(ApiClient& api);
  ~FilebrowserStore();

  // Shows the context's folder. A newer update cancels this one: it then
  // changes nothing and completes quietly. Other failures propagate.
  Task<void> update(DashboardContext ctx);

  bool isLoading = true;
  std::optional<std::string> currentFolder, mainFolder;
  std::vector<FolderCard> folders;
  std::vector<ItemCard> items;
  std::vector<Breadcrumb> breadcrumbs;
  std::optional<Selection> selectedElements;
  std::optional<DragState> dragInProgress;
  bool hasContent() const { return !folders.empty() || !items.empty(); }

  // ---- selection; the order is the cards of that kind as displayed
  void select(const std::string& type, const std::string& id, SelectMode mode);
  void clearSelection() { selectedElements.reset(); }
  bool isSelected(const std::string& type, const std::string& id) const;

  // ---- drag and drop
  // Starts a drag on a card: the selection when the card is in it.
  const DragState& startDrag(const std::string& type, const std::string& id);
  void endDrag() { dragInProgress.reset(); }
  bool isDragged(const std::string& id) const;
  bool canDropOnFolder(const std::string& folderId) const;
  bool canDropOnBreadcrumb(std::size_t index) const;
  // Moves the folders into the target and shows the context again; answers
  // false when the service moved fewer than were dropped.
  Task<bool> drop(std::vector<std::string> ids, std::string targetFolder, DashboardContext ctx);

 private:
  static Task<void> updateImpl(FilebrowserStore* self, std::shared_ptr<DashboardContext> ctx, std::uint64_t gen,
                               std::shared_ptr<bool> alive);
  static Task<bool> dropImpl(FilebrowserStore* self, std::shared_ptr<std::vector<std::string>> ids,
                             std::shared_ptr<std::string> target, std::shared_ptr<DashboardContext> ctx);
  std::vector<std::string> orderOf(const std::string& type) const;

  ApiClient& api_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace q::dashboard
