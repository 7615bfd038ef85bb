#include "dashboard/create_asset.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "app/store.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"
#include "platform/jobs/job_manager.hpp"
#include "platform/session/client_session.hpp"

namespace q::dashboard {

namespace fs = std::filesystem;

namespace {

std::string lowerExtension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

// "512MB" below one gigabyte, "3GB" from one on.
std::string sizeText(double gb) {
  if (std::fabs(gb) < 1) return std::to_string(static_cast<long long>(std::llround(gb * 1000))) + "MB";
  return std::to_string(static_cast<long long>(std::llround(gb))) + "GB";
}

std::string failureText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const ApiError& err) {
    return err.message();
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
  }
  return {};
}

}  // namespace

// ---- the file chooser

LocalFilePicker::LocalFilePicker(std::vector<std::string> accepted) : accepted_(std::move(accepted)) {}

bool LocalFilePicker::accepts(const std::string& fileName) const {
  const std::string ext = lowerExtension(fileName);
  return std::find(accepted_.begin(), accepted_.end(), ext) != accepted_.end();
}

void LocalFilePicker::openAt(const fs::path& dir) {
  std::error_code ec;
  std::vector<Entry> list;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    error_ = "Cannot open " + dir.string() + ": " + ec.message();
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code e2;
    if (it->is_directory(e2)) {
      list.push_back({name, true, 0});
    } else if (it->is_regular_file(e2) && accepts(name)) {
      list.push_back({name, false, static_cast<std::uint64_t>(it->file_size(e2))});
    }
  }
  std::sort(list.begin(), list.end(), [](const Entry& a, const Entry& b) {
    if (a.folder != b.folder) return a.folder;
    return a.name < b.name;
  });
  dir_ = fs::absolute(dir, ec).lexically_normal();
  entries_ = std::move(list);
  error_.clear();
}

void LocalFilePicker::up() {
  if (dir_.has_parent_path() && dir_.parent_path() != dir_) openAt(dir_.parent_path());
}

void LocalFilePicker::activate(const std::string& name) {
  for (const auto& e : entries_) {
    if (e.name != name) continue;
    if (e.folder) {
      openAt(dir_ / name);
      return;
    }
    const std::string path = (dir_ / name).string();
    if (!selected_.erase(path)) selected_.insert(path);
    return;
  }
}

bool LocalFilePicker::goTo(const std::string& typed) {
  std::string text = typed;
  if (text.rfind("~/", 0) == 0 || text == "~") {
    if (const char* home = std::getenv("HOME")) text = std::string(home) + text.substr(1);
  }
  fs::path p(text);
  if (p.is_relative()) p = dir_ / p;
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    openAt(p);
    return error_.empty();
  }
  if (fs::is_regular_file(p, ec)) {
    openAt(p.parent_path());
    selected_.insert((dir_ / p.filename()).string());
    return true;
  }
  error_ = "No such file or folder: " + text;
  return false;
}

// ---- the dialog

CreateAssetDialog::CreateAssetDialog(ApiClient& api, Clock& clock, AppStore* store)
    : api_(api), clock_(clock), store_(store) {
  // Built once: the creator's extensions in lower case, then ".zip".
  for (const auto& ext : acceptedExtensions()) accept_ += ext + ", ";
  accept_ += ".zip";
}

CreateAssetDialog::~CreateAssetDialog() {
  *alive_ = false;
  *exists_ = false;
}

std::vector<std::string> CreateAssetDialog::acceptedExtensions() const {
  std::vector<std::string> out;
  for (auto ext : AssetCreator::getSupportedExtensions()) {
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    out.push_back(ext);
  }
  return out;
}

std::string CreateAssetDialog::introText() const {
  return "Drag and drop an asset or use the button to upload. Supported filetypes are " + accept_ +
         ". Batch uploading of either .glbs or .mp3s is possible.";
}

std::shared_ptr<AssetCreator> CreateAssetDialog::creator() {
  if (!creator_) {
    session::ClientSession* session = store_ ? store_->session() : nullptr;
    if (session) {
      creator_ = session->getAssetCreator();
    } else {
      if (!ownJobs_) ownJobs_ = std::make_unique<JobManager>(api_, clock_);
      creator_ = std::make_unique<AssetCreator>(api_, *ownJobs_, nullptr);
    }
  }
  return creator_;
}

