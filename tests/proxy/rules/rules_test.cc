/*
 * Tests for the rule Filter. Filter::New parses rule text into separate tables: exact domains,
 * suffixes, keywords, user agents, ports, IP ranges, GeoIP, a final rule and a bypass list.
 * FromRules and FromPort add to an existing filter later. MatchRuleFor picks a rule by target text
 * and address type, and MatchBypass answers from the bypass patterns. The tests pin down the
 * parsing rules: comments, CR handling, trimming, case mapping and what happens to duplicates.
 * They also pin down the order in which the tables are consulted, and check the counts read from
 * the bundled rules file.
 */
#include "proxy/rules/rules.h"

#include "proxy/rules/testing.h"
#include "proxy/tunnel/metadata.h"

namespace ostrel::rules {
namespace {

// What a filter answers for a few targets, for comparing two filters.
std::string Answers(const Filter& f) {
  std::string out;
  // With kSample the five names hit, in turn, the exact domain, the example.com suffix, the
  // example keyword, the .cn suffix reached through the country step, and the final rule.
  for (const char* host : {"mail.example.com", "cdn.example.com", "x.example.net", "a.other.cn", "unlisted.org"}) {
    auto r = f.MatchRuleFor(host, AddrTypeDomainName);
    // Each answer is the rule's type word plus its adapter, so two filters agree only if both the
    // kind and the target adapter agree.
    out += r->String() + "/" + r->Adapter() + " ";
  }
  for (const char* host : {"10.1.2.3", "192.0.2.9"}) {
    auto r = f.MatchRuleFor(host, AddrTypeIPv4);
    out += r->String() + "/" + r->Adapter() + " ";
  }
  for (const char* host : {"printer.local", "192.168.1.1", "example.com"}) out += f.MatchBypass(host) ? "B" : "-";
  return out;
}

// The sample holds a General section with a skip-proxy list, a comment, and one rule of each
// domain kind plus an IP range and a final rule. Answers uses it as a known reference.
constexpr char kSample[] =
    "[General]\n"
    "skip-proxy = 192.168.0.0/16, *.local\n"
    "# a comment\n"
    "[Rule]\n"
    "DOMAIN,mail.example.com,DIRECT\n"
    "DOMAIN-SUFFIX,example.com,PROXY\n"
    "DOMAIN-KEYWORD,example,REJECT\n"
    "DOMAIN-SUFFIX,.cn,DIRECT\n"
    "IP-CIDR,10.0.0.0/8,DIRECT\n"
    "FINAL,PROXY\n";

TEST(GrammarTest, CarriageReturnsAreIgnored) {
  std::string crlf;
  // Every LF becomes CRLF and nothing else changes, so any difference in the answers can only come
  // from the CRs.
  for (char c : std::string(kSample)) {
    if (c == '\n')
      crlf += "\r\n";
    else
      crlf += c;
  }
  crlf += "\r\r";  // stray CRs disappear as well
  auto lf = Filter::New(kSample);
  auto cr = Filter::New(crlf);
  // Identical fingerprints show that CRs before line ends, and trailing ones after the last line,
  // change no rule.
  EXPECT_EQ(Answers(*lf), Answers(*cr));
  EXPECT_EQ(Answers(*lf),
            "domain/DIRECT domain-suffix/PROXY domain-keyword/REJECT domain-suffix/DIRECT match/PROXY "
            "ip-cidr/DIRECT match/PROXY BB-");
}

// Lines starting with // or # are comments. An indented # line is not a comment, but its kind
// "#DOMAIN" is unknown, so it is dropped. Fields are trimmed and kinds are read without regard to
// case. Domain and keyword values are lower-cased, GeoIP codes and adapters are upper-cased, and
// lines with too few fields or unknown kinds are skipped.
TEST(GrammarTest, LinesAndKinds) {
  auto f = Filter::New(
      "// comment,DOMAIN,commented.example,DIRECT\n"
      "#DOMAIN,hashed.example,DIRECT\n"
      "  #DOMAIN,indented.example,DIRECT\n"  // not a comment, but no known kind either
      "  DOMAIN , Spaced.Example , direct \n"
      "DOMAIN-SUFFIX,Example.COM,proxy\n"
      "domain-suffix,dup.example,DIRECT\n"
      "Domain-Suffix,dup.example,REJECT\n"
      "DOMAIN-KEYWORD,twice,DIRECT\n"
      "DOMAIN-KEYWORD,twice,PROXY\n"
      "USER-AGENT,Curl*,DIRECT\n"
      "DST-PORT,8443,Https\n"
      "IP-CIDR,10.0.0.0,DIRECT\n"  // no prefix length: skipped
      "IP-CIDR,bogus/8,DIRECT\n"   // skipped
      "IP-CIDR,fd00::/8,proxy\n"
      "DOMAIN,short.example\n"  // too few fields: skipped
      "DOMAIN\n"
      "FINAL\n"
      "GEOIP,cn,direct\n"
      "unknown,a,b\n"
      "name = value\n"
      "\n"
      "MATCH,direct\n"
      "last.line,no,newline");
  // Only the spaced DOMAIN line lands in the exact table, stored as the lower-case key
  // spaced.example with its adapter upper-cased.
  EXPECT_EQ(f->RuleDomains().Size(), 1);
  ASSERT_NE(f->RuleDomains().Get("spaced.example"), nullptr);
  EXPECT_EQ((*f->RuleDomains().Get("spaced.example"))->Adapter(), "DIRECT");

  // Suffix keys are lower-cased, so Example.COM is found as example.com, and proxy is stored as
  // PROXY.
  const RulePtr* suffix = f->RuleSuffixDomains().Get("example.com");
  ASSERT_NE(suffix, nullptr);
  EXPECT_EQ((*suffix)->Word(), "example.com");
  EXPECT_EQ((*suffix)->Adapter(), "PROXY");
  EXPECT_EQ((*suffix)->String(), "domain-suffix");
  // Both dup.example lines map to the same lower-case key, so the later REJECT overwrites DIRECT.
  EXPECT_EQ((*f->RuleSuffixDomains().Get("dup.example"))->Adapter(), "REJECT");  // later line wins

  // Keywords are kept in a list, not a map, so the duplicate stays. Matching walks the list and
  // the first DIRECT entry answers.
  ASSERT_EQ(f->RuleKeywordDomains().size(), 2u);
  EXPECT_EQ(f->MatchRuleFor("a.twice.org", AddrTypeDomainName)->Adapter(), "DIRECT");  // first keyword wins
  ASSERT_EQ(f->RuleUserAgent().size(), 1u);
  // The user-agent pattern is stored lower-cased, wildcard included.
  EXPECT_EQ(f->RuleUserAgent()[0]->Word(), "curl*");
  EXPECT_EQ(f->RuleUserAgent()[0]->String(), "user-agent");

  // DST-PORT rules are keyed by the port text, report the type word port, and have their adapter
  // upper-cased from Https to HTTPS.
  const RulePtr* port = f->RulePort().Get("8443");
  ASSERT_NE(port, nullptr);
  EXPECT_EQ((*port)->Adapter(), "HTTPS");
  EXPECT_EQ((*port)->String(), "port");

  ASSERT_EQ(f->RuleIPCIDRs().size(), 1u);
  EXPECT_EQ(f->RuleIPCIDRs()[0].adapter, "PROXY");
  ASSERT_EQ(f->RuleGeoIP().size(), 1u);
  // The country code is upper-cased from cn to CN, the reverse of the domain tables.
  EXPECT_EQ(f->RuleGeoIP()[0]->Word(), "CN");
  EXPECT_EQ(f->RuleGeoIP()[0]->Adapter(), "DIRECT");

  // The last line MATCH,direct sets the final rule. The bare FINAL line has too few fields and is
  // ignored.
  RulePtr final = f->RuleFinal();
  ASSERT_NE(final, nullptr);
  EXPECT_EQ(final->String(), "match");
  EXPECT_EQ(final->Word(), "match");
  EXPECT_EQ(final->Adapter(), "DIRECT");
  EXPECT_EQ(final->RuleType(), RuleTypeMATCH);
}

TEST(GrammarTest, FinalAndMatchLines) {
  // Each text yields match/DIRECT for an unlisted name. In the last one, MATCH,DIRECT comes after
  // FINAL,PROXY and replaces it.
  for (const char* text : {"FINAL,DIRECT", "MATCH,DIRECT", "final,direct\n", "FINAL,PROXY\nMATCH,DIRECT"}) {
    auto f = Filter::New(text);
    auto r = f->MatchRuleFor("unlisted.example", AddrTypeDomainName);
    EXPECT_EQ(r->String(), "match") << text;
    EXPECT_EQ(r->Word(), "match") << text;
    EXPECT_EQ(r->Adapter(), "DIRECT") << text;
  }
  // Without a final rule the answer is a fresh {0, match, DIRECT}.
  auto f = Filter::New("");
  // Type 0 gives the word Unknown, so String() differs from the match of a configured final rule
  // while Word and Adapter look the same.
  auto r = f->MatchRuleFor("unlisted.example", AddrTypeDomainName);
  EXPECT_EQ(r->String(), "Unknown");
  EXPECT_EQ(r->Word(), "match");
  EXPECT_EQ(r->Adapter(), "DIRECT");
  // An address type of 0 reaches the same fallback rule.
  EXPECT_EQ(f->MatchRuleFor("x", 0)->String(), "Unknown");
}

TEST(GrammarTest, RuleTypeWords) {
  const char* words[] = {"Unknown",    "bypass",  "hosts", "domain", "domain-suffix", "domain-keyword",
                         "user-agent", "ip-cidr", "geoip", "port",   "final",         "match"};
  // Type numbers 0 through 11 map in order to these words. Any value from 12 up, 255 included,
  // gives Unknown.
  for (int t = 0; t <= 11; ++t) EXPECT_EQ(Rule(static_cast<std::uint8_t>(t), "", "").String(), words[t]);
  EXPECT_EQ(Rule(12, "", "").String(), "Unknown");
  EXPECT_EQ(Rule(255, "", "").String(), "Unknown");
}

// skip-proxy and BYPASS-TUN both feed one list, split on commas and trimmed. The trailing comma
// gives an empty eighth text, making 3 + 5 = 8 entries. Of these, 7 compile; only a(b is dropped.
TEST(BypassTest, Table) {
  auto f = Filter::New(
      "skip-proxy = 127.0.0.1, 192.168.0.0/16, localhost\n"
      "BYPASS-TUN=*.local,a(b, ::ffff:10.9.0.0/112 ,  svc-[0-9]+\\.corp\\.example ,\n");
  // Every text is kept, empty and invalid ones included; the invalid pattern is dropped.
  ASSERT_EQ(f->SystemBypass().size(), 8u);
  EXPECT_EQ(f->SystemBypass()[4], "a(b");
  EXPECT_EQ(f->SystemBypass()[7], "");
  EXPECT_EQ(f->BypassCount(), 7u);

  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"localhost", true},
      {"::1", true},
      {"", true},
      {"host:80", true},
      {"intranet", true},
      {"bücher.example", true},  // non-ASCII: always bypassed
      {"127.0.0.1", true},
      {"127.0.0.2", false},
      {"192.168.3.4", true},
      {"8.8.8.8", false},
      {"example.com", false},
      {"printer.local", true},
      {"ab.xlocal", true},
      {"printer.locals", false},
      {"10.9.1.2", true},  // IPv4 inside an IPv4-mapped network
      {"10.8.1.2", false},
      {"svc-12.corp.example", true},
      {"svc-x.corp.example", false},
      {"a.svc-1.corp.example", false},  // patterns are anchored at both ends
  };
  for (const auto& c : cases) EXPECT_EQ(f->MatchBypass(c.addr), c.want) << '"' << c.addr << '"';

