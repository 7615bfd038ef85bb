// The "Create Asset" dialog's logic: the file checks as a table, the space
// line, the local file chooser, and uploads against the real local
// platform service (the asset made, a name conflict, a failure).
#include <gtest/gtest.h>
#include <zip.h>

#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/event_loop.hpp"
#include "dashboard/create_asset.hpp"
#include "platform/api_client.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scratch.hpp"

namespace q::dashboard {
namespace {

LocalFile file(std::string name, std::string bytes = "data", std::string mime = {}) {
  return LocalFile{std::move(name), std::move(mime), std::make_shared<const std::string>(std::move(bytes))};
}

LocalFile zipOf(const std::filesystem::path& where, const std::vector<std::pair<std::string, std::string>>& files) {
  int err = 0;
  zip_t* z = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, bytes] : files)
    zip_file_add(z, name.c_str(), zip_source_buffer(z, bytes.data(), bytes.size(), 0), ZIP_FL_OVERWRITE);
  EXPECT_EQ(zip_close(z), 0);
  return LocalFile::read(where.string());
}

class CreateAssetChecks : public ::testing::Test {
 protected:
  EventLoop loop;
  VirtualClock clock;
  EventBus bus{loop.executor()};
  ApiClient api{loop.executor(), clock, bus, ApiClientOptions{}};
  CreateAssetDialog dialog{api, clock, nullptr};
  testing::ScratchDir dir{"dashboard"};
};

TEST_F(CreateAssetChecks, TheFileTypesAndTheIntroAreBuiltFromTheCreator) {
  EXPECT_EQ(dialog.acceptTypes(), ".glb, .hdr, .jpeg, .jpg, .lua, .mp3, .otf, .png, .ttf, .zip");
  EXPECT_EQ(dialog.introText(),
            "Drag and drop an asset or use the button to upload. Supported filetypes are .glb, .hdr, .jpeg, .jpg, "
            ".lua, .mp3, .otf, .png, .ttf, .zip. Batch uploading of either .glbs or .mp3s is possible.");
}

TEST_F(CreateAssetChecks, ChosenFilesAreCheckedInOrder) {
  struct Case {
    std::vector<LocalFile> files;
    std::string error;  // empty: passes
    std::string itemType, suggested;
  };
  const std::vector<Case> cases{
      {{file("rock.glb", std::string(1234567, 'x'))}, "", "Mesh", "rock"},
      {{file("a.glb"), file("b.glb"), file("c.glb")}, "", "Mesh Collection", ""},
      {{file("a.mp3"), file("b.mp3")}, "", "Audio Collection", ""},
      {{file("notes.txt")}, "There are unsupported files, like \"notes.txt\""},
      {{file("photo.JPG")}, "There are unsupported files, like \"photo.JPG\""},
      {{}, "Please choose a file to upload."},
      {{file("a.mp3"), file("b.mp3"), file("c.glb")},
       "When uploading multiple files, they must all be of type Audio or Mesh."},
      {{file("a.png"), file("b.png")}, "When uploading multiple files, they must all be of type Audio or Mesh."},
      {{zipOf(dir.path() / "one.zip", {{"models/tree.glb", "GLB"}, {".DS_Store", "x"}})}, "", "Mesh", "tree"},
  };
  for (const auto& c : cases) {
    dialog.open({});
    dialog.chooseFiles(c.files);
    SCOPED_TRACE(c.error.empty() ? c.itemType : c.error);
    if (c.error.empty()) {
      EXPECT_EQ(dialog.step, CreateAssetDialog::Step::SetName);
      EXPECT_EQ(dialog.itemType, c.itemType);
      EXPECT_EQ(dialog.suggestedName, c.suggested);
      EXPECT_EQ(dialog.name, c.suggested);
      EXPECT_TRUE(dialog.error.empty());
    } else {
      EXPECT_EQ(dialog.step, CreateAssetDialog::Step::ChooseFiles);
      EXPECT_EQ(dialog.error, c.error);
    }
  }
  dialog.open({});
  dialog.chooseFiles({file("rock.glb", std::string(1234567, 'x'))});
  EXPECT_DOUBLE_EQ(dialog.totalFileSize, 1.23);
  dialog.name = "";
  EXPECT_FALSE(dialog.canSubmit());
  dialog.name = std::string(31, 'n');
  EXPECT_FALSE(dialog.canSubmit());
  dialog.name = "Rock";
  EXPECT_TRUE(dialog.canSubmit());
}

TEST_F(CreateAssetChecks, TheSpaceLineReadsMegabytesBelowAGigabyte) {
  struct Case {
    Json me;
    std::uint64_t bytes;
    std::string text;
  };
  const std::vector<Case> cases{
      {{{"storageQuotaGb", 5.0}, {"storageUsedGb", 1.0}}, 500000000, "4GB of 5GB"},  // 3.5 rounds up
      {{{"storageQuotaGb", 0.5}, {"storageUsedGb", 0.1}}, 20000000, "380MB of 500MB"},
      {{{"storageQuotaGb", 2.0}, {"storageUsedGb", 1.2}}, 0, "800MB of 2GB"},
      {{{"name", "no quota"}}, 1000, "unlimited"},
  };
  for (const auto& c : cases) {
    std::string text = CreateAssetDialog::spaceText(c.me, c.bytes);
    EXPECT_EQ(text.substr(text.find(": ") + 2), c.text) << c.me.dump();
  }
}

