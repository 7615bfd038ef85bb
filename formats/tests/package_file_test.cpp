/*
 * Checks that packages written by PackageWriter read back equal through readPackage and rebase
 * correctly through rebasePackageIds. It also feeds readPackage hand-built damaged packages and
 * expects each to throw a PackageError whose message names the fault. smallPackage builds the
 * shared fixture. rawPackage assembles a package by hand from the magic, a four-byte little-endian
 * header length, the header text and a gzip-compressed body, using sizes as given so they can
 * disagree. gzip is the zlib helper that compresses that body.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "formats/package_file.hpp"

namespace q::formats {
namespace {

// A small game: a project linking a scene and a texture with an
// attachment, two folders, and two items sharing one file by hash.
std::string smallPackage() {
  PackageWriter w;
  // addFile gives back where the bytes sit in the body, and packageFileOffset uses that value
  // below.
  std::uint64_t tex = w.addFile("PNGDATA", "h1");
  std::uint64_t thumb = w.addFile("THUMB");
  std::uint64_t dup = w.addFile("PNGDATA", "h1");
  // Adding the same bytes under hash h1 again must give back the first offset, so items t and t2
  // end up sharing one stored file.
  EXPECT_EQ(dup, tex);
  w.setRoot("p");
  // Items refer to folders by _id and to each other through links whose "to" names another item's
  // id.
  w.items()["p"] = {{"_id", "p"}, {"name", "Main"}, {"type", "Project"},
                    {"folder", {{"_id", "f1"}}},
                    {"links", Json::array({{{"to", "s"}, {"usage", "Scenes[0]->Scene"}}})}};
  w.items()["s"] = {{"_id", "s"}, {"name", "Scene"}, {"type", "Scene"}, {"folder", {{"_id", "f2"}}},
                    {"links", Json::array({{{"to", "t"}, {"usage", "Scenegraph[0]->Texture"}}})}};
  // filesize and packageFileOffset locate t's bytes. The attachment's name, queryParam and index
  // build its file id, t_thumbnail_128_0, which the reading test looks up.
  w.items()["t"] = {{"_id", "t"},   {"name", "Tex"}, {"type", "Image"}, {"folder", {{"_id", "f2"}}},
                    {"filesize", 7}, {"packageFileOffset", tex}, {"hash", "h1"}, {"mimeType", "image/png"},
                    {"attachments", Json::array({{{"name", "thumbnail"}, {"queryParam", "128"}, {"index", 0},
                                                  {"filesize", 5}, {"packageFileOffset", thumb}}})}};
  // t2 has no hash but reuses the duplicate offset, so reading it must yield the same PNGDATA
  // bytes as t.
  w.items()["t2"] = {{"_id", "t2"}, {"name", "Tex2"}, {"type", "Image"}, {"filesize", 7}, {"packageFileOffset", dup}};
  w.folders()["f1"] = {{"_id", "f1"}, {"parent", "0"}, {"name", "Game"}};
  // f2 nests under f1 by its parent id, which rebasing must prefix as well.
  w.folders()["f2"] = {{"_id", "f2"}, {"parent", "f1"}, {"name", "scenes"}};
  return w.finish();
}

std::string gzip(std::string_view text) {
  z_stream zs{};
  // A windowBits of 31 is 15 plus 16, which makes zlib write a gzip wrapper around a 32 KiB-window
  // deflate stream.
  deflateInit2(&zs, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus slack sizes the buffer so that the single Z_FINISH call below emits
  // everything. The resize then trims the buffer to total_out.
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A package from its parts, sizes as given (so they can lie).
std::string rawPackage(const std::string& header, const std::string& body) {
  std::string out(kPackageMagic);
  auto n = static_cast<std::uint32_t>(header.size());
  // Writes the header length least significant byte first; for example, 300 is written as 0x2C
  // 0x01 0x00 0x00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(n >> (8 * i)));
  return out + header + gzip(body);
}

TEST(PackageFile, WrittenPackageReadsBackEqual) {
  std::string file = smallPackage();
  EXPECT_EQ(file.substr(0, 8), kPackageMagic);
  PackageContents pc = readPackage(file);
  EXPECT_EQ(pc.root, "p");
  ASSERT_EQ(pc.items.size(), 4u);
  EXPECT_EQ(pc.items["s"]["links"][0]["to"], "t");
  EXPECT_EQ(pc.folders["f2"]["parent"], "f1");
  ASSERT_NE(pc.file("t"), nullptr);
  EXPECT_EQ(pc.fileBytes(*pc.file("t")), "PNGDATA");
  EXPECT_EQ(pc.fileBytes(*pc.file("t2")), "PNGDATA");
  EXPECT_EQ(pc.fileBytes(*pc.file("t_thumbnail_128_0")), "THUMB");
  // The project carries no filesize or offset, so it has no file entry.
  EXPECT_EQ(pc.file("p"), nullptr);
}

TEST(PackageFile, RebaseGivesItemsAndFoldersTheirPrefixes) {
  PackageContents pc = readPackage(smallPackage());
  // Rebasing prefixes item ids with "B/" and folder ids with "B:", including every reference to
  // them in folder fields, parents, links and file ids. As a result, the old unprefixed ids no
  // longer resolve.
  rebasePackageIds(pc, "B");
  EXPECT_EQ(pc.root, "B/p");
  const Json& project = pc.items.at("B/p");
  EXPECT_EQ(project["_id"], "B/p");
  EXPECT_EQ(project["folder"]["_id"], "B:f1");
  EXPECT_EQ(project["links"][0]["to"], "B/s");
  EXPECT_EQ(pc.folders.at("B:f2")["_id"], "B:f2");
  EXPECT_EQ(pc.folders.at("B:f2")["parent"], "B:f1");
  EXPECT_EQ(pc.fileBytes(*pc.file("B/t_thumbnail_128_0")), "THUMB");
  EXPECT_EQ(pc.file("t"), nullptr);
}

TEST(PackageFile, AttachmentIdsLeaveOutAbsentParts) {
  // Parts are joined with "_", and a missing queryParam or index is left out along with its
  // separator.
  EXPECT_EQ(packageAttachmentId("i", {{"name", "lod"}}), "i_lod");
  EXPECT_EQ(packageAttachmentId("i", {{"name", "lod"}, {"index", 2}}), "i_lod_2");
  EXPECT_EQ(packageAttachmentId("i", {{"name", "thumbnail"}, {"queryParam", "64"}, {"index", 0}}), "i_thumbnail_64_0");
}

TEST(PackageFile, DamagedPackagesGiveClearErrors) {
  const std::string meta = R"({"r":{"filesize":3}})";
  const std::string folders = "{}";
  // Builds a header that states the metadata and folders sizes as given. pkg passes the real
  // sizes, so only the part chosen by each case is wrong.
  auto header = [&](std::size_t m, std::size_t f) {
    return R"({"root":"r","metadataSize":)" + std::to_string(m) + R"(,"foldersSize":)" + std::to_string(f) + "}";
  };
  auto pkg = [&](const std::string& m, const std::string& f, const std::string& data = "") {
    return rawPackage(header(m.size(), f.size()), m + f + data);
  };
  // The header says 2 bytes of folders, which matches "{}". r's 3-byte file fits exactly in the
  // "abc" data that follows. Each case below damages a single piece of this.
  const std::string good = rawPackage(header(meta.size(), 2), meta + folders + "abc");
  ASSERT_NO_THROW(readPackage(good));

  std::string negativeHeader = good;
  // Bytes 8 to 11 hold the header length, so byte 11 is its high byte; 0x80 there makes the length
  // negative when read as signed.
  negativeHeader[11] = '\x80';
  std::string hugeHeader = good;
  // Setting the second length byte to 0x7f makes the length about 32 KiB, far past the file's end.
  hugeHeader[9] = '\x7f';
  std::string flipped = good;
  // Twelve bytes from the end lies before gzip's 8-byte CRC and size trailer, so the compressed
  // data itself is corrupted.
  flipped[flipped.size() - 12] ^= 0x55;

  struct Case {
    const char* name;
    std::string bytes;
    const char* expect;
  };
  // In "body not gzip", the compressed body's length is cut off and replaced by plain text. In
  // "huge offset", offset plus size wraps past 2^64, and the reader must still report the slice as
  // outside.
  std::vector<Case> cases = {
      {"short file", good.substr(0, 10), "too short"},
      {"negative header length", negativeHeader, "does not fit"},
      {"header past the end", hugeHeader, "does not fit"},
      {"header not JSON", rawPackage("{nope", meta + folders), "header is not valid JSON"},
      {"no root", rawPackage(R"({"metadataSize":1,"foldersSize":1})", meta + folders), "root is missing"},
      {"negative size", rawPackage(R"({"root":"r","metadataSize":-1,"foldersSize":2})", meta), "metadataSize"},
      {"sizes past the body", rawPackage(header(meta.size(), 500), meta + folders), "fewer than the header"},
      {"truncated body", good.substr(0, good.size() - 10), "truncated"},
      {"damaged body", flipped, "package: "},
      {"body not gzip", good.substr(0, good.size() - gzip(meta + folders + "abc").size()) + "plain text", "damaged"},
      {"metadata not JSON", pkg("{x}", folders), "metadata is not valid JSON"},
      {"metadata a list", pkg("[]", folders), "metadata is not a JSON record"},
      {"folders not JSON", pkg(meta, "{"), "folders is not valid JSON"},
      {"file past the data", pkg(meta, folders, "ab"), "outside"},
      {"offset past the data", pkg(R"({"r":{"filesize":1,"packageFileOffset":9}})", folders, "abc"), "outside"},
      {"huge offset", pkg(R"({"r":{"filesize":2,"packageFileOffset":18446744073709551615}})", folders, "abc"),
       "outside"},
      {"fractional size", pkg(R"({"r":{"filesize":1.5}})", folders), "filesize"},
      {"attachments not a list", pkg(R"({"r":{"attachments":3}})", folders), "attachments"},
      {"attachment past the data", pkg(R"({"r":{"attachments":[{"name":"a","filesize":9}]}})", folders, "ab"),
       "attachment a"},
      {"root not in package", pkg(R"({"x":{}})", folders), "root item r"},
  };
  // Each case must throw a PackageError containing its expected text. Returning normally is
  // recorded as a failure, and any other exception type escapes and fails the test.
  for (auto& c : cases) {
    try {
      readPackage(c.bytes);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const PackageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expect), std::string::npos) << c.name << ": " << e.what();
    }
  }
}

TEST(PackageFile, InflatingPastTheLimitStops) {
  // 64 MiB of zeros compress to about 64 KiB.
  std::string zeros(64 << 20, '\0');
  // The header's sizes are tiny, but the body inflates to 64 MiB, so only the body limit can stop
  // the read.
  std::string file = rawPackage(R"({"root":"r","metadataSize":1,"foldersSize":1})", zeros);
  PackageReadLimits limits;
  // A 1 MiB cap against 64 MiB of output: inflation has to stop early and report "inflates past".
  limits.maxBodyBytes = 1 << 20;
  try {
    readPackage(file, limits);
    FAIL() << "no error";
  } catch (const PackageError& e) {
    EXPECT_NE(std::string(e.what()).find("inflates past"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace q::formats
