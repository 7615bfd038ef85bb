#include "core/asset_table.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <stdexcept>

namespace q {

namespace {

struct TypeRow {
  const char* ext;
  const char* type;
};

// Content types by extension; text types carry their charset.
constexpr TypeRow kTypes[] = {
    {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},     {".json", "application/json"},
    {".lua", "text/x-lua; charset=utf-8"},   {".glsl", "text/plain; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},   {".yaml", "application/yaml"},
    {".svg", "image/svg+xml"},               {".png", "image/png"},
    {".jpg", "image/jpeg"},                  {".jpeg", "image/jpeg"},
    {".avif", "image/avif"},                 {".ico", "image/x-icon"},
    {".gif", "image/gif"},                   {".webp", "image/webp"},
    {".woff", "font/woff"},                  {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},                    {".otf", "font/otf"},
    {".wasm", "application/wasm"},           {".zip", "application/zip"},
    {".glb", "model/gltf-binary"},           {".gltf", "model/gltf+json"},
};

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

AssetTable::AssetTable(std::span<const AssetRecord> records, const unsigned char* blob)
    : records_(records), blob_(blob) {}

const AssetRecord* AssetTable::lookup(std::string_view path) const {
  // Records are sorted by path by the generator.
  auto it = std::lower_bound(records_.begin(), records_.end(), path,
                             [](const AssetRecord& r, std::string_view p) { return std::string_view(r.path) < p; });
  if (it == records_.end() || std::string_view(it->path) != path) return nullptr;
  return &*it;
}

bool AssetTable::contains(std::string_view path) const { return lookup(path) != nullptr; }

std::optional<Asset> AssetTable::find(std::string_view path) const {
  const AssetRecord* r = lookup(path);
  if (!r) return std::nullopt;
  std::string_view stored(reinterpret_cast<const char*>(blob_) + r->offset, r->storedSize);
  return Asset{r->path, contentTypeFor(r->path), brotliDecompress(stored, r->size)};
}

Asset AssetTable::serve(std::string_view path) const {
  if (auto a = find(path)) return *a;
  if (auto entry = find("/index.html")) return *entry;
  throw std::runtime_error("asset table has no entry record /index.html");
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.emplace_back(r.path);
  return out;
}

std::string AssetTable::contentTypeFor(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext = lower(path.substr(dot));
  for (const auto& row : kTypes) {
    if (ext == row.ext) return row.type;
  }
  return "application/octet-stream";
}

std::string brotliCompress(std::string_view data, int quality) {
  std::size_t outSize = BrotliEncoderMaxCompressedSize(data.size());
  if (outSize == 0) outSize = data.size() + 1024;
  std::string out(outSize, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &outSize,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(outSize);
  return out;
}

std::string brotliDecompress(std::string_view data, std::size_t expectedSize) {
  std::string out(expectedSize, '\0');
  std::size_t outSize = expectedSize;
  // An empty entry compresses to a tiny stream that still decodes to nothing.
  auto rc = BrotliDecoderDecompress(data.size(), reinterpret_cast<const uint8_t*>(data.data()), &outSize,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || outSize != expectedSize) {
    throw std::runtime_error("corrupt asset table entry");
  }
  return out;
}

}  // namespace q
