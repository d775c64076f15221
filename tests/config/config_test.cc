/*
 * Tests how the configuration is assembled: the per-system settings directory, the built-in rule
 * and data files, installation and repair of the country database, and NewFilter. NewFilter
 * combines the built-in rules, the hosts file, the home and working-directory rule files, the port
 * table and the database into a rules::Filter. Every fixture test hands NewFilter its own Paths.
 * The mode string decides which rules apply, and the third argument decides whether the database
 * is installed. When the database step fails, NewFilter still returns the filter built up to that
 * point, together with the error.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "config/common.h"
#include "testutil/temp_dir.h"

namespace ostrel::config {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Every test runs with HOME pointing into its own temporary directory, a hosts file of its
// own and no working-directory rule file, so nothing of the machine is read or written.
class AssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    const char* old = std::getenv("HOME");
    oldHome_ = old ? old : "";
    // HOME must be set before HomeDir runs, since HomeDir derives the directory from it and
    // creates it.
    setenv("HOME", (root_ / "user").c_str(), 1);
    home_ = HomeDir();
    WriteAll(root_ / "hosts", "10.0.0.5 intranet.example\n");
    // Aggregate order: settings directory, hosts file, working-directory rule file.
    paths_ = Paths{home_, (root_ / "hosts").string(), (root_ / "work" / "config.yaml").string()};
    // Only the directory is made; no config.yaml exists there unless a test writes one.
    fs::create_directories(root_ / "work");
  }
  void TearDown() override { setenv("HOME", oldHome_.c_str(), 1); }

  // home_ already ends in '/', so the file name is appended directly.
  std::string DBPath() const { return home_ + "GeoLite2-Country.mmdb"; }

  testutil::TempDir tmp_;
  fs::path root_;
  std::string oldHome_;
  std::string home_;
  Paths paths_;
};

TEST(HomeDirTest, PerSystem) {
  struct Case {
    const char* system;
    const char* env;
    const char* want;
  } cases[] = {
      {"windows", "C:\\Users\\ann", "C:/Users/ann/AppData/Local/.Calvex/"},
      {"Windows", "", "/AppData/Local/.Calvex/"},
      {"linux", "/home/ann", "/home/ann/.Calvex/"},
      {"darwin", "/Users/ann", "/Users/ann/.Calvex/"},
      {"freebsd", "/home/ann", "/etc/.Calvex/"},
  };
  // The system name matches in any letter case, backslashes in the home value become slashes, an
  // empty value leaves a path starting at the root, and an unlisted system falls back to a fixed
  // directory under /etc.
  for (const auto& c : cases) EXPECT_EQ(HomeDirFor(c.system, c.env), c.want) << c.system;
  EXPECT_EQ(utils::JoinPath(HomeDirFor("windows", "C:\\Users\\ann"), "user.config.dat"),
            "C:/Users/ann/AppData/Local/.Calvex/user.config.dat");
}

TEST_F(AssemblyTest, HomeDirIsCreatedForTheOwnerOnly) {
  EXPECT_EQ(home_, (root_ / "user").string() + "/.Calvex/");
  struct stat st {};
  ASSERT_EQ(stat(home_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the permission bits are compared; the directory must be private to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((root_ / "user").c_str(), &st), 0);  // a missing parent is created as well
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call on the existing directory returns the same path.
  EXPECT_EQ(HomeDir(), home_);  // an existing directory is returned as it is
}

TEST(BuiltInDataTest, FilesAndPorts) {
  utils::Result rules = FromRules();
  ASSERT_FALSE(rules.err);
  // The built-in rule text must be byte-identical to the file in the data directory.
  EXPECT_EQ(rules.value, ReadAll(std::string(OSTREL_DATA_DIR) + "/rules.config.txt"));

  utils::Result missing = from("OmegaOptions.bak");
  ASSERT_TRUE(missing.err);
  // An unknown name yields the error text "not found".
  EXPECT_EQ(missing.err.Message(), "not found");
  EXPECT_TRUE(from("rules.config.DAT").err);

  ASSERT_EQ(rawFiles().size(), 2u);
  EXPECT_EQ(rawFiles()[0].ContentType, "text/plain; charset=utf-8");
  EXPECT_EQ(rawFiles()[1].Name, "GeoLite2-Country.mmdb");
  EXPECT_EQ(GeoLite2Country().File, "GeoLite2-Country.mmdb");
  EXPECT_EQ(GeoLite2Country().SHA256.size(), 64u);

  // The 14 table entries expand to 46 port strings, all distinct, as the set size shows.
  EXPECT_EQ(portTable().size(), 14u);
  std::vector<std::string> ports = FromPort();
  EXPECT_EQ(ports.size(), 46u);
  EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(), 46u);
}

TEST_F(AssemblyTest, DatabaseIsInstalledOnceAndRepaired) {
  PathResult first = FromGeoIP(home_);
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.path, DBPath());
  EXPECT_EQ(utils::SHA256File(DBPath()).value, GeoLite2Country().SHA256);
  EXPECT_EQ(ReadAll(DBPath()), ReadAll(std::string(OSTREL_DATA_DIR) + "/geoip/country.mmdb"));
  struct stat st {};
  ASSERT_EQ(stat(DBPath().c_str(), &st), 0);
  // umask(022) installs 022 and returns the previous mask, so the file mode must equal 0644
  // reduced by the earlier umask; the process keeps 022 afterwards.
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(umask(022)));

  // A second start leaves an intact file alone (its time stamp is kept).
  fs::last_write_time(DBPath(), fs::file_time_type::clock::now() - std::chrono::hours(48));
  // The stamp was pushed 48 hours back first so that a rewrite, even within the same clock tick,
  // would show up as a changed stamp.
  auto stamp = fs::last_write_time(DBPath());
  PathResult second = FromGeoIP(home_);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(fs::last_write_time(DBPath()), stamp);

  // A file that differs by one byte is replaced.
  std::string damaged = ReadAll(DBPath());
  // Flipping one bit in the middle keeps the size unchanged, so only the content hash can reveal
  // the damage.
  damaged[damaged.size() / 2] ^= 0x01;
  WriteAll(DBPath(), damaged);
  ASSERT_FALSE(FromGeoIP(home_).err);
  EXPECT_EQ(utils::SHA256File(DBPath()).value, GeoLite2Country().SHA256);
}

TEST_F(AssemblyTest, FirstStartThroughNewFilter) {
  ASSERT_FALSE(utils::IsExistsPath(DBPath()));
  // With the third argument true the database is installed on first use;
  // WithoutGeoIPNothingIsInstalled shows that no file appears when it is false.
  FilterResult r = NewFilter("client", true, true, paths_);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.filter->UseGeoIP());
  EXPECT_EQ(utils::SHA256File(DBPath()).value, GeoLite2Country().SHA256);
}

TEST_F(AssemblyTest, ClientModeRules) {
  FilterResult r = NewFilter("client", true, true, paths_);
  ASSERT_FALSE(r.err) << r.err.Message();
  const rules::Filter& f = *r.filter;

  EXPECT_TRUE(f.UseHosts());
  // Host names are looked up in any letter case.
  EXPECT_EQ(f.MatchHosts("INTRANET.example"), "10.0.0.5");
  EXPECT_EQ(f.MatchRuleFor("unlisted-name.example", rules::AddrTypeDomainName)->Adapter(), "PROXY");
  EXPECT_EQ(f.MatchRuleFor("1.2.4.8", rules::AddrTypeIPv4)->Adapter(), "DIRECT");  // located in CN
  EXPECT_EQ(f.MatchRuleFor("8.8.8.8", rules::AddrTypeIPv4)->Adapter(), "PROXY");
  EXPECT_EQ(f.RuleGeoIP().size(), 1u);

  // The port keys: the rule file's and the table's, 55 in all.
  EXPECT_EQ(f.RulePort().Size(), 55);
  for (const char* p : {"20", "21", "8443", "3480", "22"}) EXPECT_TRUE(f.MatchPort(p)) << p;
  // Ports are string keys: "0443" is not the key "443", and ports found in neither source do not
  // match.
  for (const char* p : {"9000", "0443", "25"}) EXPECT_FALSE(f.MatchPort(p)) << p;
  EXPECT_EQ((*f.RulePort().Get("443"))->Adapter(), "ACCEPT");
  EXPECT_EQ((*f.RulePort().Get("22"))->Adapter(), "SSH");
}

TEST_F(AssemblyTest, Modes) {
  struct Case {
    const char* mode;
    const char* cn;
    const char* final;
  } cases[] = {
      {"client", "DIRECT", "PROXY"}, {"Client", "DIRECT", "PROXY"}, {"USER", "DIRECT", "PROXY"},
      {"server", "REJECT", "PROXY"}, {"node", "REJECT", "PROXY"},   {"", "DIRECT", "DIRECT"},
      {"other", "DIRECT", "DIRECT"},
  };
  WriteAll(home_ + "config.yaml", "FINAL,USERFILE\n");  // read in the client modes only
  for (const auto& c : cases) {
    // Mode names match in any letter case, and "USER" counts as a client mode as well.
    FilterResult r = NewFilter(c.mode, false, true, paths_);
    ASSERT_FALSE(r.err) << c.mode;
    EXPECT_EQ(r.filter->MatchRuleFor("1.2.4.8", rules::AddrTypeIPv4)->Adapter(), c.cn) << c.mode;
    // A row counts as a client mode only when CN goes DIRECT and the final rule is PROXY; then the
    // home file's FINAL,USERFILE replaces the final rule. The "server" row has REJECT, so its
    // final rule stays PROXY; the "" row has DIRECT with a DIRECT final, so the user file is not
    // read.
    bool client = std::string(c.cn) == "DIRECT" && std::string(c.final) == "PROXY";
    EXPECT_EQ(r.filter->RuleFinal()->Adapter(), client ? "USERFILE" : c.final) << c.mode;
  }
}

TEST_F(AssemblyTest, UserRuleFiles) {
  WriteAll(home_ + "config.yaml",
           "DOMAIN-SUFFIX,example.com,DIRECT\n"
           "skip-proxy = 10.8.0.0/16\n");
  // The working file uses CR LF line ends, which must be accepted.
  WriteAll(paths_.workConfig, "DOMAIN-SUFFIX,example.com,PROXY\r\nFINAL,DIRECT\r\n");
  FilterResult r = NewFilter("client", false, true, paths_);
  ASSERT_FALSE(r.err);
  const rules::Filter& f = *r.filter;
  EXPECT_EQ(f.MatchRuleFor("www.example.com", rules::AddrTypeDomainName)->Adapter(), "PROXY");  // applied last
  EXPECT_EQ(f.MatchRuleFor("unlisted-name.example", rules::AddrTypeDomainName)->Adapter(), "DIRECT");
  // The skip-proxy line adds its network to the bypass list.
  EXPECT_TRUE(f.MatchBypass("10.8.3.4"));
  EXPECT_TRUE(f.MatchBypass("192.168.1.1"));  // the built-in entries remain
  EXPECT_TRUE(f.MatchBypass("printer.local"));

  // An unreadable file (here a directory) is skipped; the other one still counts.
  fs::remove(home_ + "config.yaml");
  // A directory under the file's name cannot be read as a file.
  fs::create_directory(home_ + "config.yaml");
  r = NewFilter("client", false, true, paths_);
  ASSERT_FALSE(r.err);
  // The working file's FINAL,DIRECT still takes effect.
  EXPECT_EQ(r.filter->RuleFinal()->Adapter(), "DIRECT");
}

TEST_F(AssemblyTest, WorkingDirectoryFileByDefault) {
  WriteAll(root_ / "work" / "config.yaml", "DOMAIN,only.example,FROMCWD\n");
  fs::path old = fs::current_path();
  fs::current_path(root_ / "work");
  Paths p = paths_;
  // An empty workConfig falls back to config.yaml in the current directory.
  p.workConfig.clear();
  FilterResult r = NewFilter("client", false, true, p);
  // The old working directory is restored before any assertion, so a failing ASSERT cannot leave
  // later tests in the wrong directory.
  fs::current_path(old);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.filter->MatchRuleFor("only.example", rules::AddrTypeDomainName)->Adapter(), "FROMCWD");
}

TEST_F(AssemblyTest, DatabaseFailureKeepsTheFilterBuiltSoFar) {
  // The home "directory" is a file: the database cannot be written.
  std::string notADir = (root_ / "plain-file").string();
  WriteAll(notADir, "x");
  Paths p = paths_;
  // Nothing can be created under a regular file, so both the database write and the home rule file
  // fail.
  p.home = notADir + "/";
  // This rule never takes effect: the checks below show that the user rule files and the port
  // table are applied only after the database step, which fails here.
  WriteAll(paths_.workConfig, "FINAL,USERFILE\n");
  FilterResult r = NewFilter("client", true, true, p);
  ASSERT_TRUE(r.err);
  // An error still comes with a non-null filter.
  ASSERT_NE(r.filter, nullptr);
  EXPECT_FALSE(r.filter->UseGeoIP());
  EXPECT_TRUE(r.filter->UseHosts());
  EXPECT_EQ(r.filter->RuleFinal()->Adapter(), "DIRECT");  // the rule file's own final rule
  EXPECT_FALSE(r.filter->MatchPort("3480"));              // the port table was not applied
  EXPECT_TRUE(r.filter->MatchPort("22"));
  EXPECT_EQ(r.filter->MatchRuleFor("1.2.4.8", rules::AddrTypeIPv4)->Adapter(), "DIRECT");  // final rule
}

TEST_F(AssemblyTest, WithoutGeoIPNothingIsInstalled) {
  FilterResult r = NewFilter("server", false, false, paths_);
  ASSERT_FALSE(r.err);
  EXPECT_FALSE(utils::IsExistsPath(DBPath()));
  // Without the database, server mode has no country rule for this address, so it falls to PROXY
  // instead of REJECT.
  EXPECT_EQ(r.filter->MatchRuleFor("1.2.4.8", rules::AddrTypeIPv4)->Adapter(), "PROXY");  // no country
}

}  // namespace
}  // namespace ostrel::config
