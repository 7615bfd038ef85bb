// The desktop host's HostApi: opens allowed URLs with the system's handler.
#pragma once
#include <functional>

#include "app/host_api.hpp"

namespace q {

class DesktopHost : public HostApi {
 public:
  // The opener defaults to SDL_OpenURL; tests pass their own.
  explicit DesktopHost(std::function<bool(const std::string&)> opener = {});
  bool openUrl(const std::string& url) override;

 private:
  std::function<bool(const std::string&)> opener_;
};

}  // namespace q
