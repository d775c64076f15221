// The per-user home directory that holds the client's state (settings file, GeoIP database,
// user rule file).
#pragma once

#include <string>
#include <string_view>

namespace ostrel::config {

// The home directory, ending in "/": $HOME/.Calvex/ on Linux and macOS,
// %USERPROFILE%/AppData/Local/.Calvex/ on Windows, /etc/.Calvex/ elsewhere. When it does not
// exist it is created with its missing parents, readable by the owner only (0700); a failure
// to create it is ignored. The path is returned in every case.
std::string HomeDir();

// The home directory path for an operating system name ("windows", "linux", "darwin", others;
// compared in lower case) and the value of its variable (USERPROFILE or HOME). Creates nothing.
std::string HomeDirFor(std::string_view system, std::string_view envValue);

}  // namespace ostrel::config