void CreateAssetDialog::open(DashboardContext context) {
  context_ = std::move(context);
  open_ = true;
  step = Step::ChooseFiles;
  error.clear();
  message.clear();
  processedFiles.reset();
  itemType.clear();
  suggestedName.clear();
  name.clear();
  errorName_.clear();
  totalFileSize = 0;
  totalBytes_ = 0;
  progress = 0;
  space.reset();
  creator_.reset();
}

void CreateAssetDialog::close() {
  open_ = false;
  // A running upload finishes; only what the dialog shows goes.
  *alive_ = false;
  alive_ = std::make_shared<bool>(true);
}

void CreateAssetDialog::chooseFiles(const std::vector<LocalFile>& files) {
  error.clear();
  auto entries = std::make_shared<std::vector<UploadEntry>>(AssetCreator::processUploads(files));
  auto fail = [this](std::string why) {
    error = std::move(why);
    step = Step::ChooseFiles;
  };
  for (const auto& e : *entries) {
    if (e.type == "Unsupported") return fail("There are unsupported files, like \"" + e.name + "\"");
  }
  for (const auto& e : *entries) {
    if (e.action != "Use") return fail("There are unsupported files.");
  }
  if (entries->empty()) return fail("Please choose a file to upload.");
  if (entries->size() > 1) {
    bool allAudio = true, allMesh = true;
    for (const auto& e : *entries) {
      allAudio = allAudio && e.itemType == "Audio";
      allMesh = allMesh && e.itemType == "Mesh";
    }
    if (!allAudio && !allMesh) return fail("When uploading multiple files, they must all be of type Audio or Mesh.");
  }
  std::uint64_t bytes = 0;
  for (const auto& e : *entries) bytes += e.size;
  AssetDetection detection = AssetCreator::detectAssets(*entries);
  processedFiles = entries;
  itemType = detection.assetType;
  suggestedName.clear();
  if (entries->size() == 1) {
    const std::string& n = entries->front().name;
    auto slash = n.find_last_of('/');
    std::string base = slash == std::string::npos ? n : n.substr(slash + 1);
    auto dot = base.rfind('.');
    suggestedName = dot == std::string::npos ? base : base.substr(0, dot);
  }
  name = suggestedName;
  totalBytes_ = bytes;
  totalFileSize = std::round(static_cast<double>(bytes) / 1e6 * 100) / 100;
  errorName_.clear();
  if (!me_.is_null()) space = spaceText(me_, totalBytes_);
  step = Step::SetName;
}

void CreateAssetDialog::choosePaths(const std::vector<std::string>& paths) {
  std::vector<LocalFile> files;
  for (const auto& p : paths) {
    try {
      files.push_back(LocalFile::read(p));
    } catch (const std::exception& e) {
      error = failureText(std::current_exception());
      step = Step::ChooseFiles;
      return;
    }
  }
  chooseFiles(files);
}

std::vector<NameRule> CreateAssetDialog::rules() const {
  std::vector<NameRule> r = nameRules();
  if (!error.empty() && !errorName_.empty()) r.push_back({NameRule::NotValue, 0, errorName_, error});
  return r;
}

std::optional<std::string> CreateAssetDialog::nameError() const { return checkName(name, rules()); }

std::string CreateAssetDialog::spaceText(const Json& me, std::uint64_t bytes) {
  auto quota = me.find("storageQuotaGb");
  if (quota == me.end() || !quota->is_number() || quota->get<double>() <= 0)
    return "Available space after uploading: unlimited";
  const double total = quota->get<double>();
  const double used = me.value("storageUsedGb", 0.0);
  const double free = total - (used + static_cast<double>(bytes) / 1e9);
  return "Available space after uploading: " + sizeText(free) + " of " + sizeText(total);
}

Task<void> CreateAssetDialog::loadAccount() {
  std::shared_ptr<bool> alive = alive_;
  Json me = co_await api_.me(false);
  if (!*alive) co_return;
  me_ = me;
  if (step == Step::SetName) space = spaceText(me_, totalBytes_);
}

