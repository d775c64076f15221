/*
 * Answers the filter's questions at connection time: whether a host bypasses the proxy, its
 * hosts-file address, whether a port is listed, and which rule routes a target. MatchRuleFor
 * chooses IP rules for address targets and domain rules for name targets, then falls back to the
 * final rule and, without one, a built-in DIRECT rule. IP matching tries every IP-CIDR rule before
 * any GeoIP rule, and GeoIP looks only at the first address. resolveRequestIPAddr may block on
 * system name resolution.
 */
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "proxy/rules/internal.h"
#include "proxy/rules/strings.h"

namespace ostrel::rules {

namespace {

// Host texts made only of ASCII letters, digits, "-", "_" and "." with at least one dot can
// be matched against the bypass list; everything else (names without a dot, IPv6 literals,
// texts with ":" or non-ASCII characters, empty text) is always bypassed.
bool isValid(std::string_view addr) {
  // "example.com" passes; "localhost" (no dot) and "::1" (colon) do not.
  bool dot = false;
  for (char c : addr) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
    if (c == '.') dot = true;
  }
  return dot;
}

}  // namespace

bool Filter::MatchBypass(std::string_view addr) const {
  if (!isValid(addr)) return true;
  // With no entries nothing is bypassed except texts refused above.
  if (bypassDomains_.empty()) return false;
  tunnel::IP ip;
  // Parsed once and reused for every entry; non-IP text leaves the key invalid, so network entries
  // cannot match it.
  bool parsed = tunnel::IP::Parse(addr, ip);
  IPKey key(ip);
  re2::StringPiece text(addr.data(), addr.size());
  for (const bypassEntry& e : bypassDomains_) {
    switch (e.kind) {
      case bypassEntry::Kind::ip:
        if (parsed && ip == e.ip) return true;
        break;
      case bypassEntry::Kind::network:
        if (parsed && e.network.Contains(key)) return true;
        break;
      case bypassEntry::Kind::pattern:
        // When the combined pattern exists, per-entry patterns are skipped here and that one
        // pattern is tried after all address entries.
        if (!bypassPatterns_ && RE2::PartialMatch(text, *e.pattern)) return true;
        break;
    }
  }
  return bypassPatterns_ && RE2::PartialMatch(text, *bypassPatterns_);
}

std::string Filter::MatchHosts(std::string_view host) const {
  // The first entry in file order whose name EqualFold accepts wins.
  for (const RuleHost& h : ruleHosts_) {
    if (EqualFold(host, h.Host)) return h.Addr;
  }
  return {};
}

bool Filter::MatchPort(std::string_view port) const { return rulePort_.Get(port) != nullptr; }

std::shared_ptr<const proxy::Rule> Filter::MatchRule(const proxy::Metadata& m) const {
  return MatchRuleFor(m.Host(), m.AddrType());
}

RulePtr Filter::MatchRuleFor(std::string_view host, std::uint8_t addrType) const {
  RulePtr r;
  // Other address types skip both look-ups and go straight to the fallbacks.
  if (addrType == AddrTypeIPv4 || addrType == AddrTypeIPv6) {
    r = matchIpRule(host);
  } else if (addrType == AddrTypeDomainName) {
    r = matchDomain(host);
  }
  if (r) return r;
  if (const RulePtr& final = current()->ruleFinal) return final;
  // The fallback is built on every call with type 0, so its String() reads "Unknown" and its
  // adapter is "DIRECT".
  return std::make_shared<const Rule>(0, "match", "DIRECT");
}

RulePtr Filter::matchDomain(std::string_view host) const {
  // Order: exact name, then the domainSuffix key, then keyword rules whose word equals
  // domainKeyword(host) exactly, then the domainCountry key in the suffix map.
  if (const RulePtr* r = ruleDomains_.Get(host)) return *r;
  if (const RulePtr* r = ruleSuffixDomains_.Get(domainSuffix(host))) return *r;
  std::string_view keyword = domainKeyword(host);
  for (const RulePtr& r : ruleKeywordDomains_) {
    if (r->Word() == keyword) return r;
  }
  if (const RulePtr* r = ruleSuffixDomains_.Get(domainCountry(host))) return *r;
  return nullptr;
}

RulePtr Filter::matchIpRule(std::string_view addr) const {
  // An IP literal (what MatchRule always passes) needs no list.
  tunnel::IP literal;
  std::vector<tunnel::IP> resolved;
  const tunnel::IP* ips = &literal;
  std::size_t count = 1;
  // Only text that is not an IP literal goes to the resolver.
  if (!tunnel::IP::Parse(addr, literal)) {
    resolved = resolveRequestIPAddr(addr);
    ips = resolved.data();
    count = resolved.size();
  }
  for (std::size_t i = 0; i < count; ++i) {
    IPKey key(ips[i]);
    for (const RuleIPCIDR& c : ruleIPCIDR_) {
      // The rule is built per match, with the target text as its word and the range's adapter;
      // ranges are tried in list order for each address in turn.
      if (c.cidr.Contains(key)) return std::make_shared<const Rule>(RuleTypeIPCIDR, std::string(addr), c.adapter);
    }
  }
  // A name that resolved to no addresses matches no GeoIP rule.
  if (count == 0) return nullptr;
  std::string country = GeoIP(ips[0]);
  // An address without a country matches no country rule.
  if (country.empty()) return nullptr;
  for (const RulePtr& r : current()->ruleGeoIP) {
    // Rule words compare exactly with the database code, such as "CN".
    if (r->Word() == country) return r;
  }
  return nullptr;
}

std::string Filter::GeoIP(const tunnel::IP& ip) const {
  if (!geoDB_) return {};
  return geoDB_->Country(ip);
}

std::string Filter::GeoIPs(const std::vector<tunnel::IP>& ips) const {
  if (!geoDB_ || ips.empty()) return {};
  // Only the first address is looked up.
  return GeoIP(ips.front());
}

std::vector<tunnel::IP> resolveRequestIPAddr(std::string_view addr) {
  tunnel::IP ip;
  // An IP literal comes back as one address without any resolver call.
  if (tunnel::IP::Parse(addr, ip)) return {ip};
  // Only reached when a caller passes a name as an IP target.
  std::vector<tunnel::IP> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from repeating each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // Resolution failure gives an empty list; res is allocated only on success, so nothing needs
  // freeing here.
  if (getaddrinfo(std::string(addr).c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    // Addresses come in resolver order; families other than IPv4 and IPv6 are skipped.
    if (p->ai_family == AF_INET) {
      out.push_back(tunnel::IP::V4(
          reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr)));
    } else if (p->ai_family == AF_INET6) {
      out.push_back(tunnel::IP::V16(
          reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(p->ai_addr)->sin6_addr)));
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace ostrel::rules
