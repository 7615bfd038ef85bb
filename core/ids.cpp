/*
 * Makes random hex ids and UUIDs from a per-thread 64-bit Mersenne Twister and checks id formats.
 * Field ids come from one process-wide atomic counter instead. The randomness is not for secrets.
 */
#include "core/ids.hpp"

#include <atomic>
#include <chrono>
#include <random>

namespace q::ids {
namespace {

std::mt19937_64& rng() {
  // Each thread seeds its own engine once, from four random_device words, so threads never share
  // or lock an engine.
  thread_local std::mt19937_64 engine{[] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }()};
  return engine;
}

std::atomic<std::int64_t>& fieldCounter() {
  // Set once to the epoch time in milliseconds on first use. fetch_add returns the old value, so
  // the first id equals that start time.
  static std::atomic<std::int64_t> counter{std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()};
  return counter;
}

}  // namespace

std::string randomHex(std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n, '0');
  auto& r = rng();
  std::uint64_t bits = 0;
  int left = 0;
  for (auto& c : out) {
    if (left == 0) {
      // One 64-bit draw yields 16 digits, lowest nibble first. For n = 20, two draws are made and
      // the second supplies only four digits.
      bits = r();
      left = 16;
    }
    c = digits[bits & 0xF];
    bits >>= 4;
    --left;
  }
  return out;
}

std::string newId() { return randomHex(12); }

std::string newGeneratedItemId() { return "gen_" + randomHex(12); }

bool isHex(std::string_view text) {
  for (char c : text) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  // An empty view counts as hex. Upper-case digits pass too, so the id checks below accept them.
  return true;
}

bool isGeneratedItemId(std::string_view id) {
  return id.size() == 16 && id.substr(0, 4) == "gen_" && isHex(id.substr(4));
}

bool isStoredItemId(std::string_view id) { return id.size() == 24 && isHex(id); }

std::int64_t nextFieldId() { return fieldCounter().fetch_add(1); }

std::string newUuid() {
  std::string hex = randomHex(32);
  hex[12] = '4';  // version
  // Uses the character code of the random digit modulo 4 to pick one of the four variant digits.
  hex[16] = "89ab"[hex[16] % 4];  // variant
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace q::ids
