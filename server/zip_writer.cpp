#include "server/zip_writer.hpp"

#include <zip.h>

#include <stdexcept>

namespace q::server {

std::string safeZipSegment(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (unsigned char ch : name) {
    bool bad = ch < 0x20 || ch == 0x7f || ch == '/' || ch == '\\' || ch == ':';
    out += bad ? '_' : static_cast<char>(ch);
  }
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

ZipWriter::ZipWriter(const std::filesystem::path& file) {
  int error = 0;
  zip_ = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!zip_) {
    zip_error_t e;
    zip_error_init_with_code(&e, error);
    std::string why = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw std::runtime_error("cannot create the zip file: " + why);
  }
}

ZipWriter::~ZipWriter() {
  if (zip_) zip_discard(zip_);
}

std::string ZipWriter::uniquePath(const std::string& path) {
  if (used_.insert(path).second) return path;
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == slash + 1) dot = path.size();
  for (int i = 1;; ++i) {
    std::string candidate = path.substr(0, dot) + " (" + std::to_string(i) + ")" + path.substr(dot);
    if (used_.insert(candidate).second) return candidate;
  }
}

void ZipWriter::finishEntry(long long index, const std::string& path, bool executable) {
  if (index < 0) throw std::runtime_error("cannot add " + path + " to the zip file: " + zip_strerror(zip_));
  const zip_uint32_t mode = executable ? 0100755 : 0100644;
  zip_file_set_external_attributes(zip_, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX, mode << 16);
}

std::string ZipWriter::addFile(const std::string& path, const std::filesystem::path& source, bool executable) {
  std::string name = uniquePath(path);
  zip_source_t* src = zip_source_file(zip_, source.c_str(), 0, -1);
  if (!src) throw std::runtime_error("cannot read " + source.string() + ": " + zip_strerror(zip_));
  zip_int64_t index = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) zip_source_free(src);
  finishEntry(index, name, executable);
  return name;
}

std::string ZipWriter::addBytes(const std::string& path, std::string bytes, bool executable) {
  std::string name = uniquePath(path);
  buffers_.push_back(std::move(bytes));
  const std::string& kept = buffers_.back();
  zip_source_t* src = zip_source_buffer(zip_, kept.data(), kept.size(), 0);
  if (!src) throw std::runtime_error(std::string("cannot add to the zip file: ") + zip_strerror(zip_));
  zip_int64_t index = zip_file_add(zip_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (index < 0) zip_source_free(src);
  finishEntry(index, name, executable);
  return name;
}

void ZipWriter::close() {
  if (zip_close(zip_) != 0) {
    std::string why = zip_strerror(zip_);
    throw std::runtime_error("cannot write the zip file: " + why);
  }
  zip_ = nullptr;
  buffers_.clear();
}

}  // namespace q::server
