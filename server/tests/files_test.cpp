// Uploads, downloads, attachments and quotas against the running service.
#include <fstream>
#include <iterator>
#include <thread>

#include "server/blob_store.hpp"
#include "server/crypto.hpp"
#include "server/tests/harness.hpp"

namespace qt {
namespace {

// ServiceTest with the upload limit set to 8 << 20 bytes (8,388,608).
class FilesTest : public ServiceTest {
 protected:
  void configure(q::server::ServiceConfig& config) override { config.maxUploadBytes = 8 << 20; }

  // Counts every regular file under dir/blobs at any depth, including files the store did not
  // write.
  std::size_t blobCount() {
    std::size_t n = 0;
    // The bool from is_regular_file adds 0 or 1.
    for (auto& e : fs::recursive_directory_iterator(dir / "blobs")) n += e.is_regular_file();
    return n;
  }
};

// A single uploaded script is checked through its record, its download headers, byte ranges, name
// clashes, overwrite and file replacement. The upload answers with the new item's id as its data.
TEST_F(FilesTest, UploadAndDownloadWithHeadersAndRanges) {
  auto a = account("alice");
  auto& c = *a.client;
  std::string folder = newFolder(c, a.home, "files");
  std::string content = "print('hello')\n";
  auto up = c.upload("item/uploadAndCreate/" + folder, "hello.lua", content);
  ASSERT_EQ(up.status, 200) << up.body;
  std::string id = up.data();
  auto item = c.get("item/" + id).data();
  // The record takes the file name without its extension, "hello", and the type Script for a .lua
  // file. filesize is the 15 bytes of content.
  EXPECT_EQ(item["name"], "hello");
  EXPECT_EQ(item["type"], "Script");
  EXPECT_EQ(item["filesize"], content.size());

  auto down = c.get("item/download/" + id);
  ASSERT_EQ(down.status, 200);
  EXPECT_EQ(down.body, content);
  EXPECT_EQ(down.header("sha256-hash"), q::server::crypto::sha256Hex(content));
  EXPECT_EQ(down.header("tessel-itemname"), "hello");
  EXPECT_EQ(down.header("tessel-itemtype"), "Script");
  EXPECT_EQ(down.header("content-type"), "text/x-lua");
  EXPECT_EQ(c.get("item/hash/" + id).data(), q::server::crypto::sha256Hex(content));

  struct RangeCase {
    const char* range;
    int status;
    std::string body;
  };
  // Ranges are inclusive over the 15-byte content. "bytes=0-4" gives 5 bytes, "print". "bytes=6-"
  // runs from byte 6 to the end, and "bytes=-3" gives the last 3 bytes, "')\n". A range that
  // starts past the end, or one that is not numeric, gets 416.
  for (auto& rc : std::vector<RangeCase>{{"bytes=0-4", 206, "print"},
                                         {"bytes=6-", 206, content.substr(6)},
                                         {"bytes=-3", 206, content.substr(content.size() - 3)},
                                         {"bytes=100-200", 416, ""},
                                         {"bytes=x-y", 416, ""}}) {
    // send takes the full /api path and adds the range header to the ones it sets itself.
    auto r = c.send(http::verb::get, "/api/item/download/" + id, {}, {{"range", rc.range}});
    EXPECT_EQ(r.status, rc.status) << rc.range;
    if (rc.status == 206) {
      EXPECT_EQ(r.body, rc.body) << rc.range;
    }
  }

  // A JSON file never looks like an envelope to the client.
  auto json = c.upload("item/uploadAndCreate/" + folder, "data.json", R"({"result":"success"})", "application/json");
  ASSERT_EQ(json.status, 200) << json.body;
  auto jdown = c.get("item/download/" + json.data().get<std::string>());
  // rfind with a start of 0 returns npos when the content-type does not begin with
  // application/json.
  EXPECT_EQ(jdown.header("content-type").rfind("application/json", 0), std::string::npos);
  EXPECT_EQ(c.get("item/" + json.data().get<std::string>()).data()["type"], "Structured Data");

  // Name collisions: refused, or replaced in place with overwrite.
  EXPECT_EQ(c.upload("item/uploadAndCreate/" + folder, "hello.lua", "x").status, 409);
  // With overwrite=true the same name replaces the file of the existing item and keeps its id. The
  // flags and visibility from the query are applied too, and after this the public route answers
  // 200.
  auto over = c.upload("item/uploadAndCreate/" + folder + "?overwrite=true&flags=original&visibility=3", "hello.lua", "v2");
  ASSERT_EQ(over.status, 200) << over.body;
  EXPECT_EQ(over.data(), id);
  EXPECT_EQ(c.get("item/download/" + id).body, "v2");
  EXPECT_EQ(c.get("item/" + id).data()["flags"][0], "original");
  EXPECT_EQ(c.get("item/public/" + id).status, 200);
  // The x-override-name header sets the item's name to "Main" in place of the file's stem.
  auto named = c.upload("item/uploadAndCreate/" + folder, "whatever.glb", "glb", "model/gltf-binary", {{"x-override-name", "Main"}});
  EXPECT_EQ(c.get("item/" + named.data().get<std::string>()).data()["name"], "Main");

  // Replacing the file of an existing item.
  auto replaced = c.upload("item/upload/" + id + "?keepThumbnails=true", "script.lua", "v3");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(c.get("item/download/" + id).body, "v3");
  EXPECT_EQ(c.get("item/" + id).data()["filename"], "script.lua");
}

TEST_F(FilesTest, AttachmentsAndThumbnails) {
  auto a = account("alice");
  auto& c = *a.client;
  std::string folder = newFolder(c, a.home, "files");
  std::string id = c.upload("item/uploadAndCreate/" + folder, "img.png", "PNGDATA", "image/png").data();
  // Attachments are addressed as kind and then further path parts. The LOD one is stored under
  // "undefined/1", and "undefined/0" is never written, so it answers 404.
  ASSERT_EQ(c.upload("item/attachment/" + id + "/preview/720", "p.png", "preview-720", "image/png").status, 200);
  ASSERT_EQ(c.upload("item/attachment/" + id + "/lod/undefined/1", "l.glb", "lod-1", "model/gltf-binary").status, 200);
  ASSERT_EQ(c.upload("item/thumbnail/128/" + id, "t.png", "thumb", "image/png").status, 200);
  EXPECT_EQ(c.get("item/attachment/" + id + "/preview/720").body, "preview-720");
  EXPECT_EQ(c.get("item/attachment/" + id + "/lod/undefined/1").body, "lod-1");
  EXPECT_EQ(c.get("item/attachment/" + id + "/lod/undefined/0").status, 404);
  auto thumb = c.get("item/thumbnail/" + id + "/128");
  EXPECT_EQ(thumb.body, "thumb");
  EXPECT_EQ(thumb.header("content-type"), "image/png");
  // The item was never made public, so the public thumbnail route answers 403.
  EXPECT_EQ(c.get("item/publicthumbnail/" + id + "/128").status, 403);
  auto agg = c.get("item/aggregate/" + id + "?withAttachmentInfo=true").data();
  // The three uploads show as 3 attachments, and the thumbnail is also listed once under
  // thumbnails.
  EXPECT_EQ(agg["attachments"].size(), 3u);
  EXPECT_EQ(agg["thumbnails"].size(), 1u);
  // Deleting by kind alone removes the 720 preview, which then answers 404.
  ASSERT_EQ(c.send(http::verb::delete_, "/api/item/attachment/" + id + "/preview").status, 200);
  EXPECT_EQ(c.get("item/attachment/" + id + "/preview/720").status, 404);
}

// Uploaded PNG and JPEG images get thumbnails and previews, made after the
// answer; never larger than the image; none of a kind the item omits.
TEST_F(FilesTest, ImagesGetThumbnailsAndPreviews) {
  auto a = account("alice");
  auto& c = *a.client;
  // Reads a whole fixture file from Q_SOURCE_DIR/server/tests/fixtures. A missing file gives an
  // empty string.
  auto fixture = [](const std::string& name) {
    const char* src = std::getenv("Q_SOURCE_DIR");
    std::ifstream in(fs::path(src ? src : ".") / "server/tests/fixtures" / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  // Thumbnails and previews are made after the upload has been answered. This polls the item up to
  // 200 times 25 ms apart, about 5 s, until it lists at least want attachments. It returns the
  // last list, which may be shorter.
  auto attachmentsOf = [&](const std::string& id, std::size_t want) {
    Json list;
    for (int i = 0; i < 200; ++i) {
      list = c.get("item/" + id).data().value("attachments", Json::array());
      if (list.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return list;
  };
  // Width and height from a PNG's header.
  auto sizeOf = [](const std::string& png) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(png.at(i)); };
    // A PNG has an 8-byte signature and then the IHDR chunk, whose 4-byte big-endian width and
    // height start at bytes 16 and 20. Only the low two bytes of each are read, which is enough
    // for sizes below 65536. at() throws on a body shorter than 24 bytes.
    return std::pair<int, int>((at(18) << 8) | at(19), (at(22) << 8) | at(23));
  };

  struct Case {
    const char* file;
    const char* type;
    std::pair<int, int> thumb32, thumb128, preview1080;
  };
  // The longest side is scaled down to the requested size but never up. So 300x150 gives 32x16 and
  // 128x64, and its 1080 preview stays 300x150. The 100x80 JPEG gives 32x26, since 80·32/100 =
  // 25.6 is rounded, and keeps 100x80 for both 128 and 1080. Thumbnails are PNG in both cases.
  for (const Case& k : {Case{"gradient-300x150.png", "image/png", {32, 16}, {128, 64}, {300, 150}},
                        Case{"gradient-100x80.jpg", "image/jpeg", {32, 26}, {100, 80}, {100, 80}}}) {
    SCOPED_TRACE(k.file);
    std::string id = c.upload("item/uploadAndCreate/" + a.home, k.file, fixture(k.file), k.type).data();
    ASSERT_EQ(attachmentsOf(id, 6).size(), 6u);
    auto thumb = c.get("item/thumbnail/" + id + "/32");
    EXPECT_EQ(thumb.header("content-type"), "image/png");
    EXPECT_EQ(sizeOf(thumb.body), k.thumb32);
    EXPECT_EQ(sizeOf(c.get("item/thumbnail/" + id + "/128").body), k.thumb128);
    EXPECT_EQ(sizeOf(c.get("item/attachment/" + id + "/preview/1080").body), k.preview1080);
  }

  // The item is created without an image, marked to skip preview generation, and only then given a
  // PNG. It must get exactly 3 attachments, all of them thumbnails.
  std::string omitting = c.upload("item/uploadAndCreate/" + a.home, "later.bin", "not yet an image").data();
  ASSERT_EQ(c.get("item/setOmitPreviewGeneration/" + omitting + "/true").status, 200);
  ASSERT_EQ(c.upload("item/upload/" + omitting, "now.png", fixture("gradient-300x150.png"), "image/png").status, 200);
  Json made = attachmentsOf(omitting, 3);
  ASSERT_EQ(made.size(), 3u);
  for (auto& att : made) EXPECT_EQ(att["name"], "thumbnail");
}

TEST_F(FilesTest, QuotaIsRefusedWith413BeforeAnythingIsStored) {
  // Quota of 100·1024 = 102,400 bytes. The first 61,440-byte upload fits, and a second one would
  // bring the total to 122,880, so it must get 413.
  auto a = account("alice", false, 100 * 1024);
  auto& c = *a.client;
  std::string folder = newFolder(c, a.home, "files");
  ASSERT_EQ(c.upload("item/uploadAndCreate/" + folder, "a.bin", std::string(60 * 1024, 'a')).status, 200);
  std::size_t blobs = blobCount();
  auto refused = c.upload("item/uploadAndCreate/" + folder, "b.bin", std::string(60 * 1024, 'b'));
  EXPECT_EQ(refused.status, 413);
  EXPECT_FALSE(refused.error().empty());
  // The refusal must leave no new blob, no second item and nothing in dir/tmp.
  EXPECT_EQ(blobCount(), blobs);
  EXPECT_EQ(c.get("item/infolder/" + folder).data().size(), 1u);
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
  // Copies count too.
  std::string id = c.get("item/infolder/" + folder).data()[0]["_id"];
  // A copy of the 61,440-byte item would also exceed the quota.
  EXPECT_EQ(c.post("item/copy", {{"sourceItemIds", {id}}, {"destFolderId", folder}}).status, 413);
  // The quota shows in the account record.
  auto me = c.get("auth/me").data();
  // storageUsedGb counts bytes divided by 1e9, so 61,440 bytes read as 6.144e-5.
  EXPECT_NEAR(me["storageUsedGb"].get<double>(), 60 * 1024 / 1e9, 1e-9);
  // A second client keeps working after the refusal.
  EXPECT_EQ(c.get("auth/me").status, 200);
}

TEST_F(FilesTest, OversizedUploadsAndBadMultipartAreRefused) {
  auto a = account("alice");
  auto& c = *a.client;
  std::string folder = newFolder(c, a.home, "files");
  // 9 << 20 bytes is above the 8 MiB limit, so this gets 413. The 5 << 20 upload below fits.
  EXPECT_EQ(c.upload("item/uploadAndCreate/" + folder, "big.bin", std::string(9 << 20, 'x')).status, 413);
  std::string big(5 << 20, '\0');
  // The bytes follow i·7 + i/4096, truncated to a char, so almost no two neighbouring regions are
  // alike and a misplaced chunk would change the download.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  auto ok = c.upload("item/uploadAndCreate/" + folder, "five.bin", big);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(c.get("item/download/" + ok.data().get<std::string>()).body, big);

  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
  };
  // Each case is a malformed body for the upload route: a wrong content type, a missing boundary,
  // a part cut short before its boundary, and a body without a "file" part. Each must get 400 with
  // an error text, and dir/tmp must be empty afterwards.
  std::vector<Case> cases = {
      {"not multipart", "application/json", "{}"},
      {"no boundary", "multipart/form-data", "--x\r\n"},
      {"truncated part", "multipart/form-data; boundary=xyz", "--xyz\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc"},
      {"no file part", "multipart/form-data; boundary=xyz",
       "--xyz\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nabc\r\n--xyz--\r\n"},
  };
  for (auto& cs : cases) {
    auto r = c.send(http::verb::post, "/api/item/uploadAndCreate/" + folder, cs.body, {{"content-type", cs.contentType}});
    EXPECT_EQ(r.status, 400) << cs.name;
    EXPECT_FALSE(r.error().empty()) << cs.name;
  }
  EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

TEST_F(FilesTest, SecureDownloadLinksServeRangesUntilTheyExpire) {
  auto alice = account("alice");
  auto bob = account("bob");
  std::string content = "0123456789abcdef";
  std::string id = alice.client->upload("item/uploadAndCreate/" + alice.home, "data.bin", content).data();
  std::string plain = newItem(*alice.client, alice.home, "no file", "Scene");

  auto link = alice.client->get("item/requestsecuredownload/" + id);
  ASSERT_EQ(link.status, 200) << link.body;
  std::string url = link.data().value("url", "");
  std::string prefix = "http://127.0.0.1:" + std::to_string(port());
  ASSERT_EQ(url.rfind(prefix + "/api/item/securedownload/", 0), 0u) << url;
  std::string target = url.substr(prefix.size());

  // The link is the credential: no token needed, and never logged.
  auto level = q::log::level();
  // The log level is raised to Debug only around the one request and then restored. The log must
  // name the route but never the link's last path segment.
  q::log::setLevel(q::log::Level::Debug);
  logs.clear();
  Client anyone(port());
  auto whole = anyone.send(http::verb::get, target);
  q::log::setLevel(level);
  EXPECT_TRUE(logs.contains("securedownload"));
  EXPECT_FALSE(logs.contains(target.substr(target.rfind('/') + 1)));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, content);
  EXPECT_EQ(whole.header("sha256-hash"), q::server::crypto::sha256Hex(content));
  // Ranges work on the link the same way as on item/download.
  auto part = anyone.send(http::verb::get, target, "", {{"range", "bytes=4-7"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "4567");

  struct Case {
    const char* name;
    Client* client;
    std::string item;
    int status;
  };
  // Requesting a link needs read access to an item that has a file. Another user's private item
  // gives 403, and an item without a file or an unknown id gives 404.
  for (auto& cs : std::vector<Case>{{"other user's private item", bob.client.get(), id, 403},
                                     {"item without a file", alice.client.get(), plain, 404},
                                     {"unknown item", alice.client.get(), std::string(24, 'a'), 404}}) {
    EXPECT_EQ(cs.client->get("item/requestsecuredownload/" + cs.item).status, cs.status) << cs.name;
  }
  // An unknown 64-character link, and a link whose path holds encoded "../" parts, both answer
  // 404.
  EXPECT_EQ(anyone.send(http::verb::get, "/api/item/securedownload/" + std::string(64, 'f')).status, 404);
  EXPECT_EQ(anyone.send(http::verb::get, "/api/item/securedownload/..%2F..%2Fplatform.db").status, 404);

  // The test clock moves forward 61 minutes (3,660,000 ms), after which the same link answers 404.
  offsetMs += 61 * 60 * 1000;
  EXPECT_EQ(anyone.send(http::verb::get, target).status, 404);
}

// Five files are under blobs here: gone, kept, shared, the LOD attachment and notes.txt. The copy
// of shared adds none, because it uses the same blob.
TEST_F(FilesTest, CleanUpRemovesOnlyFilesNoItemNames) {
  auto a = account("alice");
  auto& c = *a.client;
  std::string gone = c.upload("item/uploadAndCreate/" + a.home, "gone.bin", "content of gone").data();
  std::string kept = c.upload("item/uploadAndCreate/" + a.home, "kept.bin", "content of kept").data();
  std::string shared = c.upload("item/uploadAndCreate/" + a.home, "shared.bin", "content shared").data();
  ASSERT_EQ(c.upload("item/attachment/" + kept + "/lod/0", "lod.bin", "an attachment").status, 200);
  std::string sub = newFolder(c, a.home, "copies");
  ASSERT_EQ(c.post("item/copy", {{"sourceItemIds", {shared}}, {"destFolderId", sub}}).status, 200);
  ASSERT_EQ(c.del("item", {{"id", {gone, shared}}}).status, 200);
  // Not ours: never touched.
  fs::create_directories(dir / "blobs" / "zz");
  std::ofstream(dir / "blobs" / "zz" / "notes.txt") << "x";
  ASSERT_EQ(blobCount(), 5u);

  // Only gone's blob has nothing left referring to it. shared's blob stays for its copy, and
  // notes.txt stays because it is not in the store's layout. A second run finds nothing more to
  // remove.
  EXPECT_EQ(service->removeUnreferencedFiles(), 1u);
  EXPECT_EQ(blobCount(), 4u);
  EXPECT_TRUE(fs::exists(dir / "blobs" / "zz" / "notes.txt"));
  EXPECT_EQ(c.get("item/download/" + kept).body, "content of kept");
  EXPECT_EQ(c.get("item/attachment/" + kept + "/lod/0").body, "an attachment");
  auto copies = c.get("item/infolder/" + sub).data();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(c.get("item/download/" + copies[0]["_id"].get<std::string>()).body, "content shared");
  EXPECT_EQ(service->removeUnreferencedFiles(), 0u);
}

// Works on a BlobStore directly, with no service running.
TEST_F(FilesTest, CleanUpKeepsABlobWhoseRowIsNotCommittedYet) {
  q::server::BlobStore store(dir, false);
  // An upload holds its reference (and pin) from writing the blob until its
  // row is committed; an existing copy of the same content is pinned too.
  auto first = store.putBytes("in flight");
  auto second = store.putBytes("in flight");
  // The same content is stored twice. While either result still holds its pin, an empty reference
  // set removes nothing. Once both pins are reset, the single blob that both share is removed.
  EXPECT_EQ(store.removeUnreferenced({}), 0u);
  first.pin.reset();
  EXPECT_EQ(store.removeUnreferenced({}), 0u);
  second.pin.reset();
  EXPECT_EQ(store.removeUnreferenced({}), 1u);
  EXPECT_FALSE(store.exists(first.hash));
}

}  // namespace
}  // namespace qt
