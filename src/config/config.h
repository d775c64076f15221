// Rule-set assembly: builds the client's one rule filter from the built-in rule file, the
// system hosts file, the built-in GeoIP database (installed into the home directory first),
// the built-in port table, the mode's country and final rules, and the user's "config.yaml"
// rule files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/utils/utils.h"
#include "proxy/rules/rules.h"

namespace ostrel::config {

// One built-in file: Content is the base64 text of its zlib data.
struct File {
  std::string_view Name;
  std::string_view ContentType;
  std::string_view Content;
};

// The built-in files: "rules.config.dat" and "GeoLite2-Country.mmdb".
const std::vector<File>& rawFiles();

// A built-in file that is installed on disk, with the SHA-256 (lower-case hex) of its
// decoded content.
struct Element {
  std::string_view File;
  std::string_view Updated;
  std::string_view SHA256;
};
const Element& GeoLite2Country();

// The built-in port table: application name -> port texts.
const std::vector<std::pair<std::string, std::vector<std::string>>>& portTable();

// The Content of the built-in file `name`, or "not found".
utils::Result from(std::string_view name);
// The decoded built-in rule text.
utils::Result FromRules();
// Every port text of every row of portTable.
std::vector<std::string> FromPort();

struct PathResult {
  std::string path;
  Error err;
};
// Makes sure `homeDir` + "GeoLite2-Country.mmdb" holds the built-in database: an intact copy
// (same SHA-256) is left alone, anything else is replaced (file mode 0644). Returns the path.
PathResult FromGeoIP(const std::string& homeDir);
// The same in HomeDir().
PathResult FromGeoIP();

// Applies each readable file of `fs`, in order, with the filter's FromRules; unreadable files
// are skipped without a message.
void mergeConfig(rules::Filter& filter, const std::vector<std::string>& fs);

// Where assembly looks for its files. Empty texts mean the defaults: HomeDir(), the system
// hosts file, and "config.yaml" in the working directory.
struct Paths {
  std::string home;
  std::string hosts;
  std::string workConfig;
};

struct FilterResult {
  std::shared_ptr<rules::Filter> filter;
  Error err;
};

// Builds the filter for `mode` ("client"/"user", "server"/"node", anything else; any case).
// On a GeoIP failure the filter built so far comes back with the error (no port table,
// country rule, final rule or user files applied); without the built-in rule text, no filter.
FilterResult NewFilter(std::string_view mode, bool useHosts, bool useGeoIP);
FilterResult NewFilter(std::string_view mode, bool useHosts, bool useGeoIP, const Paths& paths);

}  // namespace ostrel::config
