// User-visible notices ("info" and "negative"), queued for the UI to show
// as toasts. The store's setMessage/setError feed it.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

namespace q {

struct Notice {
  std::uint64_t id;
  std::string kind;  // "info" or "negative"
  std::string text;
};

class Notifications {
 public:
  void info(std::string text) { push("info", std::move(text)); }
  void negative(std::string text) { push("negative", std::move(text)); }
  const std::deque<Notice>& items() const { return items_; }
  void dismiss(std::uint64_t id);
  void clear() { items_.clear(); }

 private:
  void push(std::string kind, std::string text);
  std::deque<Notice> items_;
  std::uint64_t next_ = 1;
};

}  // namespace q
