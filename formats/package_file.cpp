#include "formats/package_file.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace q::formats {

namespace {

// A JSON number that is a whole, non-negative count fitting size_t.
bool readCount(const Json& v, std::size_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::size_t>::max()) return false;
    out = static_cast<std::size_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0) return false;
    out = static_cast<std::size_t>(n);
    return true;
  }
  return false;
}

std::size_t countField(const Json& record, const char* key, std::size_t fallback, const std::string& what) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return fallback;
  std::size_t n = 0;
  if (!readCount(*it, n)) throw PackageError(what + ": " + key + " is not a non-negative whole number");
  return n;
}

Json parseSection(std::string_view text, const char* what) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) throw PackageError(std::string(what) + " is not valid JSON");
  if (!j.is_object()) throw PackageError(std::string(what) + " is not a JSON record");
  return j;
}

std::string inflateBody(std::string_view in, std::size_t limit) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw PackageError("cannot start decompression");
  std::string out;
  // Text-heavy bodies inflate about fourfold; grow from there.
  out.resize(std::min(limit, std::max<std::size_t>(in.size() * 4, 4096)));
  std::size_t produced = 0;
  std::size_t consumed = 0;
  int rc = Z_OK;
  while (true) {
    if (produced == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, out.size() * 2));
    }
    // zlib counts in uInt; feed at most 1 GiB at a time.
    constexpr std::size_t kStep = std::size_t{1} << 30;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + consumed));
    zs.avail_in = static_cast<uInt>(std::min(kStep, in.size() - consumed));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(std::min(kStep, out.size() - produced));
    uInt availIn = zs.avail_in, availOut = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    consumed += availIn - zs.avail_in;
    produced += availOut - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && consumed == in.size() && zs.avail_out != 0) break;  // input ran out
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string msg = zs.msg ? zs.msg : "error " + std::to_string(rc);
      inflateEnd(&zs);
      throw PackageError("the body is damaged (" + msg + ")");
    }
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    if (produced >= limit) throw PackageError("the body inflates past " + std::to_string(limit) + " bytes");
    throw PackageError("the body is truncated");
  }
  out.resize(produced);
  return out;
}

void slice(PackageContents& pc, std::string key, const Json& record, std::size_t dataStart, std::size_t dataSize,
           const std::string& what) {
  auto sizeIt = record.find("filesize");
  if (sizeIt == record.end() || sizeIt->is_null()) return;
  std::size_t size = countField(record, "filesize", 0, what);
  std::size_t offset = countField(record, "packageFileOffset", 0, what);
  if (offset > dataSize || size > dataSize - offset) {
    throw PackageError(what + ": file of " + std::to_string(size) + " bytes at " + std::to_string(offset) +
                       " lies outside the " + std::to_string(dataSize) + " bytes of file data");
  }
  pc.files[std::move(key)] = PackageSlice{dataStart + offset, size};
}

bool deflateAll(z_stream& zs, std::string& out, std::string_view in, int flush) {
  constexpr std::size_t kStep = std::size_t{1} << 30;
  std::size_t pos = 0;
  do {
    std::size_t n = std::min(kStep, in.size() - pos);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + pos));
    zs.avail_in = static_cast<uInt>(n);
    int f = pos + n == in.size() ? flush : Z_NO_FLUSH;
    int rc;
    do {
      if (out.capacity() - out.size() < 65536) out.reserve(out.capacity() * 2 + 65536);
      std::size_t before = out.size();
      out.resize(out.capacity());
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + before);
      zs.avail_out = static_cast<uInt>(std::min(kStep, out.size() - before));
      uInt avail = zs.avail_out;
      rc = deflate(&zs, f);
      out.resize(before + (avail - zs.avail_out));
      if (rc == Z_STREAM_ERROR) return false;
    } while (zs.avail_out == 0 || (f == Z_FINISH && rc != Z_STREAM_END));
    pos += n;
  } while (pos < in.size());
  return true;
}

void putInt32(std::string& out, std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

}  // namespace

std::string packageAttachmentId(std::string_view itemId, const Json& attachment) {
  std::string id(itemId);
  id += '_';
  id += jsonString(attachment, "name");
  auto add = [&](const char* key) {
    auto it = attachment.find(key);
    if (it == attachment.end() || it->is_null()) return;
    id += '_';
    id += it->is_string() ? it->get<std::string>() : it->dump();
  };
  add("queryParam");
  add("index");
  return id;
}