  // A quoting pattern is tried on its own; the others still answer.
  auto quoted = Filter::New("skip-proxy = \\Qx.y\\E, *.local, a(b\n");
  EXPECT_TRUE(quoted->MatchBypass("x.y"));
  EXPECT_FALSE(quoted->MatchBypass("xzy.example"));
  EXPECT_TRUE(quoted->MatchBypass("printer.local"));
  EXPECT_FALSE(quoted->MatchBypass("example.com"));

  // With no list at all, a private address is not bypassed, but localhost still is.
  auto empty = Filter::New("");
  EXPECT_FALSE(empty->MatchBypass("192.168.3.4"));
  EXPECT_TRUE(empty->MatchBypass("localhost"));
}

TEST(BypassTest, LaterRuleTextsExtendTheList) {
  // The first line adds two texts; the bare skip-proxy line, lacking "=", adds nothing.
  auto f = Filter::New("skip-proxy = 127.0.0.1, *.local\nskip-proxy\n");  // a line without "=" is skipped
  EXPECT_FALSE(f->MatchBypass("10.8.3.4"));
  // FromRules on an existing filter appends to its bypass list rather than replacing it, so the
  // list grows to three.
  f->FromRules("skip-proxy = 10.8.0.0/16\n");
  EXPECT_TRUE(f->MatchBypass("10.8.3.4"));
  EXPECT_TRUE(f->MatchBypass("printer.local"));  // earlier entries stay
  EXPECT_EQ(f->SystemBypass().size(), 3u);
}

