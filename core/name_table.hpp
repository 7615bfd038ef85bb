// A fixed table from names to values (handlers, member pointers, enum tags),
// sorted once and searched by halving: dispatch on a name ("lib.func",
// "area:event", a message type) is one lookup instead of a chain of string
// comparisons that grows with every new name.
//
// The names are views: build tables from literals or other strings that
// outlive the table, typically as a function-local static.
#pragma once
#include <algorithm>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace q {

template <class V>
class NameTable {
 public:
  using Entry = std::pair<std::string_view, V>;

  NameTable(std::initializer_list<Entry> entries) : entries_(entries) { sortAndCheck(); }
  explicit NameTable(std::vector<Entry> entries) : entries_(std::move(entries)) { sortAndCheck(); }

  // The value of this name; null when the table does not have it.
  const V* find(std::string_view name) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                               [](const Entry& e, std::string_view n) { return e.first < n; });
    if (it == entries_.end() || it->first != name) return nullptr;
    return &it->second;
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const { return entries_.size(); }
  // In name order.
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  void sortAndCheck() {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
    // Two handlers for one name would leave one of them silently dead.
    auto dup = std::adjacent_find(entries_.begin(), entries_.end(),
                                  [](const Entry& a, const Entry& b) { return a.first == b.first; });
    if (dup != entries_.end()) throw std::logic_error("NameTable: the name '" + std::string(dup->first) + "' is twice");
  }

  std::vector<Entry> entries_;
};

}  // namespace q
