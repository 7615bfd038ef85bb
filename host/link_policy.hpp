// How a click on a hyperlink drawn in the UI is handled, and which URLs the
// system opener may receive.
#pragma once
#include <string>
#include <string_view>

namespace q {

struct LinkClick {
  bool alreadyHandled = false;
  int button = 0;  // 0 primary
  bool meta = false, alt = false, ctrl = false, shift = false;
  bool onAnchor = true;
  std::string href;  // empty: the anchor has none
  std::string target;
};

enum class LinkAction {
  Ignore,        // not ours to handle
  Navigate,      // the default: follow inside the app
  OpenExternal,  // hand the URL to the system opener
};

LinkAction decideLinkClick(const LinkClick& click);

// http, https, mailto and tel only (scheme compared case-insensitively).
bool isOpenableUrl(std::string_view url);

}  // namespace q
