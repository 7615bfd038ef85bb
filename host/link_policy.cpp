/*
 * Decides what a click on a UI hyperlink does and which URLs may reach the system opener.
 * decideLinkClick relies on isOpenableUrl, which rejects control characters and then checks the
 * scheme extracted by schemeOf.
 */
#include "host/link_policy.hpp"

#include <algorithm>
#include <cctype>

namespace q {

namespace {

std::string schemeOf(std::string_view url) {
  auto colon = url.find(':');
  // With no colon, or a colon first, there is no scheme; the empty result matches none of the
  // allowed schemes.
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
  }
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

}  // namespace

bool isOpenableUrl(std::string_view url) {
  // Control characters could smuggle arguments to the opener.
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return false;
  std::string s = schemeOf(url);
  return s == "http" || s == "https" || s == "mailto" || s == "tel";
}

LinkAction decideLinkClick(const LinkClick& c) {
  if (c.alreadyHandled || c.button != 0 || c.meta || c.alt) return LinkAction::Ignore;
  if (!c.onAnchor || c.href.empty()) return LinkAction::Ignore;
  // Plain clicks without target _blank stay in the app. A _blank target, ctrl or shift asks to
  // open outside, which is granted only for openable URLs; for example, _blank with "javascript:x"
  // still navigates inside.
  if (c.target != "_blank" && !c.ctrl && !c.shift) return LinkAction::Navigate;
  return isOpenableUrl(c.href) ? LinkAction::OpenExternal : LinkAction::Navigate;
}

}  // namespace q
