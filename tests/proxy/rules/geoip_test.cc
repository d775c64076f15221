/*
 * Tests country lookup from an .mmdb database and the GEOIP rules of Filter. FromGeoIP opens the
 * database into a reader, and a Filter that holds one matches IPv4 and IPv6 targets against its
 * country rules in list order, falling back to the final rule. SetGeoIP replaces or appends
 * country rules and FromFinal replaces the final rule; the last test runs both while other threads
 * match.
 */
#include "proxy/rules/geoip.h"

#include <atomic>
#include <thread>

#include "proxy/rules/rules.h"
#include "proxy/rules/testing.h"

namespace ostrel::rules {
namespace {

// A parse failure is recorded as a test failure, but the default IP is still returned so the
// caller can continue.
tunnel::IP ParseIP(const char* text) {
  tunnel::IP ip;
  EXPECT_TRUE(tunnel::IP::Parse(text, ip)) << text;
  return ip;
}

TEST(GeoIPTest, BuiltInDatabaseCountries) {
  GeoIPOpenResult r = FromGeoIP(testing::DataPath("geoip/country.mmdb"));
  ASSERT_FALSE(r.err) << r.err.Message();
  struct Case {
    const char* ip;
    const char* country;
  } cases[] = {
      {"1.2.4.8", "CN"}, {"114.114.114.114", "CN"},      {"::ffff:1.2.4.8", "CN"},
      {"8.8.8.8", "US"}, {"2001:4860:4860::8888", "US"}, {"127.0.0.1", ""},
      {"10.1.2.3", ""},  // no record for loopback and private ranges
  };
  // An IPv4-mapped IPv6 address resolves to its IPv4 record; addresses with no record give an
  // empty country.
  for (const auto& c : cases) EXPECT_EQ(r.reader->Country(ParseIP(c.ip)), c.country) << c.ip;
}

TEST(GeoIPTest, OpenFailures) {
  testing::TempDir dir;
  GeoIPOpenResult missing = FromGeoIP((dir.path() / "absent.mmdb").string());
  ASSERT_TRUE(missing.err);
  // A missing file gives this fixed message and a null reader.
  EXPECT_EQ(missing.err.Message(), "load GeoIP file failed");
  EXPECT_EQ(missing.reader, nullptr);

  GeoIPOpenResult junk = FromGeoIP(dir.Write("junk.mmdb", std::string(4096, 'x')));
  ASSERT_TRUE(junk.err);
  // For a file that exists but is malformed, the error text comes from the reader instead.
  EXPECT_NE(junk.err.Message(), "load GeoIP file failed");  // the reader's own error

  Filter f;
  // Filter::FromGeoIP returns a true error on failure and leaves GeoIP off, so both lookups return
  // an empty country.
  EXPECT_TRUE(f.FromGeoIP((dir.path() / "absent.mmdb").string()));
  EXPECT_FALSE(f.UseGeoIP());
  EXPECT_EQ(f.GeoIP(ParseIP("1.2.4.8")), "");
  EXPECT_EQ(f.GeoIPs({}), "");
}

TEST(GeoIPTest, CountryRulesAndSetGeoIP) {
  auto f = Filter::New("GEOIP,CN,DIRECT\nGEOIP,US,US\nGEOIP,cn,PROXY\nFINAL,PROXY\n");
  // Without a database every address falls through to the final rule.
  EXPECT_EQ(f->MatchRuleFor("1.2.4.8", AddrTypeIPv4)->Adapter(), "PROXY");

  ASSERT_FALSE(f->FromGeoIP(testing::DataPath("geoip/country.mmdb")));
  EXPECT_TRUE(f->UseGeoIP());
  EXPECT_EQ(f->GeoIPs({ParseIP("8.8.8.8"), ParseIP("1.2.4.8")}), "US");  // the first address decides

  auto cn = f->MatchRuleFor("1.2.4.8", AddrTypeIPv4);
  EXPECT_EQ(cn->Adapter(), "DIRECT");  // the first CN rule wins
  EXPECT_EQ(cn->String(), "geoip");
  EXPECT_EQ(cn->Word(), "CN");
  EXPECT_EQ(f->MatchRuleFor("2001:4860:4860::8888", AddrTypeIPv6)->Adapter(), "US");
  EXPECT_EQ(f->MatchRuleFor("10.1.2.3", AddrTypeIPv4)->Adapter(), "PROXY");  // no country
  // A domain target is never located.
  EXPECT_EQ(f->MatchRuleFor("1.2.4.8", AddrTypeDomainName)->String(), "match");

  // Country and adapter are upper-cased, so "cn" and "reject" become CN and REJECT. The first CN
  // rule is replaced in place, while the later cn-to-PROXY rule stays third.
  f->SetGeoIP("cn", "reject");
  auto list = f->RuleGeoIP();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->Word(), "CN");
  EXPECT_EQ(list[0]->Adapter(), "REJECT");  // took the first CN rule's place
  EXPECT_EQ(list[1]->Word(), "US");
  EXPECT_EQ(list[2]->Adapter(), "PROXY");
  // The replacement keeps position 0, so it still decides matches for CN addresses.
  EXPECT_EQ(f->MatchRuleFor("1.2.4.8", AddrTypeIPv4)->Adapter(), "REJECT");

  f->SetGeoIP("jp", "Direct");  // a new country goes to the end
  list = f->RuleGeoIP();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3]->Word(), "JP");
  EXPECT_EQ(list[3]->Adapter(), "DIRECT");
}

// Country and final rules may be replaced while other tasks match.
TEST(GeoIPTest, SetGeoIPWhileMatching) {
  auto f = Filter::New("GEOIP,CN,DIRECT\nFINAL,PROXY\n");
  ASSERT_FALSE(f->FromGeoIP(testing::DataPath("geoip/country.mmdb")));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string a = f->MatchRuleFor("1.2.4.8", AddrTypeIPv4)->Adapter();
        // Anything other than the two values the writer alternates between would mean a reader saw
        // a missing or torn rule during replacement.
        if (a != "DIRECT" && a != "REJECT") ++bad;
        std::string b = f->MatchRuleFor("unlisted.example", AddrTypeDomainName)->Adapter();
        if (b != "PROXY" && b != "DIRECT") ++bad;
      }
    });
  }
  // The loop alternates both the CN rule and the final rule 2000 times.
  for (int i = 0; i < 2000; ++i) {
    f->SetGeoIP("cn", i % 2 ? "DIRECT" : "REJECT");
    f->FromFinal(i % 2 ? "PROXY" : "DIRECT");
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Repeated SetGeoIP on the same country replaces the rule instead of appending, so exactly one
  // rule remains.
  EXPECT_EQ(f->RuleGeoIP().size(), 1u);
}

}  // namespace
}  // namespace ostrel::rules
