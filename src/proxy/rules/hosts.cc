#include "proxy/rules/hosts.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "proxy/rules/strings.h"

namespace ostrel::rules {

std::string hostsDirForWindir(std::string_view windir) {
  std::string dir(windir);
  for (char& c : dir) {
    if (c == '\\') c = '/';
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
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
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return out;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t nl = content.find('\n', start);
    std::size_t end = nl == std::string::npos ? content.size() : nl + 1;
    std::string_view line(content.data() + start, end - start);
    start = end;
    if (line.front() == '#') continue;
    HostsLineResult r = readHostsLine(line);
    if (r.err) continue;
    out.push_back(std::move(r.host));
  }
  return out;
}

}  // namespace ostrel::rules
