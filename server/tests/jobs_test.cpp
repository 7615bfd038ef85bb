// Jobs end to end against the real service: each job type with its log,
// packages and zips read back, rights, quota, bad input and a restart.
#include <sys/stat.h>
#include <zip.h>

#include <set>
#include <thread>

#include "formats/package_file.hpp"
#include "server/sqlite_store.hpp"
#include "server/zip_writer.hpp"
#include "server/tests/harness.hpp"

namespace qt {
namespace {

// Job parameters travel as a list of name/value objects.
Json param(const std::string& name, Json value) { return {{"name", name}, {"value", std::move(value)}}; }

// Job elements name an id and whether it is a folder.
Json element(const std::string& id, bool folder = false) { return {{"_id", id}, {"isFolder", folder}}; }

// Starts a job and waits for its end; answers the job record.
Json runJob(Client& c, const std::string& type, Json elements, Json parameters, Json required = Json::object()) {
  // required is sent as requiredParameters; the export tests pass the target os there.
  auto r = c.post("job", {{"type", type},
                          {"elements", std::move(elements)},
                          {"parameters", std::move(parameters)},
                          {"requiredParameters", std::move(required)}});
  EXPECT_EQ(r.status, 200) << r.body;
  // If the start failed the id is empty, the loop is skipped and a null Json is answered after the
  // failure.
  std::string id = r.data().is_string() ? r.data().get<std::string>() : "";
  // Polls every 25 ms up to 400 times, about ten seconds; tests read state 3 as finished well and
  // 2 as failed with an error.
  for (int i = 0; i < 400 && !id.empty(); ++i) {
    Json job = c.get("job/state/" + id).data();
    if (job.value("state", 0) >= 2) return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ADD_FAILURE() << "job " << id << " did not end";
  return Json();
}

// Splits a job log into lines at '\n' and each line into fields at ';': "CLONED;a;b\nX" gives
// [["CLONED","a","b"],["X"]]; a trailing newline adds no empty line and an empty log gives no
// lines.
std::vector<std::vector<std::string>> logLines(const Json& job) {
  std::vector<std::vector<std::string>> out;
  std::string log = job.value("log", "");
  std::size_t pos = 0;
  while (pos < log.size()) {
    auto nl = log.find('\n', pos);
    std::string line = log.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    std::vector<std::string> fields;
    std::size_t f = 0;
    while (true) {
      auto semi = line.find(';', f);
      fields.push_back(line.substr(f, semi == std::string::npos ? std::string::npos : semi - f));
      if (semi == std::string::npos) break;
      f = semi + 1;
    }
    out.push_back(std::move(fields));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// name -> bytes of every entry of a zip, and the unix modes.
struct ZipListing {
  std::map<std::string, std::string> files;
  std::map<std::string, unsigned> modes;
};

ZipListing listZip(const std::string& bytes) {
  ZipListing out;
  zip_error_t error;
  zip_error_init(&error);
  // The last-but-one argument 0 keeps libzip from freeing the buffer, so bytes must outlive z; z
  // is discarded before returning.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &error) : nullptr;
  if (!z) {
    ADD_FAILURE() << "not a zip: " << zip_error_strerror(&error);
    // A failed open does not take the source, so it is freed here.
    if (src) zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    // Each entry is read whole by its stored size; a failed open leaves it zero-filled.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (f) {
      zip_fread(f, data.data(), st.size);
      zip_fclose(f);
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
    out.files[st.name] = data;
    // The upper 16 bits of the external attributes hold the unix mode, and 0777 keeps only the
    // permission bits, so a 0100755 file gives 0755.
    out.modes[st.name] = (attributes >> 16) & 0777;
  }
  // Closes without writing anything back.
  zip_discard(z);
  return out;
}

class JobsTest : public ServiceTest {
 protected:
  // A small game: Main (Project) -> Scene -> Material, Script with a file;
  // a subfolder "published" and one "scripts".
  struct Game {
    // Gold, Scene and Main sit in the game folder itself and the script in scripts, so the game
    // folder holds three items.
    std::string folder, main, scene, material, script, scripts, published;
  };
  // Items are made leaves first because the scene links the material and the script, and Main
  // links the scene.
  Game makeGame(Client& c, const std::string& parent, const std::string& name = "Game") {
    Game g;
    g.folder = newFolder(c, parent, name);
    g.scripts = newFolder(c, g.folder, "scripts");
    g.published = newFolder(c, g.folder, "published");
    g.material = newItem(c, g.folder, "Gold", "Material", {{"attributes", {{"DiffuseColor", {{"r", 255}}}}}});
    // The upload answers the new item's id as data.
    g.script = c.upload("item/uploadAndCreate/" + g.scripts, "spin.lua", "print('spin')", "text/x-lua").data();
    g.scene = newItem(c, g.folder, "Scene", "Scene",
                      {{"attributes", {{"Scenegraph[0]#type", "Box"}, {"Scenegraph[0]->Name", "Crate"}}},
                       {"links", Json::array({{{"to", g.material}, {"usage", "Scenegraph[0]->Material"}},
                                              {{"to", g.script}, {"usage", "Scenegraph[0]#scripts[0]#item"}}})}});
    g.main = newItem(c, g.folder, "Main", "Project",
                     {{"flags", {"original"}}, {"links", Json::array({{{"to", g.scene}, {"usage", "Scenes[0]->Scene"}}})}});
    return g;
  }

  // The last log line reads PACKAGED;<main id>;<package id>; at() throws on a short line instead
  // of reading past it.
  std::string package(Client& c, const Game& g, const std::string& dest) {
    Json job = runJob(c, "JS:CreatePackage", Json::array({element(g.main)}),
                      Json::array({param("Folders To Include", g.scripts), param("Destination Folder", dest),
                                   param("Item Name", "Game 1.0"), param("Make Public", false),
                                   param("Copy External", true)}));
    EXPECT_EQ(job.value("state", 0), 3) << job.dump();
    auto lines = logLines(job);
    EXPECT_EQ(lines.back().at(0), "PACKAGED");
    EXPECT_EQ(lines.back().at(1), g.main);
    return lines.back().at(2);
  }

  Json items(Client& c, const std::string& folder) {
    return c.get("item/infolder/" + folder).data();
  }
};

TEST_F(JobsTest, CloneItemDeepAndShallowWithTheirLogs) {
  auto a = account("alice");
  auto& c = *a.client;
  Game g = makeGame(c, a.home);
  std::string dest = newFolder(c, a.home, "copies");

  Json shallow = runJob(c, "JS:CloneItem", Json::array({element(g.scene)}),
                        Json::array({param("Deep Clone", false), param("Destination Folder", dest),
                                     param("Exclude Types", ""), param("Make Private", true)}));
  // Success is state 3 and one log line, CLONED;<source>;<clone>.
  ASSERT_EQ(shallow.value("state", 0), 3) << shallow.dump();
  auto lines = logLines(shallow);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0][0], "CLONED");
  EXPECT_EQ(lines[0][1], g.scene);
  Json clone = c.get("item/" + lines[0][2]).data();
  EXPECT_EQ(clone["folder"], dest);
  // The clone lands in dest but still links the original material.
  EXPECT_EQ(clone["links"][0]["to"], g.material) << "a shallow clone keeps its links";

  // Deep, leaving scripts out: dependencies first, the main item last, and
  // the clones link to each other.
  Json deep = runJob(c, "JS:CloneItem", Json::array({element(g.main)}),
                     Json::array({param("Deep Clone", true), param("Destination Folder", dest),
                                  param("Exclude Types", "Script"), param("Make Private", false)}));
  ASSERT_EQ(deep.value("state", 0), 3) << deep.dump();
  lines = logLines(deep);
  ASSERT_EQ(lines.size(), 3u) << deep.dump();
  EXPECT_EQ(lines.back()[1], g.main);
  std::map<std::string, std::string> newId;
  // Field 1 is the source id and field 2 its clone, giving a source-to-clone map.
  for (auto& l : lines) newId[l[1]] = l[2];
  Json main = c.get("item/" + newId[g.main]).data();
  EXPECT_EQ(main["links"][0]["to"], newId[g.scene]);
  Json scene = c.get("item/" + newId[g.scene]).data();
  // The shallow clone above already took "Scene" in dest.
  EXPECT_EQ(scene["name"], "Scene (1)") << "the shallow clone took the name";
  EXPECT_EQ(scene["links"][0]["to"], newId[g.material]);
  EXPECT_EQ(scene["links"][1]["to"], g.script) << "an excluded type stays shared";
}

TEST_F(JobsTest, CloneFolderCopiesTheTreeAndLeavesIgnoredSubfolders) {
  auto a = account("alice");
  auto& c = *a.client;
  Game g = makeGame(c, a.home);
  // A Package in published gives the ignored subfolder content whose absence the copy shows.
  newItem(c, g.published, "Old package", "Package");
  Json job = runJob(c, "JS:CloneFolder", Json::array({element(g.folder, true)}),
                    Json::array({param("Destination Folder", a.home), param("Folder Name", "Game copy"),
                                 param("Ignore External", true), param("Ignored Subfolder Names", "published")}));
  ASSERT_EQ(job.value("state", 0), 3) << job.dump();
  // The copy's folder id is the third field of the last log line.
  std::string copy = logLines(job).back().at(2);
  std::set<std::string> subfolders;
  Json listing = c.get("folder/infolder/" + copy).data();
  for (auto& f : listing["children"]) subfolders.insert(f.value("name", ""));
  // published is left out by name, so scripts is the only subfolder copied.
  EXPECT_EQ(subfolders, std::set<std::string>{"scripts"});
  Json copied = items(c, copy);
  std::map<std::string, Json> byName;
  for (auto& it : copied) byName[it["name"]] = it;
  ASSERT_EQ(byName.count("Main"), 1u) << copied.dump();
  ASSERT_EQ(byName.count("Scene"), 1u);
  EXPECT_EQ(byName["Main"]["links"][0]["to"], byName["Scene"]["_id"]);
  // The script sits inside the copied folder, so the scene's link to it points at its clone.
  EXPECT_NE(byName["Scene"]["links"][1]["to"], g.script) << "the script inside the folder was cloned too";

  // The same name again: refused, nothing made.
  Json again = runJob(c, "JS:CloneFolder", Json::array({element(g.folder, true)}),
                      Json::array({param("Destination Folder", a.home), param("Folder Name", "Game copy")}));
  // A second copy under the same name fails with state 2 and the collision message.
  EXPECT_EQ(again.value("state", 0), 2);
  EXPECT_EQ(again.value("error", ""), "Folder or item with that name already exists");
}

TEST_F(JobsTest, PackageReadsBackEqualAndUnpacksIntoANewGame) {
  auto a = account("alice");
  auto& c = *a.client;
  Game g = makeGame(c, a.home);
  std::string pkg = package(c, g, g.published);
  Json item = c.get("item/" + pkg).data();
  EXPECT_EQ(item["type"], "Package");
  EXPECT_EQ(item["mimeType"], "application/vnd.tessel.package");
  EXPECT_EQ(item["packageType"], "Project");

  Reply file = c.get("item/download/" + pkg);
  ASSERT_EQ(file.status, 200);
  // The downloaded bytes parse as a package rooted at Main, holding Main, Scene, Gold and the
  // script.
  auto pc = q::formats::readPackage(file.body);
  EXPECT_EQ(pc.root, g.main);
  ASSERT_EQ(pc.items.size(), 4u) << pc.items.dump();
  for (const std::string& id : {g.main, g.scene, g.material, g.script}) {
    Json original = c.get("item/" + id).data();
    const Json& stored = pc.items.at(id);
    EXPECT_EQ(stored["name"], original["name"]);
    EXPECT_EQ(stored["attributes"], original["attributes"]);
    EXPECT_EQ(stored["links"], original["links"]);
    // Stored records match the live ones in name, attributes and links, with no access list.
    EXPECT_FALSE(stored.contains("acl"));
  }
  EXPECT_EQ(pc.fileBytes(*pc.file(g.script)), "print('spin')");
  // Folders are kept too, with scripts still under the game folder.
  EXPECT_EQ(pc.folders.at(g.scripts)["parent"], g.folder);
  // Packaging again under the same name replaces the package, keeping its id.
  EXPECT_EQ(package(c, g, g.published), pkg);
  // published still holds one item, the replaced package.
  EXPECT_EQ(items(c, g.published).size(), 1u);

  // Unpacked as a new game, as the Create Game dialog does it.
  std::string target = c.post("folder", {{"name", "New game"}, {"parent", a.home}, {"hidden", true}}).data();
  Json job = runJob(c, "JS:Unpackage", Json::array({element(pkg)}),
                    Json::array({param("Destination Folder", target), param("Make Destination Visible", true),
                                 param("Set Original Flag", true)}));
  ASSERT_EQ(job.value("state", 0), 3) << job.dump();
  std::string log = job.value("log", "");
  // rfind(prefix, 0) == 0 tests for a prefix; substr(11) then drops the 11 characters of
  // "UNPACKAGED;", leaving Main's new id.
  ASSERT_EQ(log.rfind("UNPACKAGED;", 0), 0u) << log;
  Json main = c.get("item/" + log.substr(11)).data();
  EXPECT_EQ(main["folder"], target);
  EXPECT_EQ(main["flags"], Json::array({"original"}));
  Json scene = c.get("item/" + main["links"][0]["to"].get<std::string>()).data();
  EXPECT_EQ(scene["folder"], target);
  EXPECT_EQ(scene["attributes"]["Scenegraph[0]->Name"], "Crate");
  Json script = c.get("item/" + scene["links"][1]["to"].get<std::string>()).data();
  // The scripts folder is recreated under the target, so the script is not in the target itself.
  EXPECT_NE(script["folder"], target) << "the scripts folder was made again";
  EXPECT_EQ(c.get("item/download/" + script["_id"].get<std::string>()).body, "print('spin')");
  Json folder = c.get("folder/" + target).data();
  // Defaulting to true makes a missing "hidden" fail as well.
  EXPECT_EQ(folder.value("hidden", true), false);
}

TEST_F(JobsTest, ExportToZipGivesARealZipWithSafePaths) {
  auto a = account("alice");
  auto& c = *a.client;
  Game g = makeGame(c, a.home);
  // Names that would climb out of the folder the zip is unpacked into.
  std::string dots = newFolder(c, g.folder, "..");
  // The header names the file ".." too, so the folder and the file both get the name "..".
  c.upload("item/uploadAndCreate/" + dots, "x.txt", "escape", "text/plain", {{"x-override-name", ".."}});

  struct Case {
    bool metadata, fullPaths;
  };
  // One run exports metadata with short paths, the other skips metadata and keeps full paths.
  for (Case k : {Case{true, false}, Case{false, true}}) {
    Json job = runJob(c, "JS:ExportToZip", Json::array({element(g.folder, true)}),
                      Json::array({param("Export Metadata", k.metadata), param("Retain full paths", k.fullPaths)}));
    ASSERT_EQ(job.value("state", 0), 3) << job.dump();
    auto lines = logLines(job);
    // The last line is EXPORTED;<zip item id>, two fields.
    ASSERT_EQ(lines.back().size(), 2u);
    ASSERT_EQ(lines.back()[0], "EXPORTED");
    Json zipItem = c.get("item/" + lines.back()[1]).data();
    EXPECT_EQ(zipItem["mimeType"], "application/zip");
    auto zip = listZip(c.get("item/download/" + lines.back()[1]).body);
    // With full paths, entries start with the home folder's name and then Game.
    std::string top = k.fullPaths ? c.get("folder/" + a.home).data().value("name", "") + "/Game" : "Game";
    EXPECT_EQ(zip.files[top + "/scripts/spin.lua"], "print('spin')") << k.fullPaths;
    EXPECT_EQ(zip.files.count(top + "/Main.json"), k.metadata ? 1u : 0u);
    // Both ".." names became "_" with the extension kept.
    EXPECT_EQ(zip.files[top + "/_/_.txt"], "escape");
    // No entry name contains ".." or starts with '/'.
    for (auto& [name, bytes] : zip.files) {
      EXPECT_EQ(name.find(".."), std::string::npos) << name;
      EXPECT_NE(name.front(), '/') << name;
    }
  }
}

TEST_F(JobsTest, ExportGameZipsThePlayerThePackageAndALauncher) {
  auto a = account("alice");
  auto& c = *a.client;
  Game g = makeGame(c, a.home);
  std::string pkg = package(c, g, g.published);
  // The target os goes in requiredParameters; the package is the only element.
  auto exportFor = [&](const std::string& os) {
    return runJob(c, "EXPORT:ExportGame", Json::array({element(pkg)}),
                  Json::array({param("Destination Folder", g.published), param("EngineVersion", "1")}),
                  {{"os", os}});
  };

  // No player next to the service in the test folder.
  Json missing = exportFor("linux");
  EXPECT_EQ(missing.value("state", 0), 2);
  // Without a player the job fails with this prefix; the windows case names the os in its error.
  EXPECT_EQ(missing.value("error", "").rfind("Player runtime not found: ", 0), 0u) << missing.dump();
  Json windows = exportFor("windows");
  EXPECT_EQ(windows.value("state", 0), 2);
  EXPECT_NE(windows.value("error", "").find("windows"), std::string::npos);

  // A second service over the same data dir gets playerPath pointing at a tiny script; port 0 asks
  // for a free port, and service now points at it so port() reaches it.
  service->stop();
  fs::path player = dir / "player-bin";
  q::testing::writeFile(player, "#!/bin/sh\necho player\n");
  q::server::ServiceConfig config;
  config.dataDir = dir;
  config.port = 0;
  config.playerPath = player;
  auto again = std::make_unique<q::server::PlatformService>(config);
  again->start();
  service = again.get();
  Client c2(port(), signIn("alice"));
  Json job = runJob(c2, "EXPORT:ExportGame", Json::array({element(pkg)}),
                    Json::array({param("Destination Folder", g.published), param("EngineVersion", "1")}),
                    {{"os", "linux"}});
  ASSERT_EQ(job.value("state", 0), 3) << job.dump();
  // The zip holds the player, the package as game.qpkg byte for byte, and run.sh starting the
  // player on it, both executables at mode 0755.
  auto zip = listZip(c2.get("item/download/" + logLines(job).back().at(1)).body);
  EXPECT_EQ(zip.files["quillora-player"], "#!/bin/sh\necho player\n");
  EXPECT_EQ(zip.files["game.qpkg"], c2.get("item/download/" + pkg).body);
  EXPECT_NE(zip.files["run.sh"].find("./quillora-player game.qpkg"), std::string::npos);
  EXPECT_EQ(zip.modes["run.sh"], 0755u);
  EXPECT_EQ(zip.modes["quillora-player"], 0755u);
  // The second instance is stopped here; the fixture's TearDown only resets local.
  again->stop();
}

TEST_F(JobsTest, OtherUsersItemsFailTheJobAndNothingIsWritten) {
  auto a = account("alice");
  auto b = account("bob");
  Game g = makeGame(*a.client, a.home);
  std::string bobs = newFolder(*b.client, b.home, "mine");
  struct Case {
    const char* name;
    Client* client;
    std::string type;
    Json elements, parameters;
  };
  std::vector<Case> cases = {
      {"clone alice's item", b.client.get(), "JS:CloneItem", Json::array({element(g.main)}),
       Json::array({param("Deep Clone", true), param("Destination Folder", bobs)})},
      {"clone into alice's folder", b.client.get(), "JS:CloneItem", Json::array({element(g.main)}),
       Json::array({param("Deep Clone", true), param("Destination Folder", g.folder)})},
      {"package alice's game", b.client.get(), "JS:CreatePackage", Json::array({element(g.main)}),
       Json::array({param("Destination Folder", bobs)})},
      {"clone alice's folder", b.client.get(), "JS:CloneFolder", Json::array({element(g.folder, true)}),
       Json::array({param("Destination Folder", bobs), param("Folder Name", "stolen")})},
      {"export alice's folder", b.client.get(), "JS:ExportToZip", Json::array({element(g.folder, true)}),
       Json::array()},
  };
  // Each case, whether the item, folder or destination belongs to alice, fails with state 2 and an
  // error starting "Access denied".
  for (auto& k : cases) {
    Json job = runJob(*k.client, k.type, k.elements, k.parameters);
    EXPECT_EQ(job.value("state", 0), 2) << k.name;
    EXPECT_EQ(job.value("error", "").rfind("Access denied", 0), 0u) << k.name << ": " << job.dump();
  }
  // Bob's folder stays empty and alice's game folder still holds its three items.
  EXPECT_TRUE(items(*b.client, bobs).empty());
  EXPECT_EQ(items(*a.client, g.folder).size(), 3u);
  // Bob cannot read alice's jobs either.
  auto started = a.client->post("job", {{"type", "JS:CloneItem"}, {"elements", {element(g.main)}},
                                        {"parameters", {param("Destination Folder", g.folder)}}});
  EXPECT_EQ(b.client->get("job/" + started.data().get<std::string>()).status, 403);
}

TEST_F(JobsTest, BadRequestsAreRefused) {
  auto a = account("alice");
  auto& c = *a.client;
  struct Case {
    const char* name;
    Json body;
    const char* error;
  };
  // Each case expects 400 with an error starting with the given text; an id like "../x" is refused
  // as an invalid id.
  std::vector<Case> cases = {
      {"unknown type", {{"type", "JS:Mine"}, {"elements", {element(a.home, true)}}}, "Unknown job type: JS:Mine"},
      {"no elements", {{"type", "JS:CloneItem"}, {"elements", Json::array()}}, "Missing or invalid field: elements"},
      {"bad id", {{"type", "JS:CloneItem"}, {"elements", {{{"_id", "../x"}}}}}, "Invalid id"},
      {"parameters not a list", {{"type", "JS:CloneItem"}, {"elements", {element(a.home)}}, {"parameters", 3}},
       "Invalid field: parameters must be a list"},
  };
  for (auto& k : cases) {
    Reply r = c.post("job", k.body);
    EXPECT_EQ(r.status, 400) << k.name;
    EXPECT_EQ(r.error().rfind(k.error, 0), 0u) << k.name << ": " << r.error();
  }
  // An id no job has gives 404; an anonymous job/mine gives 401.
  EXPECT_EQ(c.get("job/state/0123456789abcdef01234567").status, 404);
  EXPECT_EQ(Client(port()).get("job/mine").status, 401);
}

TEST_F(JobsTest, DamagedPackagesFailAndLeaveTheDestinationEmpty) {
  auto a = account("alice");
  auto& c = *a.client;
  Game g = makeGame(c, a.home);
  // The good bytes are a real package of the game, used to make the damaged ones.
  std::string good = c.get("item/download/" + package(c, g, g.published)).body;
  std::string dest = newFolder(c, a.home, "unpacked");
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The third case replaces bytes 8 to 11 and keeps the length.
  std::vector<Case> cases = {
      {"not a package", "hello"},
      {"truncated", good.substr(0, good.size() / 2)},
      {"header length past the end", good.substr(0, 8) + std::string("\xff\xff\xff\x0f", 4) + good.substr(12)},
  };
  for (auto& k : cases) {
    std::string id = c.upload("item/uploadAndCreate/" + a.home, std::string(k.name) + ".qpkg", k.bytes).data();
    Json job = runJob(c, "JS:Unpackage", Json::array({element(id)}), Json::array({param("Destination Folder", dest)}));
    EXPECT_EQ(job.value("state", 0), 2) << k.name;
    // Each damaged package fails with state 2 and an error with this prefix.
    EXPECT_EQ(job.value("error", "").rfind("The package cannot be read: package: ", 0), 0u) << job.dump();
  }
  // After all three failures dest holds no items.
  EXPECT_TRUE(items(c, dest).empty());
}

TEST_F(JobsTest, JobsCountAgainstTheQuota) {
  // Alice gets a quota of 40000 when her account is made.
  auto a = account("alice", false, 40000);
  auto& c = *a.client;
  Game g = makeGame(c, a.home);
  std::string big(30000, 'x');
  // Every 100th byte of the first 25600 gets its own value from 0 to 255.
  for (int i = 0; i < 256; ++i) big[static_cast<std::size_t>(i) * 100] = static_cast<char>(i);
  ASSERT_EQ(c.upload("item/uploadAndCreate/" + g.scripts, "big.bin", big).status, 200);
  // The deep clone of Main does not reach big.bin, which nothing links, and the test expects it to
  // succeed.
  Json job = runJob(c, "JS:CloneItem", Json::array({element(g.main)}),
                    Json::array({param("Deep Clone", true), param("Destination Folder", a.home)}));
  ASSERT_EQ(job.value("state", 0), 3);
  Json folderCopy = runJob(c, "JS:CloneFolder", Json::array({element(g.folder, true)}),
                           Json::array({param("Destination Folder", a.home), param("Folder Name", "copy")}));
  // Copying the whole folder also copies big.bin from scripts, and the test expects the quota
  // error here.
  EXPECT_EQ(folderCopy.value("state", 0), 2);
  EXPECT_EQ(folderCopy.value("error", ""), "Storage quota exceeded");
}

TEST_F(JobsTest, ARestartFailsTheJobThatWasRunningAndRunsTheWaitingOnes) {
  auto a = account("alice");
  Game g = makeGame(*a.client, a.home);
  // The service is stopped so the test can write to its store directly.
  service->stop();
  {
    // What a killed instance leaves behind.
    auto store = q::server::openSqliteStore(dir / "platform.db");
    // The running row is state 1 with an empty request; the waiting row is state 0, created later,
    // with a real clone request.
    q::server::JobRow running;
    running.id = "aaaaaaaaaaaaaaaaaaaaaaa1";
    running.type = "JS:CloneItem";
    running.user = a.id;
    running.state = 1;
    running.request = "{}";
    running.createdAt = running.updatedAt = 1;
    store->putJob(running);
    q::server::JobRow waiting = running;
    waiting.id = "aaaaaaaaaaaaaaaaaaaaaaa2";
    waiting.state = 0;
    waiting.createdAt = 2;
    waiting.request = Json{{"elements", {element(g.scene)}},
                           {"parameters", {param("Destination Folder", g.folder)}}}
                          .dump();
    store->putJob(waiting);
  }
  // A new instance over the same data dir finds both rows at start.
  q::server::ServiceConfig config;
  config.dataDir = dir;
  config.port = 0;
  auto again = std::make_unique<q::server::PlatformService>(config);
  again->start();
  service = again.get();
  Client c(port(), signIn("alice"));
  Json failed = c.get("job/state/aaaaaaaaaaaaaaaaaaaaaaa1").data();
  // At start the row that was running is failed with this message.
  EXPECT_EQ(failed.value("state", 0), 2);
  EXPECT_EQ(failed.value("error", ""), "The service stopped while this job ran; start it again");
  Json resumed;
  for (int i = 0; i < 400; ++i) {
    resumed = c.get("job/state/aaaaaaaaaaaaaaaaaaaaaaa2").data();
    if (resumed.value("state", 0) >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The waiting row is polled like runJob and expected to finish with state 3.
  EXPECT_EQ(resumed.value("state", 0), 3) << resumed.dump();
  Json mine = c.get("job/aggregated").data();
  ASSERT_EQ(mine.size(), 2u);
  // Listed newest first by createdAt, so the waiting row (2) comes before the running one (1).
  EXPECT_EQ(mine[0]["_id"], "aaaaaaaaaaaaaaaaaaaaaaa2") << "newest first";
  EXPECT_EQ(mine[0]["type"], "JS:CloneItem");
  EXPECT_EQ(mine[0]["itemCount"], 1);
  EXPECT_EQ(mine[0]["createdByUser"]["name"], "alice");
  again->stop();
}

TEST(ZipPaths, UserNamesBecomeSingleSafeSegments) {
  struct Case {
    const char* name;
    const char* safe;
  };
  // ".", ".." and empty become "_"; '/', '\\', ':' and newline each become '_'; other dots stay,
  // so "..." is unchanged.
  for (auto k : {Case{"..", "_"}, Case{".", "_"}, Case{"", "_"}, Case{"../../etc/passwd", ".._.._etc_passwd"},
                 Case{"C:\\x", "C__x"}, Case{"a\nb", "a_b"}, Case{"...", "..."}, Case{"Main", "Main"}}) {
    EXPECT_EQ(q::server::safeZipSegment(k.name), k.safe) << k.name;
  }
}

class StarterGamesTest : public JobsTest {
 protected:
  // seedExamples is set through the configure hook before the service starts.
  void configure(q::server::ServiceConfig& config) override { config.seedExamples = true; }
};

TEST_F(StarterGamesTest, EveryStarterUnpacksIntoAGameWithScenesAndScripts) {
  auto a = account("alice");
  auto& c = *a.client;
  // Each id is an element the seeded service is expected to hold, unpacked like a new game.
  for (const char* id : {"5174a2b0c0de000000000001", "5174a2b0c0de000000000002"}) {
    std::string dest = c.post("folder", {{"name", id}, {"parent", a.home}, {"hidden", true}}).data();
    Json job = runJob(c, "JS:Unpackage", Json::array({element(id)}),
                      Json::array({param("Destination Folder", dest), param("Make Destination Visible", true),
                                   param("Set Original Flag", true)}));
    ASSERT_EQ(job.value("state", 0), 3) << job.dump();
    // substr(11) drops "UNPACKAGED;" from the log, leaving Main's id.
    Json main = c.get("item/" + job.value("log", "").substr(11)).data();
    EXPECT_EQ(main["name"], "Main");
    EXPECT_EQ(main["type"], "Project");
    std::set<std::string> types;
    for (auto& it : items(c, dest)) types.insert(it.value("type", ""));
    EXPECT_EQ(types, (std::set<std::string>{"Material", "Project", "Scene", "Script"}));
    Json scene = c.get("item/" + main["links"][0]["to"].get<std::string>()).data();
    std::set<std::string> nodes;
    // Node types are the values of attribute keys ending in "#type".
    for (auto& [key, value] : scene["attributes"].items()) {
      if (key.size() > 5 && key.compare(key.size() - 5, 5, "#type") == 0) nodes.insert(value.get<std::string>());
    }
    EXPECT_TRUE(nodes.count("Camera") && nodes.count("Lightsource") && nodes.count("Plane")) << scene.dump();
  }
  // The games' sources are not shown to users.
  Json root = c.get("folder/infolder/0").data();
  for (auto& f : root["children"]) EXPECT_NE(f.value("name", ""), "Starter Games");
}

}  // namespace
}  // namespace qt
