/*
 * Loads a document into memory on Windows, asking the file system about the path and opening a
 * stream only for a regular file of 1 to maxBytes bytes.
 */
#include "report/input_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace report {

std::string ReadDocumentFile(const std::string& path, std::int64_t maxBytes, std::string* text) {
  namespace fs = std::filesystem;
  // The name is UTF-8; a std::u8string makes the path wide, whatever the ANSI code page.
  const fs::path file(std::u8string(path.begin(), path.end()));
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  // A missing file may set error as well, so its type is tested first; otherwise the general
  // message below would hide this one.
  if (status.type() == fs::file_type::not_found) return "there is no file " + path;
  if (error) return "cannot open " + path + ": " + error.message();
  if (status.type() == fs::file_type::directory) return path + " is a folder, not a file of runs";
  if (status.type() != fs::file_type::regular) return path + " is not a regular file, not a file of runs";
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) return "cannot read " + path + ": " + error.message();
  if (size == 0) return path + " is empty";
  if (size > static_cast<std::uintmax_t>(maxBytes)) {
    return path + " is " + std::to_string(size) + " bytes, more than the " + std::to_string(maxBytes) +
           " bytes (" + std::to_string(maxBytes >> 20) + " MiB) that compare reads";
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) return "cannot open " + path + ": " + std::strerror(errno);
  text->assign(static_cast<std::size_t>(size), '\0');
  in.read(text->data(), static_cast<std::streamsize>(size));
  // A file that shrank since file_size sets eof and fail but not bad: gcount then trims the text
  // to what arrived, and it counts as a success.
  text->resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return "cannot read " + path + ": " + std::strerror(errno);
  return "";
}

}  // namespace report
