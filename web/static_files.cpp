/*
 * Answers a request for a static file, or sets a 404 for a path it refuses or cannot open. The
 * path is first tested as text; then the directory and the file are both resolved on disk and
 * compared element by element, because a symlink's target shows only in the resolved path. The
 * whole content is read into memory before the response is marked 200.
 */
#include "web/static_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "web/url_decode.h"

namespace web {
namespace fs = std::filesystem;
namespace {

// Each segment is a plain name: no empty ones (that would make "//abs"), no
// dot segments, nothing a Windows path would read as a root or drive.
bool IsSafeRelativePath(std::string_view path) {
  if (path.empty()) return false;
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
  // end before it.
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  size_t start = 0;
  // The bound is inclusive so that a trailing slash leaves one last empty segment: for "a/" start
  // becomes 2, equal to the size, and the path is refused.
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view segment = path.substr(start, slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Compares whole path elements, so /srv/static2 is not inside /srv/static although its text begins
// the same way.
bool IsInside(const fs::path& base, const fs::path& candidate) {
  auto [baseEnd, candidateIt] =
      std::mismatch(base.begin(), base.end(), candidate.begin(), candidate.end());
  // An empty last element stands for a trailing separator on the base.
  return baseEnd == base.end() || (std::next(baseEnd) == base.end() && baseEnd->empty());
}

void NotFound(Response& response) {
  response.status = 404;
  response.body = "Not Found";
  response.SetHeader("Content-Type", "text/plain");
}

}  // namespace

std::string_view ContentTypeFor(std::string_view fileName) {
  struct Entry {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},       {".htm", "text/html"},
      {".css", "text/css"},         {".js", "application/javascript"},
      {".json", "application/json"}, {".png", "image/png"},
      {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},    {".ico", "image/x-icon"},
      {".txt", "text/plain"},
  };
  const size_t dot = fileName.rfind('.');
  // A dot before the last slash belongs to a directory name: "v1.2/readme" has no extension.
  if (dot != std::string_view::npos && fileName.find('/', dot) == std::string_view::npos) {
    const std::string_view extension = fileName.substr(dot);
    for (const Entry& entry : kTypes) {
      if (EqualsIgnoreCase(entry.extension, extension)) return entry.type;
    }
  }
  return "application/octet-stream";
}

void ServeStaticFile(const std::string& directory, std::string_view relativePath,
                     Response& response) {
  if (!IsSafeRelativePath(relativePath)) return NotFound(response);
  std::error_code ec;
  const fs::path base = fs::canonical(fs::u8path(directory), ec);
  if (ec) return NotFound(response);
  // canonical() resolves every symlink, so the prefix test sees the real target.
  const fs::path file = fs::canonical(base / fs::u8path(relativePath), ec);
  if (ec || !IsInside(base, file) || !fs::is_regular_file(file, ec)) return NotFound(response);

  std::ifstream in(file, std::ios::binary);
  if (!in) return NotFound(response);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return NotFound(response);
  response.status = 200;
  response.body = std::move(content);
  // The type follows the requested name, not the target of a symlink.
  response.SetHeader("Content-Type", std::string(ContentTypeFor(relativePath)));
}

}  // namespace web
