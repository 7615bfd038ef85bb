// The "Create Asset" dialog's logic and the local file chooser it opens.
// Files chosen or dropped are checked, named, and uploaded into the
// workspace's "assets" folder through the asset creator; no drawing here.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/task.hpp"
#include "dashboard/dashboard_model.hpp"
#include "platform/jobs/asset_creator.hpp"

namespace q {
class ApiClient;
class AppStore;
class JobManager;
}  // namespace q

namespace q::dashboard {

// Picks local files: a folder's entries (sub-folders and files of the
// accepted extensions), a selection, and a typed path.
class LocalFilePicker {
 public:
  struct Entry {
    std::string name;
    bool folder = false;
    std::uint64_t size = 0;
  };
  // Lower-case extensions with their dot (".glb").
  explicit LocalFilePicker(std::vector<std::string> accepted);

  void openAt(const std::filesystem::path& dir);
  const std::filesystem::path& dir() const { return dir_; }
  const std::vector<Entry>& entries() const { return entries_; }
  const std::string& error() const { return error_; }
  void up();
  // A folder is entered; a file is selected or unselected.
  void activate(const std::string& name);
  bool selected(const std::string& name) const { return selected_.count((dir_ / name).string()) > 0; }
  // A typed path: a folder is opened, a file selected. False when it is neither.
  bool goTo(const std::string& path);
  std::vector<std::string> selection() const { return {selected_.begin(), selected_.end()}; }
  void clearSelection() { selected_.clear(); }
  bool accepts(const std::string& fileName) const;

 private:
  std::vector<std::string> accepted_;
  std::filesystem::path dir_;
  std::vector<Entry> entries_;
  std::set<std::string> selected_;
  std::string error_;
};

class CreateAssetDialog {
 public:
  enum class Step { ChooseFiles, SetName, UploadStarted, Error };

  // The store gives the signed-in session's asset creator; without one (or
  // without a session) the dialog keeps its own job manager.
  CreateAssetDialog(ApiClient& api, Clock& clock, AppStore* store);
  ~CreateAssetDialog();

  void open(DashboardContext context);
  bool isOpen() const { return open_; }
  void close();

  Step step = Step::ChooseFiles;
  std::string error;    // ChooseFiles and SetName: shown as "Error: {error}" / at the name field
  std::string message;  // the Error step's text
  std::shared_ptr<std::vector<UploadEntry>> processedFiles;
  std::string itemType;
  std::string suggestedName;
  std::string name;
  double totalFileSize = 0;  // megabytes, two decimals
  double progress = 0;       // 0..100
  std::optional<std::string> space;  // "Available space after uploading: ..."

  // ".glb, .hdr, ..., .zip"
  const std::string& acceptTypes() const { return accept_; }
  std::vector<std::string> acceptedExtensions() const;
  std::string introText() const;

  // Files chosen or dropped (step 3 of the dialog): to SetName, or back to
  // ChooseFiles with the reason.
  void chooseFiles(const std::vector<LocalFile>& files);
  // The same from paths; an unreadable file is refused with its reason.
  void choosePaths(const std::vector<std::string>& paths);

  std::vector<NameRule> rules() const;
  std::optional<std::string> nameError() const;
  bool canSubmit() const { return step == Step::SetName && !nameError(); }

  // Reads the account once for the space line.
  Task<void> loadAccount();
  // Uploads; true when the asset was made.
  Task<bool> submit();

  // Called with the assets folder and the asset-type folder once made.
  std::function<void(const std::string& assetsFolder, const std::string& typeFolder)> onUpdateFolder;
  double progressIntervalMs = 200;

  // The space line for an account record and an upload of `bytes`.
  static std::string spaceText(const Json& me, std::uint64_t bytes);

 private:
  static Task<bool> submitImpl(CreateAssetDialog* self, std::shared_ptr<bool> alive, std::shared_ptr<bool> exists);
  // Shared with a running upload, which may outlive the dialog.
  std::shared_ptr<AssetCreator> creator();
  ApiClient& api_;
  Clock& clock_;
  AppStore* store_;
  std::unique_ptr<JobManager> ownJobs_;
  std::shared_ptr<AssetCreator> creator_;
  DashboardContext context_;
  std::string accept_;
  std::string errorName_;  // the name the error is about
  std::uint64_t totalBytes_ = 0;
  bool open_ = false;
  Json me_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Only the destructor clears it: a closed dialog still reports a made asset.
  std::shared_ptr<bool> exists_ = std::make_shared<bool>(true);
};

}  // namespace q::dashboard