TEST_F(CreateAssetChecks, TheFileChooserListsFoldersAndAcceptedFiles) {
  testing::writeFile(dir.path() / "rock.glb", "GLB");
  testing::writeFile(dir.path() / "notes.txt", "no");
  testing::writeFile(dir.path() / "Song.MP3", "upper case is listed too");
  std::filesystem::create_directories(dir.path() / "more");
  testing::writeFile(dir.path() / "more" / "tree.glb", "T");
  LocalFilePicker picker(dialog.acceptedExtensions());
  picker.openAt(dir.path());
  std::vector<std::string> names;
  for (const auto& e : picker.entries()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"more", "Song.MP3", "rock.glb"}));
  picker.activate("rock.glb");
  EXPECT_TRUE(picker.selected("rock.glb"));
  picker.activate("more");
  EXPECT_EQ(picker.dir().filename(), "more");
  picker.activate("tree.glb");
  EXPECT_EQ(picker.selection().size(), 2u);
  EXPECT_TRUE(picker.goTo((dir.path() / "rock.glb").string()));  // already chosen: stays chosen
  EXPECT_EQ(picker.selection().size(), 2u);
  EXPECT_FALSE(picker.goTo("/no/such/place"));
  EXPECT_FALSE(picker.error().empty());

  dialog.open({});
  dialog.choosePaths(picker.selection());
  EXPECT_EQ(dialog.step, CreateAssetDialog::Step::SetName);
  EXPECT_EQ(dialog.itemType, "Mesh Collection");
  dialog.choosePaths({(dir.path() / "gone.glb").string()});
  EXPECT_EQ(dialog.step, CreateAssetDialog::Step::ChooseFiles);
  EXPECT_NE(dialog.error.find("gone.glb"), std::string::npos);
}

class CreateAssetOnService : public ::testing::Test {
 protected:
  CreateAssetOnService() : local(options()), client(local) {}
  static testing::LocalServiceOptions options() {
    testing::LocalServiceOptions o;
    o.area = "dashboard";
    return o;
  }
  testing::LogCapture logs;
  testing::LocalService local;
  testing::ServiceClient client;
};

TEST_F(CreateAssetOnService, UploadsIntoTheAssetsFolderAndRefusesATakenName) {
  CreateAssetDialog dialog(*client.api, client.clock, nullptr);
  dialog.progressIntervalMs = 1;
  std::vector<std::pair<std::string, std::string>> updates;
  dialog.onUpdateFolder = [&](const std::string& a, const std::string& t) { updates.emplace_back(a, t); };
  dialog.open({});
  dialog.chooseFiles({file("a.mp3", std::string(200000, 'a')), file("b.mp3", "bb")});
  client.loop.runTask(dialog.loadAccount());
  ASSERT_TRUE(dialog.space);
  EXPECT_EQ(dialog.space->rfind("Available space after uploading: ", 0), 0u);
  dialog.name = "Birds";
  ASSERT_TRUE(client.loop.runTask(dialog.submit()));
  EXPECT_EQ(dialog.step, CreateAssetDialog::Step::UploadStarted);
  EXPECT_EQ(dialog.progress, 100);
  ASSERT_EQ(updates.size(), 1u);
  Json typeFolder = client.loop.runTask(client.api->getFolder(updates[0].second));
  EXPECT_EQ(typeFolder["name"], "audio");
  EXPECT_EQ(typeFolder["parent"], updates[0].first);
  Json assets = client.loop.runTask(client.api->getFolder(updates[0].first));
  EXPECT_EQ(assets["name"], "assets");

  // The same name again: back to naming, nothing uploaded, that name refused.
  dialog.open({});
  dialog.chooseFiles({file("c.mp3"), file("d.mp3")});
  dialog.name = "Birds";
  EXPECT_FALSE(client.loop.runTask(dialog.submit()));
  EXPECT_EQ(dialog.step, CreateAssetDialog::Step::SetName);
  EXPECT_EQ(dialog.error, "An asset with this name already exists.");
  EXPECT_EQ(dialog.nameError(), "An asset with this name already exists.");
  EXPECT_FALSE(dialog.canSubmit());
  dialog.name = "More Birds";
  EXPECT_TRUE(dialog.canSubmit());
  EXPECT_TRUE(client.loop.runTask(dialog.submit()));
  EXPECT_EQ(updates.size(), 2u);
}

TEST_F(CreateAssetOnService, AFailureShowsItsOwnText) {
  CreateAssetDialog dialog(*client.api, client.clock, nullptr);
  dialog.open({"group", std::string("0123456789abcdef01234567"), "assets", std::nullopt});
  dialog.chooseFiles({file("rock.glb")});
  EXPECT_FALSE(client.loop.runTask(dialog.submit()));
  EXPECT_EQ(dialog.step, CreateAssetDialog::Step::Error);
  EXPECT_EQ(dialog.message.rfind("Error: ", 0), 0u);
  EXPECT_GT(dialog.message.size(), 7u);
}

}  // namespace
}  // namespace q::dashboard
