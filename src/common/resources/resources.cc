/*
 * Maps image names and icon sizes to embedded encoded texts and decodes the chosen one through
 * DecodeZlibBase64 on every call. Nothing is cached, so each call pays the base64 and inflate cost
 * again.
 */
#include "common/resources/resources.h"

namespace ostrel::resources {

// The encoded images, generated from data/images/ by the build.
namespace embedded {
std::string_view icon16px();
std::string_view icon32px();
std::string_view icon48px();
std::string_view icon96px();
std::string_view leaf96png();
std::string_view LOGOTITLE();
}  // namespace embedded

utils::Result DeCompressFromBase64(std::string_view b) { return utils::DecodeZlibBase64(b); }

utils::Result GetIcon(int size) {
  switch (size) {
    case 16:
      return DeCompressFromBase64(embedded::icon16px());
    case 32:
      return DeCompressFromBase64(embedded::icon32px());
    case 48:
      return DeCompressFromBase64(embedded::icon48px());
    // Any other size, such as 64 or 0, falls back to the 96-pixel icon.
    default:
      return DeCompressFromBase64(embedded::icon96px());
  }
}

utils::Result Get(std::string_view name) {
  if (name == "ostrel.title") return DeCompressFromBase64(embedded::LOGOTITLE());
  return {{}, Error("not found")};
}

utils::Result GetLeafPNG() { return DeCompressFromBase64(embedded::leaf96png()); }

}  // namespace ostrel::resources
