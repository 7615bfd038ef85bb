/*
 * Wraps libsodium for SHA-256 digests, random tokens, digits and passwords, argon2id password
 * hashing and constant-time comparison. Every digest and token leaves as lower-case hex through
 * one helper, the only form isSha256Hex accepts. init() has to succeed before the other functions
 * are used, as libsodium requires.
 */
#include "server/crypto.hpp"

#include <sodium.h>

#include <atomic>
#include <stdexcept>

namespace q::server::crypto {

void init() {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

namespace {
// sodium_bin2hex writes 2n digits plus a terminating NUL, so the buffer holds one byte more,
// dropped afterwards: 32 bytes give a 65-byte buffer and a 64-digit result.
std::string toHex(const unsigned char* data, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, n);
  out.pop_back();
  return out;
}
}  // namespace

std::string sha256Hex(std::string_view data) {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(out, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return toHex(out, sizeof out);
}

struct Sha256::State {
  crypto_hash_sha256_state s;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { crypto_hash_sha256_init(&state_->s); }
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  crypto_hash_sha256_update(&state_->s, static_cast<const unsigned char*>(data), size);
}

std::string Sha256::finishHex() {
  unsigned char out[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state_->s, out);
  return toHex(out, sizeof out);
}

std::string randomToken(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return toHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string randomDigits(int n) {
  std::string out;
  // randombytes_uniform(10) gives each digit 0 to 9 with equal odds.
  for (int i = 0; i < n; ++i) out += static_cast<char>('0' + randombytes_uniform(10));
  return out;
}

std::string randomPassword(int length) {
  // The alphabet leaves out I, O, l, 0 and 1; sizeof counts its terminating NUL, hence the minus
  // one, so each draw is among 57 characters.
  static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string out;
  for (int i = 0; i < length; ++i) out += alphabet[randombytes_uniform(sizeof alphabet - 1)];
  return out;
}

namespace {
std::atomic<bool> minimalCost{false};
}

void useMinimalPasswordCost(bool minimal) { minimalCost = minimal; }

std::string hashPassword(std::string_view password) {
  char out[crypto_pwhash_STRBYTES];
  // Read once, so both limits of one hash follow the same setting even if the flag changes
  // meanwhile.
  bool cheap = minimalCost.load();
  if (crypto_pwhash_str_alg(out, password.data(), password.size(),
                            cheap ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
                            cheap ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    throw std::runtime_error("password hashing ran out of memory");
  }
  // The library writes a NUL-terminated text into out, and the returned string ends at that NUL.
  return out;
}

bool verifyPassword(const std::string& hash, std::string_view password) {
  // Empty hashes and any hash too long for the library's fixed-size string with its terminator are
  // refused without verifying.
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool equalSecret(std::string_view a, std::string_view b) {
  // Lengths are compared directly; only equal-length contents reach sodium_memcmp.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool isSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace q::server::crypto
