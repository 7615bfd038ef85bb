// The layering test: checks every source file of the tree against the
// include table, and that the architecture document shows the table as it
// is. Usage: q_layering_check ROOT TABLE [DOC]
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "core/read_file.hpp"
#include "testsupport/layering.hpp"

namespace {

bool readFile(const std::string& path, std::string& out) { return q::readWholeFile(path, out); }

std::string words(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string w; in >> w;) out += (out.empty() ? "" : " ") + w;
  return out;
}

// A rule line with its spacing and comment dropped, as the table parser
// writes it; "" for other lines.
std::string canonical(std::string line) {
  if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
  const auto colon = line.find(':');
  if (colon == std::string::npos) return "";
  std::string right = words(line.substr(colon + 1));
  return words(line.substr(0, colon)) + " :" + (right.empty() ? "" : " " + right);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: q_layering_check ROOT TABLE [DOC]\n";
    return 2;
  }
  std::string text;
  if (!readFile(argv[2], text)) {
    std::cerr << argv[2] << ": cannot read the layering table\n";
    return 2;
  }
  std::vector<std::string> errors;
  const q::layering::Table table = q::layering::parseTable(text, errors);
  for (const auto& e : errors) std::cerr << argv[2] << ": " << e << "\n";
  if (!errors.empty()) return 1;

  int failures = 0;
  for (const auto& b : q::layering::check(argv[1], table)) {
    std::cerr << q::layering::format(b) << "\n";
    ++failures;
  }
  if (argc > 3) {
    std::string doc;
    if (!readFile(argv[3], doc)) {
      std::cerr << argv[3] << ": cannot read\n";
      return 2;
    }
    std::set<std::string> docLines;
    std::istringstream in(doc);
    for (std::string line; std::getline(in, line);) docLines.insert(canonical(line));
    for (const auto& rule : table.ruleLines) {
      if (!docLines.count(canonical(rule))) {
        std::cerr << argv[3] << ": does not show the rule `" << rule << "` of " << argv[2] << "\n";
        ++failures;
      }
    }
  }
  if (failures) {
    std::cerr << failures << " problem(s) with the include rule of " << argv[2] << "\n";
    return 1;
  }
  std::cout << "layering: every include keeps to " << argv[2] << "\n";
  return 0;
}