TEST(MatchTest, DomainOrder) {
  auto f = Filter::New(
      "DOMAIN,mail.example.com,DIRECT\n"
      "DOMAIN-SUFFIX,example.com,PROXY\n"
      "DOMAIN-KEYWORD,keyword,REJECT\n"
      "DOMAIN-SUFFIX,.cn,DIRECT\n"
      "DOMAIN-SUFFIX,example.co.uk,US\n"
      "IP-CIDR,0.0.0.0/0,BLOCKED\n"
      "FINAL,PROXY\n");
  struct Case {
    const char* host;
    const char* type;
    const char* adapter;
  } cases[] = {
      {"mail.example.com", "domain", "DIRECT"},
      {"cdn.example.com", "domain-suffix", "PROXY"},
      {"a.b.example.com", "domain-suffix", "PROXY"},
      {"cdn.example.co", "match", "PROXY"},  // its suffix is example.co
      {"www.example.co.uk", "domain-suffix", "US"},
      {"cdn.keyword.net", "domain-keyword", "REJECT"},
      {"keyword.co.uk", "domain-keyword", "REJECT"},
      {"keywords.net", "match", "PROXY"},              // keyword is a whole label, not a substring
      {"keyword.cdn.net", "match", "PROXY"},           // and only the label before the public part
      {"mail.example.cn", "domain-suffix", "DIRECT"},  // through the country step
      {"MAIL.EXAMPLE.CN", "match", "PROXY"},           // names are used as given
      {"Mail.Example.com", "match", "PROXY"},
      {"10.1.2.3", "match", "PROXY"},  // a domain target never meets IP-range rules
  };
  // Each row checks both the rule kind and its adapter, so a right adapter reached through the
  // wrong table still fails.
  for (const auto& c : cases) {
    auto r = f->MatchRuleFor(c.host, AddrTypeDomainName);
    EXPECT_EQ(r->String(), c.type) << c.host;
    EXPECT_EQ(r->Adapter(), c.adapter) << c.host;
  }
}

