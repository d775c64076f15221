#include "proxy/rules/common.h"

#include <charconv>
#include <cstring>

namespace ostrel::rules {

std::string_view RuleTypeString(std::uint8_t ruleType) noexcept {
  switch (ruleType) {
    case RuleTypeBypass:
      return "bypass";
    case RuleTypeHosts:
      return "hosts";
    case RuleTypeDomains:
      return "domain";
    case RuleTypeSuffixDomains:
      return "domain-suffix";
    case RuleTypeKeywordDomains:
      return "domain-keyword";
    case RuleTypeUserAgent:
      return "user-agent";
    case RuleTypeIPCIDR:
      return "ip-cidr";
    case RuleTypeGeoIP:
      return "geoip";
    case RuleTypePort:
      return "port";
    case RuleTypeFinal:
      return "final";
    case RuleTypeMATCH:
      return "match";
    default:
      return "Unknown";
  }
}

std::string Rule::String() const { return std::string(RuleTypeString(ruleType_)); }

bool IPNet::ParseCIDR(std::string_view text, IPNet& out) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addrText = text.substr(0, slash);
  std::string_view bitsText = text.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3) return false;
  int bits = 0;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (ec != std::errc() || end != bitsText.data() + bitsText.size()) return false;
  tunnel::IP ip;
  if (!tunnel::IP::Parse(addrText, ip)) return false;
  bool textIsV4 = ip.size() == 4;
  if (bits < 0 || bits > (textIsV4 ? 32 : 128)) return false;

  IPNet n;
  if (ip.IsV4()) {
    // An IPv4-mapped network written in IPv6 form counts as the IPv4 network it covers.
    n.v4_ = true;
    n.bits_ = textIsV4 ? bits : (bits > 96 ? bits - 96 : 0);
    auto b4 = ip.To4();
    std::memcpy(n.addr_.data(), b4.data(), 4);
  } else {
    n.v4_ = false;
    n.bits_ = bits;
    n.addr_ = ip.To16();
  }
  int len = n.v4_ ? 4 : 16;
  for (int i = 0; i < len; ++i) {
    int keep = n.bits_ - i * 8;
    std::uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<std::uint8_t>(0xff << (8 - keep));
    n.addr_[i] &= mask;
  }
  out = n;
  return true;
}

bool IPNet::Contains(const tunnel::IP& ip) const noexcept {
  if (ip.empty() || ip.IsV4() != v4_) return false;
  std::array<std::uint8_t, 16> b{};
  if (v4_) {
    auto b4 = ip.To4();
    std::memcpy(b.data(), b4.data(), 4);
  } else {
    b = ip.To16();
  }
  int full = bits_ / 8;
  if (std::memcmp(b.data(), addr_.data(), full) != 0) return false;
  int rest = bits_ % 8;
  if (rest == 0) return true;
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (b[full] & mask) == addr_[full];
}

const Error errHostsTooShort("hosts item too short");
const Error errHostsIsNull("hosts item is null");

namespace {
constexpr char kIP4[] = R"(((25[0-5]|2[0-4]\d|[01]?\d\d?)\.){3}(25[0-5]|2[0-4]\d|[01]?\d\d?))";
constexpr char kDomain[] =
    R"([a-zA-Z0-9][a-zA-Z0-9_-]{0,62}(\.[a-zA-Z0-9][a-zA-Z0-9_-]{0,62})*(\.[a-zA-Z][a-zA-Z0-9]{0,10}){1})";
}  // namespace

const RE2& ip4ExpMustCompile() {
  static const RE2 re(kIP4);
  return re;
}
const RE2& domainExpMustCompile() {
  static const RE2 re(kDomain);
  return re;
}
const RE2& ip4ExpCompile() {
  static const RE2 re(std::string("^") + kIP4 + "$");
  return re;
}
const RE2& domainExpCompile() {
  static const RE2 re(std::string("^") + kDomain + "$");
  return re;
}

std::string_view FindString(const RE2& re, std::string_view text) {
  re2::StringPiece match;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &match, 1)) return {};
  return std::string_view(match.data(), match.size());
}

}  // namespace ostrel::rules
