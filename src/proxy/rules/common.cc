/*
 * Names rule types, turns IP addresses into integer keys, parses CIDR text into masked networks
 * and holds the hosts-file patterns. ParseCIDR stores the network address already masked, so a
 * containment check is one AND and compare per 32- or 64-bit part against an IPKey. IPv4-mapped
 * IPv6 text collapses to the IPv4 form on both sides, so such networks and addresses meet IPv4
 * ones. The pattern getters return function-local statics, compiled on first call and shared
 * afterwards.
 */
#include "proxy/rules/common.h"

#include <charconv>
#include <cstring>

namespace ostrel::rules {

std::string_view RuleTypeString(std::uint8_t ruleType) noexcept {
  // Number 0, used for the fallback rule that matching builds, has no case and reads "Unknown".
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

namespace {

// Reads eight bytes big-endian: bytes 00 01 .. 07 give 0x0001020304050607.
std::uint64_t load64(const std::uint8_t* b) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

std::uint64_t mask64(int bits) {
  // The guards avoid shifting by 64, which C++ leaves undefined; mask64(20) keeps the top 20 bits,
  // and negative counts give 0.
  return bits <= 0 ? 0 : bits >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits);
}

}  // namespace

IPKey::IPKey(const tunnel::IP& ip) noexcept {
  // An empty IP leaves valid false, so every Contains check rejects it.
  if (ip.empty()) return;
  valid = true;
  v4 = ip.IsV4();
  if (v4) {
    auto b = ip.To4();
    v4addr = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  } else {
    auto b = ip.To16();
    hi = load64(b.data());
    lo = load64(b.data() + 8);
  }
}

bool IPNet::ParseCIDR(std::string_view text, IPNet& out) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view addrText = text.substr(0, slash);
  std::string_view bitsText = text.substr(slash + 1);
  // At most three digits; a leading '-' still parses and is refused by the range check below.
  if (bitsText.empty() || bitsText.size() > 3) return false;
  int bits = 0;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (ec != std::errc() || end != bitsText.data() + bitsText.size()) return false;
  tunnel::IP ip;
  if (!tunnel::IP::Parse(addrText, ip)) return false;
  bool textIsV4 = ip.size() == 4;
  // The prefix limit follows how the address was written, 32 for four-byte text and 128 otherwise.
  if (bits < 0 || bits > (textIsV4 ? 32 : 128)) return false;

  IPKey k(ip);
  IPNet n;
  n.v4_ = k.v4;
  if (k.v4) {
    // An IPv4-mapped network written in IPv6 form counts as the IPv4 network it covers.
    int b4 = textIsV4 ? bits : (bits > 96 ? bits - 96 : 0);
    // A zero prefix is special-cased since shifting a 32-bit value by 32 is undefined; b4 = 24
    // gives 0xFFFFFF00.
    n.mask4_ = b4 == 0 ? 0 : ~std::uint32_t{0} << (32 - b4);
    n.addr4_ = k.v4addr & n.mask4_;
  } else {
    n.maskHi_ = mask64(bits);
    // The low half's mask uses the bits past 64: a /48 gives 0, a /80 keeps its top 16 bits.
    n.maskLo_ = mask64(bits - 64);
    n.hi_ = k.hi & n.maskHi_;
    n.lo_ = k.lo & n.maskLo_;
  }
  out = n;
  return true;
}

const Error errHostsTooShort("hosts item too short");
const Error errHostsIsNull("hosts item is null");

namespace {
constexpr char kIP4[] = R"(((25[0-5]|2[0-4]\d|[01]?\d\d?)\.){3}(25[0-5]|2[0-4]\d|[01]?\d\d?))";
constexpr char kDomain[] =
    R"([a-zA-Z0-9][a-zA-Z0-9_-]{0,62}(\.[a-zA-Z0-9][a-zA-Z0-9_-]{0,62})*(\.[a-zA-Z][a-zA-Z0-9]{0,10}){1})";
}  // namespace

// The two MustCompile patterns are unanchored and find a run inside text; the two Compile ones
// below wrap the same text in ^ and $ to match whole strings only.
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

// The result points into `text` and is valid only while that text lives; no match gives empty
// text.
std::string_view FindString(const RE2& re, std::string_view text) {
  re2::StringPiece match;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &match, 1)) return {};
  return std::string_view(match.data(), match.size());
}

}  // namespace ostrel::rules
