/*
 * Builds the rule filter from rule text, hosts files, a GeoIP database and port lists. FromRules
 * drops every CR, routes bypass lines into systemBypass_ and each rule kind into its tree or list,
 * then recompiles the bypass entries from all texts gathered so far. Country rules and the final
 * rule live in an unchanging snapshot: a writer takes writeMu_, copies the current snapshot,
 * changes the copy and publishes it. Every published snapshot stays owned by snapshots_, so a
 * pointer a reader loaded stays valid for the filter's life.
 */
#include "proxy/rules/internal.h"
#include "proxy/rules/strings.h"

namespace ostrel::rules {

Filter::Filter()
    : rulePort_(redblacktree::NewWithStringComparator<RulePtr>()),
      ruleDomains_(redblacktree::NewWithStringComparator<RulePtr>()),
      ruleSuffixDomains_(redblacktree::NewWithStringComparator<RulePtr>()) {
  // An empty first snapshot, so current() is never null, even before any geoip or final line.
  snapshots_.push_back(std::make_unique<const countryAndFinal>());
  // The release store pairs with the acquire load in current(), so a reader that sees the pointer
  // also sees the snapshot's contents.
  current_.store(snapshots_.back().get(), std::memory_order_release);
}

// Both callers hold writeMu_. The snapshot is owned by snapshots_ before its pointer becomes
// visible to readers.
void Filter::publish(std::unique_ptr<countryAndFinal> next) {
  snapshots_.push_back(std::move(next));
  current_.store(snapshots_.back().get(), std::memory_order_release);
}

Filter::~Filter() = default;

// The rules are parsed before the filter is returned, so before any other task can see it.
std::shared_ptr<Filter> Filter::New(std::string_view rules) {
  auto f = std::make_shared<Filter>();
  f->FromRules(rules);
  return f;
}

// Counts compiled entries, which can be fewer than the texts of SystemBypass(): a pattern that
// does not compile is dropped.
std::size_t Filter::BypassCount() const noexcept { return bypassDomains_.size(); }

namespace {

// substr clamps to the size of s, so a text shorter than the prefix compares unequal.
bool hasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

void Filter::FromRules(std::string_view b) {
  std::string text;
  text.reserve(b.size());
  for (char c : b) {
    if (c != '\r') text.push_back(c);
  }

  for (std::string_view line : Split(text, '\n')) {
    // Lines are not trimmed before this test, so an indented "#" line is read as a rule.
    if (hasPrefix(line, "//") || hasPrefix(line, "#")) continue;

    std::string lower = ToLower(line);
    // The kind is matched on the lowered line; "Skip-Proxy = a, b" gives pieces[1] " a, b", which
    // is stored as "a" and "b". Only the text between the first and second '=' is used.
    if (hasPrefix(lower, "skip-proxy") || hasPrefix(lower, "bypass-tun")) {
      std::vector<std::string_view> pieces = Split(line, '=');
      if (pieces.size() < 2) continue;  // no "=": nothing to take
      for (std::string_view part : Split(pieces[1], ',')) systemBypass_.emplace_back(TrimSpace(part));
      continue;
    }

    std::vector<std::string_view> fields = Split(line, ',');
    for (auto& f : fields) f = TrimSpace(f);
    // Split returns at least one piece, so fields[0] exists; an empty line gives kind "", which
    // matches no branch.
    std::string kind = ToLower(fields[0]);
    // Lines shorter than their kind needs are skipped like unknown kinds.
    bool hasTwo = fields.size() >= 2;
    bool hasThree = fields.size() >= 3;

    if (kind == "domain" && hasThree) {
      std::string key = ToLower(fields[1]);
      // Keys are lowered and adapters upper-cased: "DOMAIN, Example.com , direct" gives key
      // "example.com" and adapter "DIRECT".
      auto rule = std::make_shared<const Rule>(RuleTypeDomains, key, ToUpper(fields[2]));
      ruleDomains_.Put(std::move(key), std::move(rule));
    } else if (kind == "domain-suffix" && hasThree) {
      std::string key = ToLower(fields[1]);
      auto rule = std::make_shared<const Rule>(RuleTypeSuffixDomains, key, ToUpper(fields[2]));
      ruleSuffixDomains_.Put(std::move(key), std::move(rule));
    } else if (kind == "domain-keyword" && hasThree) {
      ruleKeywordDomains_.push_back(
          std::make_shared<const Rule>(RuleTypeKeywordDomains, ToLower(fields[1]), ToUpper(fields[2])));
    } else if (kind == "user-agent" && hasThree) {
      ruleUserAgent_.push_back(std::make_shared<const Rule>(RuleTypeUserAgent, ToLower(fields[1]), ToUpper(fields[2])));
    } else if (kind == "ip-cidr" && hasThree) {
      IPNet net;
      // A range that does not parse is left out without an error.
      if (IPNet::ParseCIDR(fields[1], net)) ruleIPCIDR_.push_back(RuleIPCIDR{net, ToUpper(fields[2])});
    } else if (kind == "geoip" && hasThree) {
      // Appends without replacing an earlier rule for the same country; each geoip line publishes,
      // and keeps, one more snapshot.
      appendGeoIP(std::make_shared<const Rule>(RuleTypeGeoIP, ToUpper(fields[1]), ToUpper(fields[2])), false);
    } else if (kind == "dst-port" && hasThree) {
      std::string key = ToLower(fields[1]);
      auto rule = std::make_shared<const Rule>(RuleTypePort, key, ToUpper(fields[2]));
      rulePort_.Put(std::move(key), std::move(rule));
    } else if ((kind == "final" || kind == "match") && hasTwo) {
      // Needs only two fields; a later final or match line replaces the earlier final rule.
      FromFinal(fields[1]);
    }
  }
  // Runs once per call, after all lines, and replaces every compiled entry, including those built
  // from earlier calls.
  rebuildBypass();
}

void Filter::rebuildBypass() {
  std::vector<bypassEntry> entries;
  entries.reserve(systemBypass_.size());
  for (const std::string& text : systemBypass_) {
    bypassEntry e{};
    // Each text is tried as an address, then as a range, then as a pattern.
    if (tunnel::IP::Parse(text, e.ip)) {
      e.kind = bypassEntry::Kind::ip;
    } else if (IPNet::ParseCIDR(text, e.network)) {
      e.kind = bypassEntry::Kind::network;
    } else {
      RE2::Options opts;
      opts.set_log_errors(false);
      // Anchored at both ends, so ".*\.local" matches "a.local" but not "a.local.net".
      auto re = std::make_unique<const RE2>("^" + text + "$", opts);
      if (!re->ok()) continue;  // a pattern that does not compile never matches: dropped
      e.kind = bypassEntry::Kind::pattern;
      e.pattern = std::move(re);
    }
    entries.push_back(std::move(e));
  }
  bypassDomains_ = std::move(entries);

  // One expression for all patterns, so a name is scanned once instead of once per pattern.
  // A pattern with \Q could quote the group's own closing parenthesis: such lists stay apart.
  bypassPatterns_.reset();
  std::string combined;
  bool combinable = true;
  for (const bypassEntry& e : bypassDomains_) {
    if (e.kind != bypassEntry::Kind::pattern) continue;
    // pattern() returns the anchored text, so each alternative keeps its own ^ and $.
    const std::string& p = e.pattern->pattern();
    if (p.find("\\Q") != std::string::npos) combinable = false;
    if (!combined.empty()) combined += '|';
    // The non-capturing group keeps an alternation inside one pattern from spreading into its
    // neighbours.
    combined += "(?:" + p + ")";
  }
  if (combinable && !combined.empty()) {
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<const RE2>(combined, opts);
    if (re->ok()) bypassPatterns_ = std::move(re);
  }
}

void Filter::FromHosts() { FromHosts(hostsDir()); }

void Filter::FromHosts(const std::string& path) {
  std::vector<RuleHost> hosts = rules::FromHosts(path);
  // An empty result leaves the earlier hosts entries and useHosts_ unchanged.
  if (hosts.empty()) return;
  ruleHosts_ = std::move(hosts);
  useHosts_ = true;
}

Error Filter::FromGeoIP(const std::string& name) {
  GeoIPOpenResult r = rules::FromGeoIP(name);
  if (r.err) return r.err;
  geoDB_ = std::move(r.reader);
  useGeoIP_ = true;
  return {};
}

void Filter::FromPort(const std::vector<std::string>& elements) {
  for (const std::string& e : elements) {
    std::string key = ToLower(e);
    auto rule = std::make_shared<const Rule>(RuleTypePort, key, "ACCEPT");
    rulePort_.Put(std::move(key), std::move(rule));
  }
}

void Filter::appendGeoIP(RulePtr rule, bool replaceSameCountry) {
  // Serializes writers, so two changes cannot copy the same snapshot and lose one of the results.
  std::lock_guard lock(writeMu_);
  // The vector is copied; the rules it points to are shared with the earlier snapshot.
  auto next = std::make_unique<countryAndFinal>(*current());
  bool replaced = false;
  if (replaceSameCountry) {
    for (auto& r : next->ruleGeoIP) {
      // Only the first rule with the same country word is replaced.
      if (r->Word() == rule->Word()) {
        r = rule;
        replaced = true;
        break;
      }
    }
  }
  if (!replaced) next->ruleGeoIP.push_back(std::move(rule));
  publish(std::move(next));
}

void Filter::SetGeoIP(std::string_view match, std::string_view adapter) {
  appendGeoIP(std::make_shared<const Rule>(RuleTypeGeoIP, ToUpper(match), ToUpper(adapter)), true);
}

void Filter::FromFinal(std::string_view adapter) {
  std::lock_guard lock(writeMu_);
  auto next = std::make_unique<countryAndFinal>(*current());
  next->ruleFinal = std::make_shared<const Rule>(RuleTypeMATCH, "match", ToUpper(adapter));
  publish(std::move(next));
}

}  // namespace ostrel::rules
