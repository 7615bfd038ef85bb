// The log panel's store: the newest entries of the program's log (at most
// `capacity`), the filters, and the rows that pass them with the prefix sums
// of their heights, so the panel finds the rows of a scroll position by a
// binary search and draws only those.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"

namespace q::studio {

struct LogEntry {
  log::Level level = log::Level::Info;
  std::string text;
  bool lua = false;       // a script's line ("[LUA]: ...")
  bool inspect = false;   // an inspected value: `value` holds it
  Json value;
  bool expanded = false;  // an inspect entry shown as its table
  int lines = 1;          // text lines of the row as shown now
};

struct LogFilter {
  bool levels[4] = {true, true, true, true};  // by log::Level
  bool luaOnly = false;
  std::string text;  // case-insensitive substring; empty: all
};

class LogStore {
 public:
  static constexpr std::size_t kDefaultCapacity = 100000;
  explicit LogStore(std::size_t capacity = kDefaultCapacity, float lineHeight = 16.f);

  void add(log::Level level, std::string_view text);
  void clear();

  void setFilter(LogFilter filter);
  const LogFilter& filter() const { return filter_; }
  // The row height of one text line; every row is a whole number of lines.
  void setLineHeight(float h);
  float lineHeight() const { return lineHeight_; }

  std::size_t size() const { return entries_.size(); }
  // Rows that pass the filter, oldest first.
  std::size_t rowCount() const { return rows_.size() - rowStart_; }
  const LogEntry& row(std::size_t r) const;
  float rowTop(std::size_t r) const;
  float rowHeight(std::size_t r) const;
  float totalHeight() const;
  // The first row whose bottom lies below y (rowCount() when none).
  std::size_t rowAt(float y) const;

  // Shows or hides an inspect entry's table; its height changes.
  void toggleExpanded(std::size_t r);
  // The text of every row that passes the filter, one line each.
  std::string copyText() const;

  // The one-line text of a row (an inspect value in compact JSON).
  static std::string summary(const LogEntry& e);
  // Lines an inspect value takes when expanded (its pretty JSON).
  static std::string expandedText(const LogEntry& e);

 private:
  bool passes(const LogEntry& e) const;
  void rebuildRows();
  void appendRow(std::uint64_t seq);
  LogEntry& entryBySeq(std::uint64_t seq) { return entries_[seq - firstSeq_]; }
  const LogEntry& entryBySeq(std::uint64_t seq) const { return entries_[seq - firstSeq_]; }

  std::size_t capacity_;
  float lineHeight_;
  LogFilter filter_;
  std::string filterLower_;
  std::deque<LogEntry> entries_;
  std::uint64_t firstSeq_ = 0;  // the sequence number of entries_.front()
  // Rows that pass the filter (by sequence number) and, per row, the summed
  // line count of the rows before it; rows before rowStart_ were dropped.
  std::vector<std::uint64_t> rows_;
  std::vector<std::int64_t> linesBefore_;
  std::size_t rowStart_ = 0;
};

}  // namespace q::studio
