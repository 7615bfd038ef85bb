/*
 * Implements the desktop HostApi. openUrl passes a URL to the opener only when isOpenableUrl
 * allows it, and the opener defaults to SDL_OpenURL when the caller gives none.
 */
#include "host/desktop_host.hpp"

#include <SDL.h>

#include "core/log.hpp"
#include "host/link_policy.hpp"

namespace q {

DesktopHost::DesktopHost(std::function<bool(const std::string&)> opener) : opener_(std::move(opener)) {
  if (!opener_) {
    opener_ = [](const std::string& url) {
      // SDL_OpenURL returns 0 on success. On failure, SDL's error text is logged and false is
      // returned.
      if (SDL_OpenURL(url.c_str()) != 0) {
        log::warn(std::string("Could not open ") + url + ": " + SDL_GetError());
        return false;
      }
      return true;
    };
  }
}

bool DesktopHost::openUrl(const std::string& url) {
  if (!isOpenableUrl(url)) {
    log::warn("Not opening '" + url + "': only http, https, mailto and tel links open outside the studio");
    return false;
  }
  return opener_(url);
}

}  // namespace q
