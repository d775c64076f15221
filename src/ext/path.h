// File-system helpers of the sealer.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace ostrel::ext {

struct BytesResult {
  std::string value;
  Error err;
};

// True when the path can be inspected (a file or directory exists there).
bool IsExistsPath(const std::string& path);

// The whole content of a file; errors read "open <path>: <reason>" or "read <path>: <reason>".
BytesResult ReadWholeFile(const std::string& path);

// Replaces the file at `path` as a whole: the data goes to a temporary file in the same
// directory (created with `mode`), is flushed to disk and renamed over `path`, so a crash or a
// failed write leaves either the old file or the new one, never a torn mix.
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace ostrel::ext