PackageContents readPackage(std::string_view bytes, const PackageReadLimits& limits) {
  if (bytes.size() < 12) throw PackageError("the file is too short (" + std::to_string(bytes.size()) + " bytes)");
  std::uint32_t raw = 0;
  for (int i = 0; i < 4; ++i) raw |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[8 + i])) << (8 * i);
  auto headerLength = static_cast<std::int32_t>(raw);
  if (headerLength < 0 || static_cast<std::size_t>(headerLength) > bytes.size() - 12) {
    throw PackageError("header length " + std::to_string(headerLength) + " does not fit the file");
  }
  if (static_cast<std::size_t>(headerLength) > limits.maxHeaderBytes) throw PackageError("the header is too large");
  Json header = parseSection(bytes.substr(12, static_cast<std::size_t>(headerLength)), "header");

  PackageContents pc;
  auto root = header.find("root");
  if (root == header.end() || !root->is_string()) throw PackageError("header: root is missing");
  pc.root = root->get<std::string>();
  std::size_t metadataSize = countField(header, "metadataSize", std::size_t(-1), "header");
  std::size_t foldersSize = countField(header, "foldersSize", std::size_t(-1), "header");
  if (metadataSize == std::size_t(-1) || foldersSize == std::size_t(-1)) {
    throw PackageError("header: metadataSize and foldersSize are required");
  }

  pc.body = inflateBody(bytes.substr(12 + static_cast<std::size_t>(headerLength)), limits.maxBodyBytes);
  std::string_view body(pc.body);
  if (metadataSize > body.size() || foldersSize > body.size() - metadataSize) {
    throw PackageError("the body holds " + std::to_string(body.size()) + " bytes, fewer than the header's sizes");
  }
  pc.items = parseSection(body.substr(0, metadataSize), "metadata");
  pc.folders = parseSection(body.substr(metadataSize, foldersSize), "folders");
  for (auto& [id, folder] : pc.folders.items()) {
    if (!folder.is_object()) throw PackageError("folder " + id + " is not a record");
  }

  std::size_t dataStart = metadataSize + foldersSize;
  std::size_t dataSize = body.size() - dataStart;
  for (auto& [id, item] : pc.items.items()) {
    std::string what = "item " + id;
    if (!item.is_object()) throw PackageError(what + " is not a record");
    slice(pc, id, item, dataStart, dataSize, what);
    auto atts = item.find("attachments");
    if (atts == item.end() || atts->is_null()) continue;
    if (!atts->is_array()) throw PackageError(what + ": attachments is not a list");
    for (const Json& a : *atts) {
      if (!a.is_object()) throw PackageError(what + ": an attachment is not a record");
      slice(pc, packageAttachmentId(id, a), a, dataStart, dataSize, what + " attachment " + jsonString(a, "name"));
    }
  }
  if (!pc.items.contains(pc.root)) throw PackageError("the root item " + pc.root + " is not in the package");
  return pc;
}

void rebasePackageIds(PackageContents& pc, std::string_view base) {
  const std::string itemPrefix = std::string(base) + "/";
  const std::string folderPrefix = std::string(base) + ":";
  Json items = Json::object();
  for (auto& [id, item] : pc.items.items()) {
    Json record = std::move(item);
    record["_id"] = itemPrefix + id;
    if (auto f = record.find("folder"); f != record.end()) {
      if (f->is_object()) {
        if (auto fid = f->find("_id"); fid != f->end() && fid->is_string()) *fid = folderPrefix + fid->get<std::string>();
      } else if (f->is_string()) {
        *f = folderPrefix + f->get<std::string>();
      }
    }
    if (auto links = record.find("links"); links != record.end() && links->is_array()) {
      for (Json& link : *links) {
        if (!link.is_object()) continue;
        if (auto to = link.find("to"); to != link.end() && to->is_string()) *to = itemPrefix + to->get<std::string>();
      }
    }
    items[itemPrefix + id] = std::move(record);
  }
  pc.items = std::move(items);

  Json folders = Json::object();
  for (auto& [id, folder] : pc.folders.items()) {
    Json record = std::move(folder);
    record["_id"] = folderPrefix + id;
    if (auto p = record.find("parent"); p != record.end() && p->is_string()) {
      *p = folderPrefix + p->get<std::string>();
    }
    folders[folderPrefix + id] = std::move(record);
  }
  pc.folders = std::move(folders);

  std::unordered_map<std::string, PackageSlice> files;
  files.reserve(pc.files.size());
  for (auto& [id, s] : pc.files) files.emplace(itemPrefix + id, s);
  pc.files = std::move(files);
  pc.root = itemPrefix + pc.root;
}

std::uint64_t PackageWriter::addFile(std::string_view bytes, std::string_view hash) {
  if (!hash.empty()) {
    if (auto it = byHash_.find(hash); it != byHash_.end()) return it->second;
  }
  std::uint64_t offset = data_.size();
  data_.append(bytes);
  if (!hash.empty()) byHash_.emplace(std::string(hash), offset);
  return offset;
}

std::string PackageWriter::finish(int level) const {
  std::string metadata;
  appendJson(metadata, items_);
  std::string folders;
  appendJson(folders, folders_);
  Json header = {{"root", root_}, {"metadataSize", metadata.size()}, {"foldersSize", folders.size()}};
  std::string headerText = header.dump();

  std::string out(kPackageMagic);
  putInt32(out, static_cast<std::int32_t>(headerText.size()));
  out += headerText;
  out.reserve(out.size() + (metadata.size() + folders.size()) / 4 + data_.size() + 1024);

  z_stream zs{};
  if (deflateInit2(&zs, std::clamp(level, 1, 9), Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw PackageError("cannot start compression");
  }
  bool ok = deflateAll(zs, out, metadata, Z_NO_FLUSH) && deflateAll(zs, out, folders, Z_NO_FLUSH) &&
            deflateAll(zs, out, data_, Z_FINISH);
  deflateEnd(&zs);
  if (!ok) throw PackageError("compression failed");
  return out;
}

}  // namespace q::formats
