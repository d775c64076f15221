// Small file and decoding utilities: the decoder of built-in data (unpadded base64 of zlib
// data), file hashing, path tests and "/"-separated path cleaning.
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace ostrel::utils {

struct Result {
  std::string value;
  Error err;
};

// Decodes unpadded standard base64 (CR and LF skipped, "=" and every other character outside
// the alphabet rejected), then inflates the zlib stream it holds (Adler-32 checked); bytes
// after the end of the stream are not read. No bytes on any error.
Result DecodeZlibBase64(std::string_view b);
// The inverse: zlib data of `raw` (best compression) as unpadded standard base64.
std::string EncodeZlibBase64(std::string_view raw);

// The SHA-256 of the file at `pa` as 64 lower-case hex digits; the open or read error.
Result SHA256File(const std::string& pa);

// The whole content of the file at `pa`; the open or read error (a directory fails).
Result ReadFile(const std::string& pa);

// Whether something (file or directory) exists at `pa`; errors count as no.
bool IsExistsPath(const std::string& pa);

// Lexical clean-up of a "/"-separated path: repeated "/", "." and "dir/.." removed; "." for
// an empty result.
std::string CleanPath(std::string_view p);
// `a` and `b` joined by "/" and cleaned.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace ostrel::utils
