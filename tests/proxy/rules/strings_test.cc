#include "proxy/rules/strings.h"

#include <gtest/gtest.h>

namespace ostrel::rules {
namespace {

TEST(LabelWalkTest, WorkedValues) {
  struct Case {
    const char* name;
    const char* suffix;
    const char* keyword;
    const char* country;
  } cases[] = {
      {"mail.example.com", "example.com", "example", ".com"},
      {"a.b.example.com", "example.com", "example", ".com"},
      {"mail.example.co.uk", "example.co.uk", "example", ".uk"},
      {"example.com.cn", "example.com.cn", "example", ".cn"},
      {"a.com.cn", "a.com.cn", "a", ".cn"},
      {"com.cn", "com.cn", "com", ".cn"},
      {"news.example.ac.uk", "ac.uk", "ac", ".uk"},
      {"mail.net.com", "mail.net.com", "mail", ".com"},
      {"mail.example.com.", "example.com.", "example", "."},
      {".cn", ".cn", ".cn", ".cn"},
      {"localhost", "", "", "localhost"},
      // A leading dot ends the walk: the suffix is the whole text, the keyword what lies
      // before the last remembered dot.
      {".example.com", ".example.com", ".example", ".com"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(domainSuffix(c.name), c.suffix) << c.name;
    EXPECT_EQ(domainKeyword(c.name), c.keyword) << c.name;
    EXPECT_EQ(domainCountry(c.name), c.country) << c.name;
  }
}

TEST(StringsTest, CaseMappingAndTrimming) {
  EXPECT_EQ(ToLower("Example.COM"), "example.com");
  EXPECT_EQ(ToUpper("proxy"), "PROXY");
  EXPECT_EQ(ToLower("ÄÖÜ.Ελλάδα"), "äöü.ελλάδα");
  EXPECT_EQ(ToUpper("straße"), "STRAßE");  // simple mapping: ß has no one-letter upper case
  EXPECT_EQ(ToLower(std::string("a\xff"
                                "B")),
            std::string("a\xff"
                        "b"));  // bytes that are not UTF-8 stay

  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\u00a0\u3000x\u2009"), "x");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("é"), "é");
}

TEST(StringsTest, EqualFold) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"INTRANET.example", "intranet.example", true},
      {"intranet.example", "intranet.exampl", false},
      {"\u212a.x", "k.x", true},  // Kelvin sign folds to k
      {"\u017f.x", "S.X", true},  // long s folds to s
      {"É.fr", "é.FR", true},
      {"a", "b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(StringsTest, SplitKeepsEmptyPieces) {
  auto parts = Split("a,,b,", ',');
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[1], "");
  EXPECT_EQ(parts[3], "");
  EXPECT_EQ(Split("", ',').size(), 1u);
}

}  // namespace
}  // namespace ostrel::rules
