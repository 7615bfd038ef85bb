// The app's routes: "/" the dashboard, "/login" the sign-in page and
// "/:id" the studio of one item. Paths that match none resolve to the
// dashboard and take its rules. Navigation keeps a history for back().
#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/uri.hpp"

namespace q {

struct RouteDef {
  std::string path;
  std::string name;
  bool allowAnonymous;
};

struct Route {
  std::string name;
  std::string path;                          // without the query
  std::map<std::string, std::string> params;  // "id" for the studio
  std::map<std::string, std::string> query;
  bool allowAnonymous = false;
  std::string fullPath() const;
};


class Router {
 public:
  static const std::vector<RouteDef>& routes();

  // The route a path (with optional "?query") resolves to.
  static Route resolve(std::string_view path);
  // The path of a named route ("StudioView" with {"id": ...}).
  static std::string pathFor(std::string_view name, const std::map<std::string, std::string>& params = {},
                             const std::map<std::string, std::string>& query = {});

  const Route& current() const { return current_; }
  void push(std::string_view path);
  void replace(std::string_view path);
  // Goes back one entry; false when there is none.
  bool back();
  bool canGoBack() const { return history_.size() > 1; }

  // Called after every navigation with the new route.
  using Listener = std::function<void(const Route&)>;
  int onChange(Listener fn);
  void removeListener(int id);

 private:
  void notify();
  Route current_ = resolve("/");
  std::vector<std::string> history_{"/"};
  std::vector<std::pair<int, Listener>> listeners_;
  int nextListener_ = 1;
};

}  // namespace q
