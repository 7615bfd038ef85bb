// Uploads and the asset creator against the real local platform service:
// upload progress, the file kinds and the detection rules, zip archives,
// and assets made from one file and from several.
#include <gtest/gtest.h>
#include <zip.h>

#include <memory>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "platform/jobs/asset_creator.hpp"
#include "platform/jobs/job_manager.hpp"
#include "platform/jobs/uploads.hpp"
#include "testsupport/local_service.hpp"
#include "testsupport/log_capture.hpp"
#include "testsupport/scratch.hpp"

namespace q {
namespace {

// The bytes are shared as a const string; the MIME type is empty unless given.
LocalFile file(std::string name, std::string bytes, std::string mime = {}) {
  return LocalFile{std::move(name), std::move(mime), std::make_shared<const std::string>(std::move(bytes))};
}

// A zip archive of (path, bytes) entries, made with libzip in a scratch file.
std::string makeZip(const std::filesystem::path& where, const std::vector<std::pair<std::string, std::string>>& files) {
  int error = 0;
  zip_t* z = zip_open(where.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(z, nullptr);
  // zip_source_buffer with freep 0 borrows the pointer, and libzip reads the data at zip_close.
  // reserve keeps push_back from reallocating, so the borrowed strings stay put until then.
  std::vector<std::string> keep;
  keep.reserve(files.size());
  for (const auto& [name, bytes] : files) {
    keep.push_back(bytes);
    zip_source_t* s = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  // zip_close writes the archive, and the bytes are then read back from the scratch file.
  EXPECT_EQ(zip_close(z), 0);
  return *LocalFile::read(where.string()).bytes;
}

TEST(FileKinds, ExtensionsAndDetection) {
  EXPECT_EQ(supportedExtensions(),
            (std::vector<std::string>{".GLB", ".HDR", ".JPEG", ".JPG", ".LUA", ".MP3", ".OTF", ".PNG", ".TTF"}));
  EXPECT_EQ(fileKindOf("jpg").itemType, "Image");
  EXPECT_EQ(fileKindOf("JPG").type, "Unsupported");  // compared as written
  EXPECT_EQ(standardAssetFolder("Mesh Collection"), "");
  EXPECT_EQ(standardAssetFolder("Particle System"), "particle systems");

  struct Case {
    std::vector<std::string> names;
    bool valid;
    std::string outcome;  // the asset type, or the reason
  };
  // Each row gives the file names, whether detection succeeds, and the expected asset type or the
  // refusal text. Two PNGs are usable files but not a collection, "a.JPG" is unsupported so
  // nothing is usable, and a GLB with a PNG is mixed.
  const std::vector<Case> cases{
      {{"a.mp3", "b.mp3"}, true, "Audio Collection"},
      {{"a.glb", "b.glb", "c.glb"}, true, "Mesh Collection"},
      {{"a.glb"}, true, "Mesh"},
      {{"a.glb", "b.png"}, false,
       "Mixed item types found. To create an asset, upload a single type of file for example only meshes."},
      {{"a.png", "b.png"}, false, "Cannot create collections of this type."},
      {{"a.JPG"}, false, "There are no files we can use to create an asset."},
      {{}, false, "There are no files we can use to create an asset."},
  };
  for (const auto& c : cases) {
    std::vector<LocalFile> files;
    for (const auto& n : c.names) files.push_back(file(n, "x"));
    // Every file holds "x", so only the names decide each outcome.
    AssetDetection d = AssetCreator::detectAssets(processUploads(files));
    EXPECT_EQ(d.valid, c.valid) << ::testing::PrintToString(c.names);
    EXPECT_EQ(d.valid ? d.assetType : d.reason, c.outcome) << ::testing::PrintToString(c.names);
  }
}

TEST(FileKinds, ZipArchivesGiveOneEntryPerVisibleFile) {
  testing::ScratchDir dir("jobs");
  std::string zip = makeZip(dir.path() / "a.zip",
                            {{"rock.glb", "GLB"}, {".DS_Store", "junk"}, {"sub/.hidden.png", "p"}, {"sub/tree.glb", "T"}});
  auto entries = processUploads({file("models.zip", zip, "application/zip")});
  // ".DS_Store" and "sub/.hidden.png" are dropped as hidden, leaving two entries. Entries keep
  // their path inside the archive, and size counts the bytes: "GLB" gives 3.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "rock.glb");
  EXPECT_EQ(entries[0].itemType, "Mesh");
  EXPECT_EQ(entries[0].size, 3u);
  EXPECT_EQ(entries[1].name, "sub/tree.glb");
  EXPECT_EQ(*entries[1].blob, "T");

  testing::LogCapture logs;
  // A file with a zip MIME type that is not a zip gives no entries and a logged error instead of
  // an exception.
  EXPECT_TRUE(processUploads({file("broken.zip", "not a zip", "application/x-zip-compressed")}).empty());
  EXPECT_TRUE(logs.contains("Error reading the ZIP file:"));
}

class AssetsOnService : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a new client and JobManager on the fixture's shared service.
    client = std::make_unique<testing::ServiceClient>(service);
    jobs = std::make_unique<JobManager>(*client->api, client->clock);
    Json home = client->loop.runTask(client->api->getHomeFolder());
    // The home folder answer may be either a bare id or a record with `_id`.
    homeId = home.is_string() ? home.get<std::string>() : jsonString(home, "_id");
  }
  void TearDown() override {
    // The JobManager is reset before the client because it holds the client's api.
    jobs.reset();
    client.reset();
  }
  // The item record is shared so that createAssetFromFiles can write the new `_id` into it, which
  // is then checked against the answer's assetItemId.
  Json make(UploadEntries entries, std::string name, std::string type, bool overwrite) {
    // A null repository means no link replacements happen during these creations.
    AssetCreator creator(*client->api, *jobs, nullptr);
    auto item = std::make_shared<Json>(AssetCreator::createNewItem());
    (*item)["name"] = name;
    (*item)["type"] = type;
    Json answer = client->loop.runTask(creator.createAssetFromFiles(entries, homeId, item, overwrite, true));
    EXPECT_EQ((*item)["_id"], answer["assetItemId"]);
    return answer;
  }

  testing::LocalService service;
  std::unique_ptr<testing::ServiceClient> client;
  std::unique_ptr<JobManager> jobs;
  std::string homeId;
};

TEST_F(AssetsOnService, UploadReportsProgressAndAppliesItsOptions) {
  std::vector<int> percents;
  UploadOptions options;
  options.nameOverride = "Main";
  options.flags = {"original", "extra"};
  auto bytes = std::make_shared<const std::string>(300000, 'a');
  std::string id = client->loop.runTask(uploadAndCreate(*client->api, homeId, bytes, "notes.lua", options,
                                                        [&](int p, std::uint64_t, std::uint64_t) { percents.push_back(p); }));
  // The callback must report at least once, end at 100 and never go back. The override name and
  // flags must show on the created item, with filesize matching the 300000 bytes.
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  Json item = client->loop.runTask(client->api->getItem(id));
  EXPECT_EQ(item["name"], "Main");
  EXPECT_EQ(item["flags"], Json::array({"original", "extra"}));
  EXPECT_EQ(item["filesize"], 300000);
}

TEST_F(AssetsOnService, OneFileMakesAnAssetWhoseMainIsTheFile) {
  int quotaEvents = 0;
  client->bus.on<QuotaUpdate>([&](const QuotaUpdate&) { ++quotaEvents; });
  auto entries = std::make_shared<std::vector<UploadEntry>>(processUploads({file("rock.glb", "GLB-DATA")}));
  Json ids = make(entries, "Rock", "Mesh", false);
  // One asset creation emits exactly one QuotaUpdate.
  EXPECT_EQ(quotaEvents, 1);
  // Creating the asset changes the entries themselves: the single file is marked "Skip" with
  // progress 100.
  EXPECT_EQ((*entries)[0].action, "Skip");
  EXPECT_EQ((*entries)[0].progress, 100);
  Json main = client->loop.runTask(client->api->getItem(ids["assetItemId"].get<std::string>()));
  EXPECT_EQ(main["name"], "Main");
  EXPECT_EQ(main["flags"], Json::array({"original"}));
  Json path = client->loop.runTask(client->api->getFolderPath(ids["assetFolderId"].get<std::string>()));
  // The asset folder path must contain "meshes/Rock", the kind's folder followed by the asset
  // name.
  EXPECT_NE(jsonString(path, "path").find("meshes/Rock"), std::string::npos) << path.dump();

  // The folder is taken now: refused without overwrite, replaced with it.
  auto again = std::make_shared<std::vector<UploadEntry>>(processUploads({file("rock.glb", "NEW")}));
  // The second creation in the same folder must throw with exactly this message; ADD_FAILURE is
  // reached only if it returns.
  try {
    make(again, "Rock", "Mesh", false);
    ADD_FAILURE() << "a second asset of the same name was made";
  } catch (const RuntimeException& e) {
    EXPECT_EQ(e.message(), "Cannot create asset, target folder is not empty!");
  }
  // A new entry list is built because the previous call already marked its entries.
  again = std::make_shared<std::vector<UploadEntry>>(processUploads({file("rock.glb", "NEW")}));
  Json replaced = make(again, "Rock", "Mesh", true);
  // Overwriting makes a new main item rather than reusing the old id.
  EXPECT_NE(replaced["assetItemId"], ids["assetItemId"]);
}

TEST_F(AssetsOnService, SeveralSoundsMakeACollectionLinkingEachUpload) {
  auto entries =
      std::make_shared<std::vector<UploadEntry>>(processUploads({file("a.mp3", "AAA"), file("b.mp3", "BBBB")}));
  Json ids = make(entries, "Birds", "Audio Collection", false);
  Json main = client->loop.runTask(client->api->getItem(ids["assetItemId"].get<std::string>()));
  EXPECT_EQ(main["type"], "Audio Collection");
  EXPECT_EQ(main["name"], "Main");
  // Each sound gets an empty "AudioItems[i]->Name" attribute and a link used as
  // "AudioItems[i]->Audio", in upload order.
  EXPECT_EQ(main["attributes"]["AudioItems[0]->Name"], "");
  EXPECT_EQ(main["attributes"]["AudioItems[1]->Name"], "");
  ASSERT_EQ(main["links"].size(), 2u);
  EXPECT_EQ(main["links"][1]["usage"], "AudioItems[1]->Audio");
  Json second = client->loop.runTask(client->api->getItem(main["links"][1]["to"].get<std::string>()));
  // The linked item is named after the file without its extension ("b"), and its filesize 4 is the
  // length of "BBBB".
  EXPECT_EQ(second["name"], "b");
  EXPECT_EQ(second["filesize"], 4);

  // A wrong type for these files is refused before anything is made.
  auto sounds = std::make_shared<std::vector<UploadEntry>>(processUploads({file("c.mp3", "C"), file("d.mp3", "D")}));
  EXPECT_THROW(make(sounds, "Other", "Audio", false), RuntimeException);
}

}  // namespace
}  // namespace q
