/*
 * Resolves path strings to routes and keeps the navigation history. resolve() splits off and
 * decodes the query, normalizes the path and matches it against the three-entry route table by
 * position. push, replace and back update current_ and the history, then call every listener with
 * the new route.
 */
#include "app/router.hpp"

#include "core/uri.hpp"

namespace q {

namespace {

std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  // Splits on '&' and then on the first '='; example: "a=1&&b&=x" gives {a: "1", b: ""}, dropping
  // the empty part and the empty key. A repeated key keeps its last value.
  while (!q.empty()) {
    auto amp = q.find('&');
    auto part = q.substr(0, amp);
    if (!part.empty()) {
      auto eq = part.find('=');
      std::string key = decodeUriComponent(part.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : decodeUriComponent(part.substr(eq + 1));
      if (!key.empty()) out[key] = value;
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace

std::string Route::fullPath() const {
  std::string out = path;
  char sep = '?';
  // Query keys come out in the map's sorted order, so b=1 then a=2 becomes "?a=2&b=1" whatever
  // order they were added in.
  for (const auto& [k, v] : query) {
    out += sep;
    out += encodeUriComponent(k) + "=" + encodeUriComponent(v);
    sep = '&';
  }
  return out;
}

const std::vector<RouteDef>& Router::routes() {
  static const std::vector<RouteDef> table = {
      {"/", "UserDashboard", false},
      {"/login", "Login", true},
      {"/:id", "StudioView", false},
  };
  return table;
}

Route Router::resolve(std::string_view full) {
  Route r;
  auto qpos = full.find('?');
  std::string_view path = full.substr(0, qpos);
  if (qpos != std::string_view::npos) r.query = parseQuery(full.substr(qpos + 1));
  // Drop a fragment and trailing slashes ("/login/" is "/login").
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "//" trims to "/", and an empty string becomes "/".
  if (path.empty()) path = "/";

  // table[0], [1] and [2] below refer to the entries by position, so reordering routes() changes
  // which names and rules these branches take.
  const auto& table = routes();
  if (path == "/login") {
    r.name = table[1].name;
    r.allowAnonymous = table[1].allowAnonymous;
    r.path = "/login";
  } else if (path.size() > 1 && path[0] == '/' && path.find('/', 1) == std::string_view::npos) {
    r.name = table[2].name;
    r.allowAnonymous = table[2].allowAnonymous;
    r.params["id"] = decodeUriComponent(path.substr(1));
    r.path = std::string(path);
  } else {
    // "/" and anything else: the dashboard and its rules.
    r.name = table[0].name;
    r.allowAnonymous = table[0].allowAnonymous;
    r.path = "/";
  }
  return r;
}

std::string Router::pathFor(std::string_view name, const std::map<std::string, std::string>& params,
                            const std::map<std::string, std::string>& query) {
  Route r;
  if (name == "Login") {
    r.path = "/login";
  } else if (name == "StudioView") {
    auto it = params.find("id");
    // The id is encoded so resolve() decodes it back to the same value; a missing id yields "/",
    // the dashboard.
    r.path = "/" + encodeUriComponent(it == params.end() ? "" : it->second);
  } else {
    r.path = "/";
  }
  r.query = query;
  return r.fullPath();
}

void Router::push(std::string_view path) {
  current_ = resolve(path);
  history_.push_back(current_.fullPath());
  notify();
}

void Router::replace(std::string_view path) {
  current_ = resolve(path);
  // history_ starts with "/" and back() never pops its last entry, so the entry replaced here
  // always exists.
  history_.back() = current_.fullPath();
  notify();
}

bool Router::back() {
  // The remaining entry is resolved again from its stored full path, query included.
  if (history_.size() <= 1) return false;
  history_.pop_back();
  current_ = resolve(history_.back());
  notify();
  return true;
}

int Router::onChange(Listener fn) {
  int id = nextListener_++;
  listeners_.emplace_back(id, std::move(fn));
  return id;
}

void Router::removeListener(int id) {
  std::erase_if(listeners_, [&](const auto& p) { return p.first == id; });
}

void Router::notify() {
  // Listeners are copied first so one may add or remove listeners during the notification without
  // breaking the loop; a listener removed meanwhile still gets this call.
  auto listeners = listeners_;
  for (auto& [id, fn] : listeners) fn(current_);
}

}  // namespace q
