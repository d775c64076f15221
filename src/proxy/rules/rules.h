// The rule filter: decides how each proxied stream reaches its target — bypass list, system
// hosts file, port table, then the first matching rule (exact name, suffix, keyword, country
// suffix, IP range, GeoIP country, final rule).
//
// Building (New, FromRules, FromHosts, FromGeoIP, FromPort) happens on one task before the
// filter is shared. Afterwards any number of tasks may call the Match operations at once;
// SetGeoIP and FromFinal may also be called while matching runs (they replace the country and
// final rules as a whole). No matching operation takes a lock.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "proxy/proxy.h"
#include "proxy/rules/common.h"
#include "proxy/rules/geoip.h"
#include "proxy/rules/hosts.h"
#include "redblacktree/redblacktree.h"

namespace ostrel::rules {

using RuleTree = redblacktree::Tree<RulePtr>;

class Filter final : public proxy::Match {
 public:
  // A filter with empty tables and lists, no database and no final rule, then FromRules(rules).
  static std::shared_ptr<Filter> New(std::string_view rules);

  Filter();
  ~Filter() override;
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;

  // ---- Building ----
  // Parses rule text and merges its rules into the filter; may be called again with more text.
  void FromRules(std::string_view b);
  // Reads the system hosts file (hostsDir()), or the hosts file at `path`; keeps its entries
  // when there is at least one.
  void FromHosts();
  void FromHosts(const std::string& path);
  // Opens the GeoIP country database at `name`; on failure returns the error, changes nothing.
  Error FromGeoIP(const std::string& name);
  // Adds a port entry {port, lower-case text, "ACCEPT"} for every text of `elements`.
  void FromPort(const std::vector<std::string>& elements);
  // Sets the GeoIP rule for country `match`, in place of an earlier rule for the same country.
  void SetGeoIP(std::string_view match, std::string_view adapter);
  // Sets the final rule {match, "match", upper-case adapter}.
  void FromFinal(std::string_view adapter);

  // ---- Matching (proxy::Match) ----
  bool MatchBypass(std::string_view addr) const override;
  std::string MatchHosts(std::string_view host) const override;
  bool MatchPort(std::string_view port) const override;
  std::shared_ptr<const proxy::Rule> MatchRule(const proxy::Metadata& m) const override;
  // MatchRule on a host text and address type (1 IPv4, 3 domain name, 4 IPv6).
  RulePtr MatchRuleFor(std::string_view host, std::uint8_t addrType) const;

  // The country code of `ip`, empty without a database or when the look-up fails.
  std::string GeoIP(const tunnel::IP& ip) const;
  // GeoIP of the first address; empty for an empty list or without a database.
  std::string GeoIPs(const std::vector<tunnel::IP>& ips) const;

  // The writer side of the filter's own lock, for a caller that changes the filter while it
  // is in use. No filter operation takes it.
  void Lock() { mu_.lock(); }
  void Unlock() { mu_.unlock(); }

  // ---- Read-only views ----
  bool UseGeoIP() const noexcept { return useGeoIP_; }
  bool UseHosts() const noexcept { return useHosts_; }
  const std::vector<std::string>& SystemBypass() const noexcept { return systemBypass_; }
  std::size_t BypassCount() const noexcept;
  const std::vector<RuleHost>& RuleHosts() const noexcept { return ruleHosts_; }
  const RuleTree& RulePort() const noexcept { return rulePort_; }
  const RuleTree& RuleDomains() const noexcept { return ruleDomains_; }
  const RuleTree& RuleSuffixDomains() const noexcept { return ruleSuffixDomains_; }
  const std::vector<RulePtr>& RuleKeywordDomains() const noexcept { return ruleKeywordDomains_; }
  const std::vector<RulePtr>& RuleUserAgent() const noexcept { return ruleUserAgent_; }
  const std::vector<RuleIPCIDR>& RuleIPCIDRs() const noexcept { return ruleIPCIDR_; }
  std::vector<RulePtr> RuleGeoIP() const { return current()->ruleGeoIP; }
  RulePtr RuleFinal() const { return current()->ruleFinal; }

 private:
  struct bypassEntry;
  // The country rules and the final rule, replaced together as one unchanging snapshot.
  struct countryAndFinal {
    std::vector<RulePtr> ruleGeoIP;
    RulePtr ruleFinal;
  };

  std::shared_mutex mu_;
  bool useGeoIP_ = false;
  bool useHosts_ = false;
  std::shared_ptr<const GeoIPReader> geoDB_;
  std::vector<bypassEntry> bypassDomains_;
  // All valid bypass patterns as one expression, tried after the address entries (every hit
  // answers yes, so the order of the entries does not change the answer); null when the
  // patterns are tried one by one.
  std::unique_ptr<const RE2> bypassPatterns_;
  std::vector<std::string> systemBypass_;
  std::vector<RuleHost> ruleHosts_;
  RuleTree rulePort_;
  RuleTree ruleDomains_;
  RuleTree ruleSuffixDomains_;
  std::vector<RulePtr> ruleKeywordDomains_;
  std::vector<RulePtr> ruleUserAgent_;
  std::vector<RuleIPCIDR> ruleIPCIDR_;
  // SetGeoIP and FromFinal publish a new snapshot (copy, change, store); readers load the
  // pointer without a lock. Earlier snapshots are kept for the filter's life, so a reader
  // never holds one that is being freed (replacements are rare: a few per start).
  std::atomic<const countryAndFinal*> current_;
  std::vector<std::unique_ptr<const countryAndFinal>> snapshots_;  // guarded by writeMu_
  std::mutex writeMu_;

  const countryAndFinal* current() const noexcept { return current_.load(std::memory_order_acquire); }
  void publish(std::unique_ptr<countryAndFinal> next);

  void rebuildBypass();
  void appendGeoIP(RulePtr rule, bool replaceSameCountry);
  RulePtr matchDomain(std::string_view host) const;
  RulePtr matchIpRule(std::string_view addr) const;
};

// resolveRequestIPAddr: the address itself when `addr` is an IP literal, else the platform
// resolver's addresses for the name (empty on failure).
std::vector<tunnel::IP> resolveRequestIPAddr(std::string_view addr);

}  // namespace ostrel::rules
