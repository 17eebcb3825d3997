#include "cli/console.h"

namespace cli {

std::string ProgressUpdate(const std::string& text, bool clearsLines, std::size_t* widest) {
  // Appended piece by piece: gcc 12 warns falsely (-Wrestrict) on "literal" + string here.
  std::string line(clearsLines ? "\r\033[K" : "\r");
  line += text;
  if (clearsLines) return line;
  // A console without the sequence (Windows 7, 8.1, the legacy console) would print it as
  // "<-[K": overwrite instead, and blank out the rest of a longer earlier line.
  if (text.size() < *widest) line.append(*widest - text.size(), ' ');
  if (text.size() > *widest) *widest = text.size();
  return line;
}

std::string ProgressClear(bool clearsLines, std::size_t widest) {
  if (clearsLines) return "\r\033[K";
  std::string line(widest + 2, ' ');
  line.front() = '\r';
  line.back() = '\r';
  return line;
}

}  // namespace cli