TEST(MatchTest, IPRanges) {
  auto f = Filter::New(
      "IP-CIDR,10.0.0.0/8,DIRECT\n"
      "IP-CIDR,10.1.0.0/16,PROXY\n"
      "IP-CIDR,2001:db8::/32,V6\n"
      "IP-CIDR,255.255.255.255/32,BCAST\n"
      "IP-CIDR,149.154.160.0/20,PROXY\n"
      "FINAL,FALLBACK\n");
  struct Case {
    const char* host;
    std::uint8_t type;
    const char* adapter;
  } cases[] = {
      {"10.1.2.3", AddrTypeIPv4, "DIRECT"},  // first range in list order
      {"::ffff:10.1.2.3", AddrTypeIPv6, "DIRECT"}, {"2001:db8::1", AddrTypeIPv6, "V6"},
      {"2001:db9::1", AddrTypeIPv6, "FALLBACK"},   {"255.255.255.255", AddrTypeIPv4, "BCAST"},
      {"149.154.175.1", AddrTypeIPv4, "PROXY"},    {"149.154.176.1", AddrTypeIPv4, "FALLBACK"},
      {"11.0.0.1", AddrTypeIPv4, "FALLBACK"},
  };
  for (const auto& c : cases) EXPECT_EQ(f->MatchRuleFor(c.host, c.type)->Adapter(), c.adapter) << c.host;

  // Through the proxy::Match interface with a real target.
  auto addr = std::make_shared<tunnel::Address>();
  ASSERT_TRUE(tunnel::IP::Parse("10.1.2.3", addr->IP));
  addr->AddressType = tunnel::AtypIPv4;
  addr->Port = 443;
  tunnel::Metadata m(tunnel::CommandConnect, addr);
  // Calling through the proxy::Match base checks that MatchRule takes the IPv4 address and port
  // from the metadata and reaches the same ip-cidr rule.
  const proxy::Match& match = *f;
  auto r = match.MatchRule(m);
  EXPECT_EQ(r->String(), "ip-cidr");
  EXPECT_EQ(r->Adapter(), "DIRECT");
  EXPECT_EQ(std::dynamic_pointer_cast<const Rule>(r)->Word(), "10.1.2.3");
}

