/*
 * Tests for the hosts-file reader. readHostsLine splits one line on single spaces, and the tests
 * show that a tab leaves too few fields. It searches field 1 for an IPv4 address and requires a
 * dot in field 2. Filter::FromHosts keeps the lines that parse, in file order, and MatchHosts
 * answers from them. A file that cannot be read, or that yields no entries, leaves the filter
 * unchanged.
 */
#include "proxy/rules/hosts.h"

#include "proxy/rules/rules.h"
#include "proxy/rules/testing.h"

namespace ostrel::rules {
namespace {

// Each row is one raw line. Success rows compare the address and host texts; error rows compare
// only the error message.
TEST(HostsTest, LineQuirks) {
  struct Case {
    const char* line;
    const char* addr;  // nullptr: the line yields no entry
    const char* host;
    // Errors are compared by Message() text, not by object identity, so two distinct Error objects
    // with equal text count as equal.
    const Error* err;
  } cases[] = {
      {"10.0.0.5 intranet.example\n", "10.0.0.5", "intranet.example", nullptr},
      {"10.0.0.5 intranet.example\r\n", "10.0.0.5", "intranet.example", nullptr},
      {"10.0.0.5 intranet.example", "10.0.0.5", "intranet.example", nullptr},
      {"10.0.0.5 a.example b.example\n", "10.0.0.5", "a.example", nullptr},   // only field 2 counts
      {"10.0.0.5 10.0.0.6\n", "10.0.0.5", "10.0.0.6", nullptr},               // an address as name
      {"10.0.0.5\tintranet.example\n", nullptr, nullptr, &errHostsTooShort},  // tabs do not separate
      {"10.0.0.5  intranet.example\n", nullptr, nullptr, &errHostsIsNull},    // two blanks: empty field 2
      {"127.0.0.1 localhost\n", nullptr, nullptr, &errHostsIsNull},           // name without a dot
      {"::1 ip6-localhost.example\n", nullptr, nullptr, &errHostsIsNull},     // no IPv4 address
      {"\n", nullptr, nullptr, &errHostsTooShort},
      {"x10.0.0.5y intranet.example\n", "10.0.0.5", "intranet.example", nullptr},  // patterns are searched
  };
  for (const auto& c : cases) {
    HostsLineResult r = readHostsLine(c.line);
    if (c.addr) {
      EXPECT_FALSE(r.err) << c.line;
      EXPECT_EQ(r.host.Addr, c.addr) << c.line;
      EXPECT_EQ(r.host.Host, c.host) << c.line;
    } else {
      // ASSERT stops this row before Message() is compared when readHostsLine unexpectedly
      // succeeded.
      ASSERT_TRUE(r.err) << c.line;
      EXPECT_EQ(r.err.Message(), c.err->Message()) << c.line;
    }
  }
}

// Of the seven lines only three give entries: intranet.example, INTRANET.example and last.example.
// The comment line, the dotless localhost, the line whose leading blank empties field 1, and the
// tab-separated line yield nothing.
TEST(HostsTest, FileOrderCommentsAndMatch) {
  testing::TempDir dir;
  std::string path = dir.Write("hosts",
                               "# comment 10.9.9.9 commented.example\n"
                               "127.0.0.1 localhost\n"
                               "10.0.0.5 intranet.example\n"
                               " 10.0.0.7 indented.example\n"
                               "10.0.0.6 INTRANET.example\n"
                               "10.0.0.8\tTabbed.example\n"
                               "192.0.2.1 last.example");
  Filter f;
  f.FromHosts(path);
  EXPECT_TRUE(f.UseHosts());
  // Both case variants of intranet.example are kept as separate entries, in file order.
  ASSERT_EQ(f.RuleHosts().size(), 3u);
  EXPECT_EQ(f.RuleHosts()[0].Host, "intranet.example");
  EXPECT_EQ(f.RuleHosts()[1].Host, "INTRANET.example");
  EXPECT_EQ(f.RuleHosts()[2].Host, "last.example");

  EXPECT_EQ(f.MatchHosts("INTRANET.example"), "10.0.0.5");  // first equal entry, case ignored
  EXPECT_EQ(f.MatchHosts("last.example"), "192.0.2.1");     // last line without LF
  // An empty string is the answer for a name with no entry, including names on lines that were
  // dropped.
  EXPECT_EQ(f.MatchHosts("commented.example"), "");
  EXPECT_EQ(f.MatchHosts("tabbed.example"), "");
  EXPECT_EQ(f.MatchHosts("localhost"), "");
}

// The filter is reused across three FromHosts calls. Neither a failed read nor a file without
// usable lines switches UseHosts on or adds entries.
TEST(HostsTest, MissingOrEmptyFileChangesNothing) {
  testing::TempDir dir;
  Filter f;
  f.FromHosts((dir.path() / "absent").string());
  EXPECT_FALSE(f.UseHosts());
  f.FromHosts(dir.path().string());  // a directory cannot be read
  EXPECT_FALSE(f.UseHosts());
  // Both lines are refused: localhost has no dot, and ::1 holds no IPv4 address.
  f.FromHosts(dir.Write("hosts", "127.0.0.1 localhost\n::1 localhost\n"));
  EXPECT_FALSE(f.UseHosts());
  EXPECT_TRUE(f.RuleHosts().empty());
}

// Backslashes become forward slashes, and a trailing separator in the Windows directory does not
// produce a doubled slash.
TEST(HostsTest, WindowsPath) {
  EXPECT_EQ(hostsDirForWindir("C:\\Windows"), "C:/Windows/System32/drivers/etc/hosts");
  EXPECT_EQ(hostsDirForWindir("C:\\Windows\\"), "C:/Windows/System32/drivers/etc/hosts");
}

}  // namespace
}  // namespace ostrel::rules
