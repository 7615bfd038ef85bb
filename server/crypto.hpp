// Hashes, secrets and passwords (libsodium). Passwords are argon2id; tokens
// and one-time codes are stored only as their SHA-256.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace q::server::crypto {

// Throws when libsodium cannot start (no entropy source).
void init();

std::string sha256Hex(std::string_view data);

// Incremental SHA-256 for streamed files.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  void update(const void* data, std::size_t size);
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// n random bytes as 2n lower-case hex digits (cryptographic randomness).
std::string randomToken(std::size_t bytes = 32);
// n random decimal digits.
std::string randomDigits(int n);
// A password of letters and digits.
std::string randomPassword(int length = 20);

std::string hashPassword(std::string_view password);
// Tests only: hash at argon2id's minimum cost. Verification always follows
// the cost recorded in the stored hash.
void useMinimalPasswordCost(bool minimal);
bool verifyPassword(const std::string& hash, std::string_view password);
// Constant-time comparison of two texts of the same length.
bool equalSecret(std::string_view a, std::string_view b);

bool isSha256Hex(std::string_view text);

}  // namespace q::server::crypto
