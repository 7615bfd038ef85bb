// SecretBox: encryption at rest for the secrets among stored settings (the
// access tokens). libsodium's secretbox (XSalsa20-Poly1305) with a 32-byte
// key kept in "<dataDir>/secret.key", created with mode 0600 on first use.
//
// Stored form of an encrypted value: {"enc":"v1","nonce":"<base64>","box":"<base64>"}
// where the box holds the value's JSON text. open() passes any value that is
// not such a record through unchanged, so values written in plain form by an
// older version are still read. A box that fails to open (another key, a
// damaged record) is logged and reads as absent; nothing here throws on bad
// stored data.
//
// The key never appears in a log line or an error text.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace q::cache {

class SecretBox {
 public:
  static constexpr const char* kKeyFileName = "secret.key";

  explicit SecretBox(std::filesystem::path dataDir);
  ~SecretBox();
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  // The encrypted record of the value. Throws std::runtime_error when no key
  // can be read or created (the caller then must not store the secret).
  Json seal(const Json& value);
  // The value inside an encrypted record; any other value as it is;
  // nullopt when the record does not open.
  std::optional<Json> open(const Json& stored);

  // Makes everything sealed so far unreadable: the key file's content is
  // replaced by a new key in place (no write access to the folder needed),
  // or the file is removed. False when neither worked.
  bool replaceKey();

  static bool isSealed(const Json& stored);
  std::filesystem::path keyFile() const { return dir_ / kKeyFileName; }

 private:
  bool loadKey(bool create);
  std::filesystem::path dir_;
  std::string key_;  // 32 bytes once loaded
};

}  // namespace q::cache
