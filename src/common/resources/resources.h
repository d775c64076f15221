// The built-in images: the leaf mark as Windows icons and the title image, carried as
// unpadded base64 of zlib data and decoded afresh on every call.
#pragma once

#include <string_view>

#include "common/utils/utils.h"

namespace ostrel::resources {

// The icon file of `size` pixels: 16, 32 and 48 give their own size, every other value the
// 96 x 96 icon. Each is a Windows ICO with one 32-bit image (alpha and AND mask).
utils::Result GetIcon(int size);

// "ostrel.title" (exactly) gives the 193 x 49 RGBA PNG title image; any other name fails
// with "not found".
utils::Result Get(std::string_view name);

// The 96 x 96 leaf mark as PNG.
utils::Result GetLeafPNG();

// The decoder of the built-in texts (the same as utils::DecodeZlibBase64).
utils::Result DeCompressFromBase64(std::string_view b);

}  // namespace ostrel::resources
