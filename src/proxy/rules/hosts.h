// The system hosts file: IPv4 address and dotted name pairs, read once when the filter is built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "proxy/rules/common.h"

namespace ostrel::rules {

// Where the system hosts file is: %windir%/System32/drivers/etc/hosts on Windows, /etc/hosts
// elsewhere.
std::string hostsDir();
// The Windows form of hostsDir for a given value of "windir".
std::string hostsDirForWindir(std::string_view windir);

struct HostsLineResult {
  RuleHost host;
  Error err;
};

// One line of the file (with its line end): the address of field 1 and the name of field 2,
// fields separated by single blanks.
HostsLineResult readHostsLine(std::string_view line);

// The entries of the hosts file at `path`, in file order; none when it cannot be read.
std::vector<RuleHost> FromHosts(const std::string& path);

}  // namespace ostrel::rules
