/*
 * Seals JSON values with libsodium's secretbox under a random key read from a key file. seal loads
 * the key, or creates it, then encrypts the compact JSON text under a fresh random nonce and
 * returns a record holding the base64 nonce and box. open checks the record's shape and decodes
 * it. It then loads an existing key without ever creating one, decrypts, and parses the text. The
 * key is cached in key_ and wiped with sodium_memzero on destruction and in replaceKey; plaintext
 * buffers are wiped after use.
 */
#include "platform/cache/secret_box.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/log.hpp"

namespace q::cache {

namespace fs = std::filesystem;

namespace {

void initSodium() {
  // The function-local static runs sodium_init only once. A negative result is remembered, so
  // every later construction throws too.
  static const int rc = sodium_init();
  if (rc < 0) throw std::runtime_error("libsodium could not be initialised");
}

std::string toBase64(const std::string& bin) {
  // The encoded length counts the terminating NUL, so strlen below trims the string to the real
  // text.
  std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> fromBase64(const std::string& text) {
  // Decoded data is never longer than its base64 text, so text.size() bytes is always enough room.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  // With no ignored characters and no end pointer, the whole string must be valid base64 or
  // decoding fails.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

bool readExact(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    // Retries after EINTR and continues after short reads. Reaching end of file before n bytes
    // counts as failure.
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  // The file must hold exactly the key.
  char extra;
  // A file longer than the key counts as the wrong size.
  return ::read(fd, &extra, 1) == 0;
}

bool writeExact(int fd, const char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // Retries after EINTR and continues after short writes; a zero or failed write ends with
    // false.
    ssize_t w = ::write(fd, buf + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

// A failed library initialisation makes the constructor throw.
SecretBox::SecretBox(fs::path dataDir) : dir_(std::move(dataDir)) { initSodium(); }

SecretBox::~SecretBox() {
  if (!key_.empty()) sodium_memzero(key_.data(), key_.size());
}

// Reads the key file; with `create`, makes one when there is none. A key
// file of the wrong size is moved aside (what it sealed is lost either way)
// so that new secrets can still be stored.
bool SecretBox::loadKey(bool create) {
  // Once the key is cached, later calls never touch the file.
  if (key_.size() == crypto_secretbox_KEYBYTES) return true;
  fs::path file = keyFile();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    std::string key(crypto_secretbox_KEYBYTES, '\0');
    bool ok = readExact(fd, key.data(), key.size());
    ::close(fd);
    if (ok) {
      key_ = std::move(key);
      return true;
    }
    sodium_memzero(key.data(), key.size());
    // On the open path the bad file is left in place and the call simply fails.
    if (!create) return false;
    std::error_code ec;
    fs::path aside = file;
    aside += ".invalid";
    fs::rename(file, aside, ec);
    log::error("The secret key file is invalid; it was moved aside and stored tokens cannot be read");
  } else if (!create) {
    return false;
  }
  std::error_code ec;
  fs::create_directories(dir_, ec);
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  // Written to a private temp file and linked in place, so a crash never
  // leaves a half-written key and a concurrent first run keeps the winner.
  fs::path tmp = file;
  // The pid suffix keeps concurrent processes' temp files apart, and O_EXCL fails rather than
  // reuse an existing name.
  tmp += ".tmp-" + std::to_string(::getpid());
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = writeExact(fd, key.data(), key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // link fails when the key file already exists, for example when another process won the race.
  // The temp file is unlinked in either case.
  if (ok && ::link(tmp.c_str(), file.c_str()) != 0) ok = false;
  ::unlink(tmp.c_str());
  sodium_memzero(key.data(), key.size());
  // Whoever linked first owns the key; read it back either way.
  return loadKey(false);
}

bool SecretBox::replaceKey() {
  if (!key_.empty()) sodium_memzero(key_.data(), key_.size());
  key_.clear();
  fs::path file = keyFile();
  // Truncates in place. ENOENT means no key ever existed, so there is nothing to invalidate and
  // the answer is true.
  int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return true;
  } else {
    std::string key(crypto_secretbox_KEYBYTES, '\0');
    randombytes_buf(key.data(), key.size());
    bool ok = writeExact(fd, key.data(), key.size()) && ::fsync(fd) == 0;
    ::close(fd);
    sodium_memzero(key.data(), key.size());
    // A failed write leaves a truncated file, so removal is tried next.
    if (ok) return true;
  }
  std::error_code ec;
  fs::remove(file, ec);
  // Removing a file that is already gone does not set ec, so that case also answers true.
  return !ec;
}

bool SecretBox::isSealed(const Json& stored) {
  // Exactly three members are required, so a record with an extra member counts as plain and
  // passes through open unchanged.
  return stored.is_object() && stored.size() == 3 && stored.contains("enc") && stored["enc"] == "v1" &&
         stored.contains("nonce") && stored["nonce"].is_string() && stored.contains("box") &&
         stored["box"].is_string();
}

Json SecretBox::seal(const Json& value) {
  if (!loadKey(true)) throw std::runtime_error("No secret key available in " + dir_.string());
  std::string plain = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  // A fresh random nonce for each call means the same value seals to a different record every
  // time.
  std::string nonce(crypto_secretbox_NONCEBYTES, '\0');
  randombytes_buf(nonce.data(), nonce.size());
  // The box is the plaintext length plus the MAC. Example: plain text "42" gives 2 + 16 = 18
  // bytes.
  std::string box(plain.size() + crypto_secretbox_MACBYTES, '\0');
  crypto_secretbox_easy(reinterpret_cast<unsigned char*>(box.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                        reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(key_.data()));
  sodium_memzero(plain.data(), plain.size());
  return Json{{"enc", "v1"}, {"nonce", toBase64(nonce)}, {"box", toBase64(box)}};
}

std::optional<Json> SecretBox::open(const Json& stored) {
  if (!isSealed(stored)) return stored;
  auto nonce = fromBase64(stored["nonce"].get<std::string>());
  auto box = fromBase64(stored["box"].get<std::string>());
  // These size checks guarantee that box->size() - MACBYTES below cannot underflow.
  if (!nonce || !box || nonce->size() != crypto_secretbox_NONCEBYTES || box->size() < crypto_secretbox_MACBYTES) {
    log::warn("A stored secret is damaged and was ignored");
    return std::nullopt;
  }
  // With create false, a missing key file is not created; the record just reads as absent.
  if (!loadKey(false)) {
    log::warn("A stored secret cannot be read: the secret key is missing");
    return std::nullopt;
  }
  std::string plain(box->size() - crypto_secretbox_MACBYTES, '\0');
  // A nonzero result means authentication failed: the box was sealed under another key or has been
  // altered.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 reinterpret_cast<const unsigned char*>(box->data()), box->size(),
                                 reinterpret_cast<const unsigned char*>(nonce->data()),
                                 reinterpret_cast<const unsigned char*>(key_.data())) != 0) {
    log::warn("A stored secret could not be decrypted and was ignored");
    return std::nullopt;
  }
  // The decrypted text is wiped right after parsing. A parse failure is logged with the same text
  // as a failed decryption.
  auto value = parseJson(plain);
  sodium_memzero(plain.data(), plain.size());
  if (!value) log::warn("A stored secret could not be decrypted and was ignored");
  return value;
}

}  // namespace q::cache
