// Rules and their parts: rule types, the Rule record, hosts-file entries and IP ranges.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "proxy/proxy.h"
#include "proxy/tunnel/metadata.h"

namespace ostrel::rules {

inline constexpr std::uint8_t RuleTypeBypass = 1;
inline constexpr std::uint8_t RuleTypeHosts = 2;
inline constexpr std::uint8_t RuleTypeDomains = 3;
inline constexpr std::uint8_t RuleTypeSuffixDomains = 4;
inline constexpr std::uint8_t RuleTypeKeywordDomains = 5;
inline constexpr std::uint8_t RuleTypeUserAgent = 6;
inline constexpr std::uint8_t RuleTypeIPCIDR = 7;
inline constexpr std::uint8_t RuleTypeGeoIP = 8;
inline constexpr std::uint8_t RuleTypePort = 9;
inline constexpr std::uint8_t RuleTypeFinal = 10;
inline constexpr std::uint8_t RuleTypeMATCH = 11;

// Target address types read by MatchRule.
inline constexpr std::uint8_t AddrTypeIPv4 = 1;
inline constexpr std::uint8_t AddrTypeDomainName = 3;
inline constexpr std::uint8_t AddrTypeIPv6 = 4;

// One rule: what it matches (`word`) and what to do with a match (`adapter`, upper case).
class Rule final : public proxy::Rule {
 public:
  Rule(std::uint8_t ruleType, std::string word, std::string adapter)
      : ruleType_(ruleType), word_(std::move(word)), adapter_(std::move(adapter)) {}

  std::string Adapter() const override { return adapter_; }
  std::uint8_t RuleType() const override { return ruleType_; }
  // The type word: "domain", "ip-cidr", "match", ... ("Unknown" for other numbers).
  std::string String() const override;

  const std::string& Word() const noexcept { return word_; }
  const std::string& AdapterWord() const noexcept { return adapter_; }

 private:
  std::uint8_t ruleType_;
  std::string word_;
  std::string adapter_;
};

using RulePtr = std::shared_ptr<const Rule>;

// The type word of a rule type number.
std::string_view RuleTypeString(std::uint8_t ruleType) noexcept;

// One hosts-file entry, both texts as found in the file.
struct RuleHost {
  std::string Addr;
  std::string Host;
};

// An address in the form networks compare against: IPv4 (including IPv4-mapped IPv6) as a
// 32-bit number, other IPv6 as two 64-bit halves.
struct IPKey {
  explicit IPKey(const tunnel::IP& ip) noexcept;
  bool valid = false;
  bool v4 = false;
  std::uint32_t v4addr = 0;
  std::uint64_t hi = 0, lo = 0;
};

// An IP network: an IPv4 network (matches IPv4 and IPv4-mapped addresses) or an IPv6 one.
class IPNet {
 public:
  // Parses "address/prefix" in CIDR notation; false when it does not parse.
  static bool ParseCIDR(std::string_view text, IPNet& out);
  bool Contains(const tunnel::IP& ip) const noexcept { return Contains(IPKey(ip)); }
  bool Contains(const IPKey& k) const noexcept {
    if (!k.valid || k.v4 != v4_) return false;
    if (v4_) return (k.v4addr & mask4_) == addr4_;
    return (k.hi & maskHi_) == hi_ && (k.lo & maskLo_) == lo_;
  }

 private:
  bool v4_ = false;
  std::uint32_t addr4_ = 0, mask4_ = 0;
  std::uint64_t hi_ = 0, lo_ = 0, maskHi_ = 0, maskLo_ = 0;
};

// One IP-range rule.
struct RuleIPCIDR {
  IPNet cidr;
  std::string adapter;
};

// Internal results of the hosts-file line parser; never shown.
extern const Error errHostsTooShort;  // "hosts item too short"
extern const Error errHostsIsNull;    // "hosts item is null"

// The package patterns (RE2 syntax, leftmost-first), compiled once.
const RE2& ip4ExpMustCompile();
const RE2& domainExpMustCompile();
const RE2& ip4ExpCompile();
const RE2& domainExpCompile();

// The leftmost match of `re` in `text`, or empty text.
std::string_view FindString(const RE2& re, std::string_view text);

}  // namespace ostrel::rules
