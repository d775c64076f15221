// Parts of the filter shared by its building and matching sources.
#pragma once

#include <re2/re2.h>

#include "proxy/rules/rules.h"

namespace ostrel::rules {

// One bypass-list entry: an IP address, an IP network, or a pattern compiled as "^" + p + "$".
struct Filter::bypassEntry {
  enum class Kind { ip, network, pattern } kind;
  tunnel::IP ip;
  IPNet network;
  std::unique_ptr<const RE2> pattern;
};

}  // namespace ostrel::rules
