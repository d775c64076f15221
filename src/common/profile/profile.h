// The build's service profile: every endpoint, listener address and secret in one record.
// The built-in defaults are the production values; OSTREL_PROFILE names a JSON file that
// replaces them (tests and local runs always use one that points at loopback servers).
#pragma once

#include <string>
#include <vector>

#include "common/errors/error.h"

namespace ostrel::profile {

struct Profile {
  std::string socks_listen;
  std::string control_listen;
  std::vector<std::string> resolvers;
  std::vector<std::string> doh_endpoints;
  std::string master_server;
  std::string slave_server;
  std::string server_path;
  std::string home_page_url;
  std::string extension_page_url;
  // Secrets: never logged or shown.
  std::string seal_secret;
  std::string access_id;
  std::string access_key;
  std::string settings_secret;
  // PEM file of extra trust anchors (loopback test CAs only); empty by default.
  std::string extra_roots;
};

// The built-in values.
Profile Defaults();

struct LoadResult {
  Profile profile;
  Error err;
};

// Reads a JSON profile; keys that are absent keep their built-in values, unknown keys are
// refused so that a misspelt key never silently falls back to a production endpoint.
LoadResult LoadFile(const std::string& path);

// The process profile: the file named by OSTREL_PROFILE when set, else the defaults.
// Loaded once; a profile file that cannot be read is a start-up error (thrown).
const Profile& Current();

// Replaces the process profile (tests and tools that build a profile in memory).
void SetCurrent(Profile p);

}  // namespace ostrel::profile
