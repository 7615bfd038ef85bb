#include "studio/log_store.hpp"

#include <algorithm>
#include <cctype>

namespace q::studio {
namespace {

constexpr std::string_view kLuaPrefix = "[LUA]: ";

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

int countLines(std::string_view s) {
  return 1 + static_cast<int>(std::count(s.begin(), s.end(), '\n'));
}

}  // namespace

LogStore::LogStore(std::size_t capacity, float lineHeight)
    : capacity_(std::max<std::size_t>(capacity, 1)), lineHeight_(lineHeight) {
  linesBefore_.push_back(0);
}

std::string LogStore::expandedText(const LogEntry& e) {
  return e.value.dump(2, ' ', false, Json::error_handler_t::replace);
}

void LogStore::add(log::Level level, std::string_view text) {
  LogEntry e;
  e.level = level;
  e.text.assign(text);
  e.lua = text.starts_with(kLuaPrefix);
  if (e.lua) {
    std::string_view body = text.substr(kLuaPrefix.size());
    // An inspected table arrives as its JSON; anything else stays plain text.
    if (!body.empty() && (body.front() == '{' || body.front() == '[')) {
      Json v = Json::parse(body, nullptr, false);
      if (!v.is_discarded() && v.is_structured()) {
        e.inspect = true;
        e.value = std::move(v);
      }
    }
  }
  // An inspect row is one summary line until opened.
  e.lines = e.inspect ? 1 : countLines(e.text);
  entries_.push_back(std::move(e));
  const std::uint64_t seq = firstSeq_ + entries_.size() - 1;
  if (passes(entries_.back())) appendRow(seq);

  if (entries_.size() > capacity_) {
    entries_.pop_front();
    ++firstSeq_;
    if (rowStart_ < rows_.size() && rows_[rowStart_] < firstSeq_) ++rowStart_;
    // Drop the dead front of the row list once it is as long as the rest,
    // which keeps adding amortised constant.
    if (rowStart_ > 1024 && rowStart_ * 2 > rows_.size()) rebuildRows();
  }
}

void LogStore::clear() {
  entries_.clear();
  firstSeq_ = 0;
  rows_.clear();
  linesBefore_.assign(1, 0);
  rowStart_ = 0;
}

void LogStore::setFilter(LogFilter filter) {
  filter_ = std::move(filter);
  filterLower_ = lower(filter_.text);
  rebuildRows();
}

void LogStore::setLineHeight(float h) { lineHeight_ = std::max(h, 1.f); }

bool LogStore::passes(const LogEntry& e) const {
  const int lv = std::clamp(static_cast<int>(e.level), 0, 3);
  if (!filter_.levels[lv]) return false;
  if (filter_.luaOnly && !e.lua) return false;
  if (!filterLower_.empty() && lower(e.text).find(filterLower_) == std::string::npos) return false;
  return true;
}

void LogStore::appendRow(std::uint64_t seq) {
  rows_.push_back(seq);
  linesBefore_.push_back(linesBefore_.back() + entryBySeq(seq).lines);
}

void LogStore::rebuildRows() {
  rows_.clear();
  linesBefore_.assign(1, 0);
  rowStart_ = 0;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (passes(entries_[i])) appendRow(firstSeq_ + i);
  }
}

const LogEntry& LogStore::row(std::size_t r) const { return entryBySeq(rows_[rowStart_ + r]); }

float LogStore::rowTop(std::size_t r) const {
  return static_cast<float>(linesBefore_[rowStart_ + r] - linesBefore_[rowStart_]) * lineHeight_;
}

float LogStore::rowHeight(std::size_t r) const {
  return static_cast<float>(linesBefore_[rowStart_ + r + 1] - linesBefore_[rowStart_ + r]) * lineHeight_;
}

float LogStore::totalHeight() const { return rowTop(rowCount()); }

std::size_t LogStore::rowAt(float y) const {
  if (y < 0) return 0;
  const auto base = linesBefore_[rowStart_];
  const auto line = static_cast<std::int64_t>(y / lineHeight_) + base;
  // The row whose line range [before, next) holds `line`.
  auto it = std::upper_bound(linesBefore_.begin() + static_cast<std::ptrdiff_t>(rowStart_) + 1, linesBefore_.end(), line);
  return std::min<std::size_t>(static_cast<std::size_t>(it - linesBefore_.begin()) - 1 - rowStart_, rowCount());
}

void LogStore::toggleExpanded(std::size_t r) {
  if (r >= rowCount()) return;
  LogEntry& e = entryBySeq(rows_[rowStart_ + r]);
  if (!e.inspect) return;
  e.expanded = !e.expanded;
  e.lines = e.expanded ? 1 + countLines(expandedText(e)) : 1;
  // Only the sums after this row move.
  std::int64_t sum = linesBefore_[rowStart_ + r];
  for (std::size_t i = rowStart_ + r; i < rows_.size(); ++i) {
    sum += entryBySeq(rows_[i]).lines;
    linesBefore_[i + 1] = sum;
  }
}

std::string LogStore::summary(const LogEntry& e) {
  if (!e.inspect) return e.text;
  std::string s = e.value.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (s.size() > 200) s = s.substr(0, 200) + "...";
  return std::string(kLuaPrefix) + s;
}

std::string LogStore::copyText() const {
  std::string out;
  for (std::size_t r = 0; r < rowCount(); ++r) {
    const LogEntry& e = row(r);
    out += '[';
    out += log::levelName(e.level);
    out += "] ";
    out += e.text;
    out += '\n';
  }
  return out;
}

}  // namespace q::studio
