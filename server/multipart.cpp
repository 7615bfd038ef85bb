/*
 * Splits a multipart/form-data body stored in a file into parts without loading the body into
 * memory. multipartBoundary takes the boundary from the content type, and parseMultipartFile walks
 * the file with Scanner, which searches and reads at byte offsets through one FILE handle. Each
 * part keeps only its header fields plus the offset and length of its bytes in the file.
 * headerParam splits header values into parameters, with trim and lower handling whitespace and
 * case.
 */
#include "server/multipart.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>

namespace q::server {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Value of a parameter (name="x" or name=x) inside a header value.
std::optional<std::string> headerParam(const std::string& value, const std::string& key) {
  std::size_t pos = 0;
  while (pos < value.size()) {
    auto semi = value.find(';', pos);
    std::string piece = trim(value.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    auto eq = piece.find('=');
    // The whole key is compared, so looking up name never matches filename; key must be passed in
    // lower case since only the header side is lowered.
    if (eq != std::string::npos && lower(trim(piece.substr(0, eq))) == key) {
      std::string v = trim(piece.substr(eq + 1));
      // Only a value quoted at both ends loses its quotes.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return std::nullopt;
}

class Scanner {
 public:
  // Seeks to the end once to learn the size; every later read seeks to its own offset, so the
  // position left here does not matter.
  explicit Scanner(std::FILE* f) : f_(f) {
    ::fseeko(f_, 0, SEEK_END);
    size_ = static_cast<std::uint64_t>(::ftello(f_));
  }
  std::uint64_t size() const { return size_; }

  // Offset of the next occurrence of pattern at or after from.
  std::optional<std::uint64_t> find(std::uint64_t from, const std::string& pattern) {
    const std::size_t block = 1 << 16;
    std::string buf;
    std::uint64_t pos = from;
    while (pos < size_) {
      // Each window is one block plus the pattern length, and the next window starts
      // pattern.size() - 1 bytes before this one ends, so a match straddling two windows is still
      // found; with a 4-byte pattern a 65540-byte window advances pos by 65537.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block + pattern.size(), size_ - pos));
      buf.resize(want);
      ::fseeko(f_, static_cast<off_t>(pos), SEEK_SET);
      buf.resize(std::fread(buf.data(), 1, want, f_));
      // A read too short to hold the pattern, such as the tail of the file, ends the search.
      if (buf.size() < pattern.size()) return std::nullopt;
      auto it = std::search(buf.begin(), buf.end(), std::boyer_moore_horspool_searcher(pattern.begin(), pattern.end()));
      if (it != buf.end()) return pos + static_cast<std::uint64_t>(it - buf.begin());
      pos += buf.size() - pattern.size() + 1;
    }
    return std::nullopt;
  }

  std::string read(std::uint64_t at, std::size_t n) {
    std::string out(n, '\0');
    ::fseeko(f_, static_cast<off_t>(at), SEEK_SET);
    // Near the end of the file the result is shorter than n.
    out.resize(std::fread(out.data(), 1, n, f_));
    return out;
  }

 private:
  std::FILE* f_;
  std::uint64_t size_ = 0;
};

}  // namespace

std::optional<std::string> multipartBoundary(const std::string& contentType) {
  auto semi = contentType.find(';');
  // The form-data type must be followed by parameters; a content type without ';' has no boundary.
  if (lower(trim(contentType.substr(0, semi))) != "multipart/form-data" || semi == std::string::npos) return std::nullopt;
  auto b = headerParam(contentType.substr(semi + 1), "boundary");
  // An empty boundary or one longer than 200 characters is refused.
  if (!b || b->empty() || b->size() > 200) return std::nullopt;
  return b;
}

std::optional<std::vector<FormPart>> parseMultipartFile(const std::filesystem::path& file, const std::string& boundary,
                                                        std::string* error) {
  auto fail = [&](const char* why) -> std::optional<std::vector<FormPart>> {
    if (error) *error = why;
    return std::nullopt;
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(file.c_str(), "rb"), std::fclose);
  if (!f) return fail("upload could not be read");
  Scanner scan(f.get());
  const std::string delimiter = "--" + boundary;
  // Anything before the first delimiter is skipped as preamble.
  auto first = scan.find(0, delimiter);
  if (!first) return fail("multipart body without boundary");
  std::vector<FormPart> parts;
  std::uint64_t pos = *first + delimiter.size();
  // At most 1000 parts are read; a body with more fails instead of being read on.
  for (int guard = 0; guard < 1000; ++guard) {
    // The two bytes after each delimiter decide what follows: -- closes the body and returns the
    // parts so far, while CRLF starts another part.
    std::string after = scan.read(pos, 2);
    if (after == "--") return parts;
    if (after != "\r\n") return fail("malformed multipart boundary");
    pos += 2;
    auto headerEnd = scan.find(pos, "\r\n\r\n");
    // Part headers longer than 16384 bytes are refused.
    if (!headerEnd || *headerEnd - pos > 16384) return fail("malformed multipart part headers");
    std::string headers = scan.read(pos, static_cast<std::size_t>(*headerEnd - pos));
    FormPart part;
    std::size_t lineStart = 0;
    while (lineStart <= headers.size()) {
      auto lineEnd = headers.find("\r\n", lineStart);
      std::string line = headers.substr(lineStart, lineEnd == std::string::npos ? std::string::npos : lineEnd - lineStart);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string key = lower(trim(line.substr(0, colon)));
        std::string value = trim(line.substr(colon + 1));
        if (key == "content-disposition") {
          part.name = headerParam(value, "name").value_or("");
          std::string fileName = headerParam(value, "filename").value_or("");
          auto slash = fileName.find_last_of("/\\");
          if (slash != std::string::npos) fileName = fileName.substr(slash + 1);
          std::erase_if(fileName, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
          part.fileName = fileName.substr(0, 255);
        } else if (key == "content-type") {
          part.contentType = value;
        }
      }
      if (lineEnd == std::string::npos) break;
      lineStart = lineEnd + 2;
    }
    // A part's bytes begin after the blank line and end before the CRLF that precedes the next
    // delimiter; e.g. "hi" followed by "\r\n--X" gives length 2.
    part.offset = *headerEnd + 4;
    auto next = scan.find(part.offset, "\r\n" + delimiter);
    if (!next) return fail("multipart body ends inside a part");
    part.length = *next - part.offset;
    parts.push_back(std::move(part));
    // pos now points just past the next delimiter, where the loop reads the -- or CRLF.
    pos = *next + 2 + delimiter.size();
  }
  return fail("too many multipart parts");
}

}  // namespace q::server
