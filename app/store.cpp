#include "app/store.hpp"

#include "app/config.hpp"
#include "app/notifications.hpp"

namespace q {

void Notifications::push(std::string kind, std::string text) {
  items_.push_back(Notice{next_++, std::move(kind), std::move(text)});
}

void Notifications::dismiss(std::uint64_t id) {
  std::erase_if(items_, [&](const Notice& n) { return n.id == id; });
}

Task<void> AppStore::setup(const RuntimeConfig& config) {
  jailActive_ = config.jailMode();
  co_return;
}

void AppStore::setAuthenticated(bool authenticated, std::string token) {
  authenticated_ = authenticated;
  token_ = std::move(token);
}

}  // namespace q
