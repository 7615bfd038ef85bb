/*
 * Checks the asset table end to end. Files are packed the way the table expects: sorted by path,
 * each compressed, all in one blob. The tests then check that find returns decompressed bytes and
 * content types, that serve falls back to the entry page for unknown paths, that a damaged entry
 * throws instead of crashing, and how types follow extensions.
 */
#include <gtest/gtest.h>

#include "core/asset_table.hpp"

using namespace q;

namespace {

// Builds a table the way the generator does: sorted records over one blob.
struct Fixture {
  std::vector<std::pair<std::string, std::string>> files;
  std::string blob;
  std::vector<std::string> names;
  std::vector<AssetRecord> records;
  // Each record's offset is the blob size before its packed bytes are appended. For example, the
  // first file sorted by path sits at offset 0 and the next one at the first file's packed size.
  // Each record also keeps its packed and unpacked sizes.
  explicit Fixture(std::vector<std::pair<std::string, std::string>> f) : files(std::move(f)) {
    std::sort(files.begin(), files.end());
    for (auto& [path, data] : files) {
      std::string packed = brotliCompress(data);
      records.push_back({nullptr, static_cast<uint32_t>(blob.size()), static_cast<uint32_t>(packed.size()),
                         static_cast<uint32_t>(data.size())});
      blob += packed;
      names.push_back(path);
    }
    // Paths are attached only after the loop, because push_back on names can reallocate and would
    // leave earlier c_str pointers dangling.
    for (std::size_t i = 0; i < records.size(); ++i) records[i].path = names[i].c_str();
  }
  AssetTable table() const {
    return AssetTable(records, reinterpret_cast<const unsigned char*>(blob.data()));
  }
};

}  // namespace

TEST(AssetTable, ServesDecompressedContentAndFallsBackToEntry) {
  // A 100000-byte file checks a large decompressed size, and the empty CSS file checks a
  // zero-length entry.
  std::string big(100000, 'x');
  Fixture f({{"/index.html", "<html>q-app</html>"}, {"/config/config.json", "{\"a\":\"b\"}"},
             {"/big.txt", big}, {"/empty.css", ""}});
  auto t = f.table();
  EXPECT_EQ(t.find("/big.txt")->data, big);
  EXPECT_EQ(t.find("/empty.css")->data, "");
  EXPECT_EQ(t.find("/config/config.json")->contentType, "application/json");
  // find has no entry for a route path, whereas serve, below, answers it with the entry page.
  EXPECT_FALSE(t.find("/login").has_value());
  // Route paths resolve to the entry page.
  for (const char* route : {"/login", "/0123456789abcdef01234567", "/nope/x.png"}) {
    auto a = t.serve(route);
    EXPECT_EQ(a.path, "/index.html");
    EXPECT_EQ(a.data, "<html>q-app</html>");
  }
}

TEST(AssetTable, CorruptEntryIsAnErrorNotACrash) {
  Fixture f(std::vector<std::pair<std::string, std::string>>{{"/index.html", "hello world hello world"}});
  // The byte flip damages the only packed entry, and the record then claims three more output
  // bytes than were stored. The table must report this with runtime_error.
  f.blob[f.blob.size() / 2] ^= 0x5a;
  f.records[0].size += 3;
  EXPECT_THROW(f.table().find("/index.html"), std::runtime_error);
}

TEST(AssetTable, ContentTypesByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // The PNG case shows that extension matching ignores case. The last case shows that a dot in a
  // directory name is not taken as the file's extension.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"}, {"/a/B.PNG", "image/png"},
      {"/fonts/Inter.otf", "font/otf"},             {"/x.svg", "image/svg+xml"},
      {"/lua/engine/vec3.lua", "text/x-lua; charset=utf-8"},
      {"/noext", "application/octet-stream"},       {"/dir.v1/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(AssetTable::contentTypeFor(c.path), c.type) << c.path;
}
