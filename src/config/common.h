// The per-user home directory of the client.
#pragma once

#include <string>

namespace ostrel::config {

// $HOME/.Calvex/ (ending in "/"), created owner-only with its parents when missing; a failure
// to create it is ignored and the path is returned anyway.
std::string HomeDir();

}  // namespace ostrel::config
