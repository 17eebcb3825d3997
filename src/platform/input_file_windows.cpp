/*
 * Backs DocumentFile with a C stream, whose FILE pointer is kept in handle_ as an integer and cast
 * back by ReadPiece and Close. Open judges the path through std::filesystem before it opens the
 * stream, so a refusal has nothing to close.
 */
#include "platform/input_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform {

std::string DocumentFile::Open(const std::string& path, std::int64_t maxBytes) {
  namespace fs = std::filesystem;
  Close();
  path_ = path;
  // The name is UTF-8; a std::u8string makes the path wide, whatever the ANSI code page.
  const fs::path file(std::u8string(path.begin(), path.end()));
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  // Tested before error, which may be set for a missing path too and would give the vaguer
  // message.
  if (status.type() == fs::file_type::not_found) return "there is no file " + path;
  if (error) return "cannot open " + path + ": " + error.message();
  if (status.type() == fs::file_type::directory) return path + " is a folder, not a file of runs";
  if (status.type() != fs::file_type::regular) return path + " is not a regular file, not a file of runs";
  const std::uintmax_t size = fs::file_size(file, error);
  if (error) return "cannot read " + path + ": " + error.message();
  if (size == 0) return path + " is empty";
  // file_size is unsigned, so the limit is cast to match; a negative maxBytes would become a huge
  // one.
  if (size > static_cast<std::uintmax_t>(maxBytes)) {
    return path + " is " + std::to_string(size) + " bytes, more than the " + std::to_string(maxBytes) +
           " bytes (" + std::to_string(maxBytes >> 20) + " MiB) that compare reads";
  }
  // Binary mode: text mode would turn CR LF into LF and take a Ctrl-Z for the end.
  std::FILE* const opened = _wfopen(file.c_str(), L"rb");
  if (opened == nullptr) return "cannot open " + path + ": " + std::strerror(errno);
  handle_ = reinterpret_cast<std::intptr_t>(opened);
  size_ = static_cast<std::int64_t>(size);
  return "";
}

std::int64_t DocumentFile::ReadPiece(char* into, std::size_t most) {
  std::FILE* const file = reinterpret_cast<std::FILE*>(handle_);
  const std::size_t got = std::fread(into, 1, most, file);
  // fread returns 0 both at the end and on an error, so ferror tells them apart; bytes got before
  // an error are still handed over.
  if (got == 0 && std::ferror(file)) {
    readError_ = "cannot read " + path_ + ": " + std::strerror(errno);
    return -1;
  }
  return static_cast<std::int64_t>(got);
}

void DocumentFile::Close() {
  if (handle_ != -1) std::fclose(reinterpret_cast<std::FILE*>(handle_));
  handle_ = -1;
}

}  // namespace platform