Task<bool> CreateAssetDialog::submit() { return submitImpl(this, alive_, exists_); }

Task<bool> CreateAssetDialog::submitImpl(CreateAssetDialog* self, std::shared_ptr<bool> alive,
                                         std::shared_ptr<bool> exists) {
  if (!self->canSubmit() || !self->processedFiles) co_return false;
  self->step = Step::UploadStarted;
  self->progress = 0;
  auto entries = self->processedFiles;
  ApiClient& api = self->api_;
  // The clock outlives the dialog: the timer is stopped in every case.
  Clock* clock = &self->clock_;
  TimerId timer = 0;
  bool made = false;
  std::exception_ptr failure;
  try {
    // 1-2: the workspace root and its "assets" folder.
    std::string root;
    if (self->context_.type == "group" && self->context_.groupID) {
      std::string group = *self->context_.groupID;
      Json folder = co_await api.getGroupFolder(group);
      root = folder.is_string() ? folder.get<std::string>() : jsonString(folder, "_id");
      if (root.empty()) throw RuntimeException("Can't get folder of group " + group + ".");
    } else {
      Json home = co_await api.getHomeFolder();
      root = home.is_string() ? home.get<std::string>() : jsonString(home, "_id");
    }
    Json assetsRecord = {{"name", "assets"}, {"parent", root}, {"returnIfExists", true}};
    Json assetsAnswer = co_await api.createFolder(assetsRecord);
    const std::string assets = assetsAnswer.is_string() ? assetsAnswer.get<std::string>() : jsonString(assetsAnswer, "_id");
    if (!*alive) co_return false;

    // 3: the item description.
    auto item = std::make_shared<Json>(AssetCreator::createNewItem());
    (*item)["type"] = self->itemType;
    (*item)["name"] = self->name;
    const AssetDetection detection = AssetCreator::detectAssets(*entries);
    if (self->itemType.empty() || detection.folderName.empty()) throw RuntimeException("Can't detect asset type.");

    // 4: the name must be free in the type's folder.
    FolderListingOptions plain;
    Json listing = co_await api.getFoldersInFolderList(assets, plain);
    std::string typeFolder;
    for (const auto& c : listing.value("children", Json::array()))
      if (jsonString(c, "name") == detection.folderName) typeFolder = jsonString(c, "_id");
    if (!typeFolder.empty()) {
      Json inner = co_await api.getFoldersInFolderList(typeFolder, plain);
      bool taken = false;
      for (const auto& c : inner.value("children", Json::array())) taken = taken || jsonString(c, "name") == self->name;
      if (taken) {
        if (!*alive) co_return false;
        self->suggestedName = self->name;
        self->error = "An asset with this name already exists.";
        self->errorName_ = self->name;
        self->step = Step::SetName;
        co_return false;
      }
    }

    // 5: the mean of the entries' progress, until the end.
    std::weak_ptr<bool> weak = alive;
    timer = clock->setInterval(self->progressIntervalMs, [self, weak, entries] {
      if (weak.expired() || !*weak.lock()) return;
      double sum = 0;
      for (const auto& e : *entries) sum += e.progress;
      const double mean = entries->empty() ? 0 : sum / static_cast<double>(entries->size());
      self->progress = std::min(mean, 99.0);
    });

    // 6-7
    std::shared_ptr<AssetCreator> creator = self->creator();
    std::string base = assets;
    Json ids = co_await creator->createAssetFromFiles(entries, base, item, true, true);
    clock->clearInterval(timer);
    timer = 0;
    if (!*exists) co_return true;
    made = true;
    if (self->onUpdateFolder) self->onUpdateFolder(assets, jsonString(ids, "assetTypeFolderId"));
    if (!*alive) co_return true;
    self->progress = 100;
  } catch (...) {
    failure = std::current_exception();
  }
  if (timer) clock->clearInterval(timer);
  if (!*exists) co_return false;
  if (failure) {
    if (!*alive) co_return false;
    std::string text = failureText(failure);
    log::error("[Dashboard] Creating the asset failed: " + text);
    self->message = "Error: " + (text.empty() ? std::string("An error occured.") : text);
    self->step = Step::Error;
    co_return false;
  }
  co_return made;
}

}  // namespace q::dashboard
