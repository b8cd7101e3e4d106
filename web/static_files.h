#pragma once
// Files below the static directory, for the "/static/<path>" route.

#include <string>
#include <string_view>

#include "web/http_message.h"

namespace web {

// Fills `response` with the file `relativePath` (already percent-decoded, the
// part after "/static/") below `directory`: 200 with its Content-Type, or 404
// when the path is not a regular file inside the directory. Paths with ".."
// or "." segments, backslashes, drive letters, absolute paths and symlinks
// that lead outside the directory are refused.
void ServeStaticFile(const std::string& directory, std::string_view relativePath,
                     Response& response);

// The Content-Type for a file name by its extension; octet-stream otherwise.
std::string_view ContentTypeFor(std::string_view fileName);

}  // namespace web
