/*
 * Lays out cells and paragraphs as plain text lines. The table is made in two passes over an
 * escaped copy of the cells, first the column widths and then the lines; the paragraph is filled
 * word by word. Both give back lines that end in a newline, and an empty string when there is no
 * row or no word.
 */
#include "render/text_table.h"

#include "platform/safe_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace report {

std::string AlignedTable(const std::vector<std::vector<std::string>>& table, bool wordsAtEnds) {
  // A cell may quote the system or a file: shown escaped, it cannot act on a terminal or
  // break the table's lines.
  std::vector<std::vector<std::string>> rows = table;
  for (auto& row : rows) {
    for (std::string& cell : row) cell = platform::SafeText(cell);
  }
  std::vector<std::size_t> widths;
  for (const auto& row : rows) {
    // Rows may differ in length, so the list grows to the longest row and keeps the widths it has.
    widths.resize(std::max(widths.size(), row.size()));
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c > 0) line += "  ";
      const bool words = wordsAtEnds && (c == 0 || c + 1 == row.size());
      if (!words) line.append(widths[c] - row[c].size(), ' ');
      line += row[c];
      if (words && c + 1 < row.size()) line.append(widths[c] - row[c].size(), ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

std::string Wrapped(const std::string& text, std::size_t width, const std::string& prefix) {
  std::string out;
  std::string line = prefix;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t to = text.find(' ', from);
    if (to == std::string::npos) to = text.size();
    const std::string word = text.substr(from, to - from);
    from = to + 1;
    if (word.empty()) continue;
    // The first test keeps a word longer than width from leaving a line of bare prefix before it.
    if (line.size() > prefix.size() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line = prefix;
    }
    if (line.size() > prefix.size()) line += ' ';
    line += word;
  }
  if (line.size() > prefix.size()) out += line + "\n";
  return out;
}

}  // namespace report
