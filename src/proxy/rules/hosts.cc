/*
 * Locates and parses the system hosts file. FromHosts reads the whole file, cuts it into lines
 * that keep their line end, drops lines starting with '#' and keeps each line readHostsLine
 * accepts. readHostsLine uses the unanchored patterns, so only the first IPv4 run of field 1 and
 * the first dotted name (or IPv4 text) of field 2 are kept, and a trailing line end is ignored.
 */
#include "proxy/rules/hosts.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "proxy/rules/strings.h"

namespace ostrel::rules {

namespace {

// The whole file; false when it cannot be opened or read (a directory cannot be read).
bool readWhole(const std::string& path, std::string& out) {
  // The deleter closes the file on every return path.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return false;
  char buf[1 << 14];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    out.append(buf, n);
    // A short read ends the loop; ferror tells a read error from plain end of file.
    if (n < sizeof buf) return !std::ferror(f.get());
  }
}

}  // namespace

// Backslashes become slashes and trailing slashes are trimmed: "C:\Windows\" gives
// "C:/Windows/System32/drivers/etc/hosts".
std::string hostsDirForWindir(std::string_view windir) {
  std::string dir(windir);
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // A bare "/" would otherwise give a double slash; an empty windir also yields
  // "/System32/drivers/etc/hosts".
  if (dir == "/") return "/System32/drivers/etc/hosts";
  return dir + "/System32/drivers/etc/hosts";
}

std::string hostsDir() {
#ifdef _WIN32
  const char* windir = std::getenv("windir");
  return hostsDirForWindir(windir ? windir : "");
#else
  return "/etc/hosts";
#endif
}

HostsLineResult readHostsLine(std::string_view line) {
  std::vector<std::string_view> fields = Split(line, ' ');
  if (fields.size() < 2) return {{}, errHostsTooShort};
  std::string_view addr = FindString(ip4ExpMustCompile(), fields[0]);
  std::string_view host = FindString(domainExpMustCompile(), fields[1]);
  if (host.empty()) host = FindString(ip4ExpMustCompile(), fields[1]);
  if (addr.empty() || host.empty()) return {{}, errHostsIsNull};
  return {{std::string(addr), std::string(host)}, {}};
}

std::vector<RuleHost> FromHosts(const std::string& path) {
  std::vector<RuleHost> out;
  std::string content;
  if (!readWhole(path, content)) return out;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t nl = content.find('\n', start);
    std::size_t end = nl == std::string::npos ? content.size() : nl + 1;
    std::string_view line(content.data() + start, end - start);
    start = end;
    // A line always has at least one character here, so front() is valid; a blank line ("\n")
    // passes this test and is dropped by readHostsLine.
    if (line.front() == '#') continue;
    HostsLineResult r = readHostsLine(line);
    if (r.err) continue;
    out.push_back(std::move(r.host));
  }
  return out;
}

}  // namespace ostrel::rules