TEST(MatchTest, Ports) {
  auto f = Filter::New("DST-PORT,8443,HTTPS\n");
  // FromPort stores each port lower-cased with the adapter ACCEPT. Lookups compare exact text
  // without folding, so abc hits while Abc, 0443 and "443 " miss.
  f->FromPort({"443", "Abc"});
  struct Case {
    const char* port;
    bool want;
  } cases[] = {{"443", true}, {"0443", false}, {"443 ", false}, {"8443", true},
               {"abc", true}, {"Abc", false},  {"80", false},   {"", false}};
  for (const auto& c : cases) EXPECT_EQ(f->MatchPort(c.port), c.want) << '"' << c.port << '"';
  EXPECT_EQ((*f->RulePort().Get("443"))->Adapter(), "ACCEPT");

  // Re-adding 8443 overwrites its adapter HTTPS with ACCEPT. The table still holds 8443, 443 and
  // abc.
  f->FromPort({"8443"});  // a listed port stays an entry; only its adapter changes
  EXPECT_EQ((*f->RulePort().Get("8443"))->Adapter(), "ACCEPT");
  EXPECT_EQ(f->RulePort().Size(), 3);
}

TEST(BuiltInRulesTest, FileLayoutIsRead) {
  // The counts pin the layout of the bundled rules file. A mismatch means either the file or the
  // parser's handling of its sections has changed.
  auto f = Filter::New(testing::ReadAll(testing::DataPath("rules.config.txt")));
  EXPECT_EQ(f->SystemBypass().size(), 7u);
  EXPECT_EQ(f->BypassCount(), 7u);
  EXPECT_EQ(f->RuleDomains().Size(), 14);
  // The file has two suffix blocks of 1126 and 559 lines. Two keys appear in both, and the map
  // keeps one of each.
  EXPECT_EQ(f->RuleSuffixDomains().Size(), 1126 + 559 - 2);  // two suffixes are in both blocks
  EXPECT_EQ(f->RuleKeywordDomains().size(), 18u);
  EXPECT_EQ(f->RuleIPCIDRs().size(), 17u);
  EXPECT_EQ(f->RuleGeoIP().size(), 1u);
  EXPECT_EQ(f->RuleFinal()->Adapter(), "DIRECT");
  EXPECT_EQ(f->RulePort().Size(), 52);
  EXPECT_EQ((*f->RuleSuffixDomains().Get(".cn"))->Adapter(), "DIRECT");
  EXPECT_EQ((*f->RuleSuffixDomains().Get("bing.com"))->Adapter(), "PROXY");
  EXPECT_TRUE(f->MatchBypass("100.64.1.1"));
  EXPECT_TRUE(f->MatchBypass("printer.local"));
  EXPECT_FALSE(f->MatchBypass("www.example.org"));
}

}  // namespace
}  // namespace ostrel::rules
