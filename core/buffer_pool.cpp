#include "core/buffer_pool.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace q {
namespace {

constexpr std::size_t kMinKept = 1u << 20;
constexpr std::size_t kFreshReserve = 64u << 20;
constexpr std::size_t kMaxKept = 256u << 20;  // a huge upload's body is not worth holding on to

struct Pool {
  std::mutex mutex;
  std::array<std::string, 2> kept;  // empty strings are free slots
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

std::string takeLargeBuffer() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  auto best = std::max_element(p.kept.begin(), p.kept.end(),
                               [](const std::string& a, const std::string& b) { return a.capacity() < b.capacity(); });
  std::string out;
  if (best->capacity() >= kMinKept) {
    out = std::move(*best);
    *best = std::string();
  }
  // A kept upload body may be smaller; growing an empty string copies nothing.
  out.reserve(kFreshReserve);
  return out;
}

void recycleLargeBuffer(std::string&& buffer) {
  if (buffer.capacity() < kMinKept || buffer.capacity() > kMaxKept) return;
  buffer.clear();
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  auto smallest = std::min_element(p.kept.begin(), p.kept.end(), [](const std::string& a, const std::string& b) {
    return a.capacity() < b.capacity();
  });
  if (smallest->capacity() < buffer.capacity()) std::swap(*smallest, buffer);
  // What was there before (or the buffer itself) is freed here.
}

std::size_t keptLargeBuffers() {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return static_cast<std::size_t>(std::count_if(p.kept.begin(), p.kept.end(),
                                                [](const std::string& b) { return b.capacity() >= kMinKept; }));
}

}  // namespace q
