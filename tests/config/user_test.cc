/*
 * Tests the encrypted per-user settings file. A Metadata record is written as JSON with a fixed
 * key order, sealed with the profile's settings secret and stored as user.config.dat, owner-only,
 * in the home settings directory. ReadFile opens that file back into a caller-owned record and
 * leaves the record untouched when the file is missing, damaged, sealed with another secret or not
 * a JSON object. Decode accepts keys in any letter case and checks each field's type separately.
 * After a failed write or concurrent writes, exactly one whole record remains readable.
 */
#include "config/user.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/profile/profile.h"
#include "config/common.h"
#include "ext/crypto.h"
#include "testutil/temp_dir.h"

namespace ostrel::config {
namespace {

// Installed into the profile once per suite, and also used directly to seal and open files in the
// tests.
const std::string kSecret = "TestSettingsSecret0123456789abcd";

// Sets every field to a non-default value, with markup characters in the password and a negative
// time, so any field lost or altered in a round trip shows.
Metadata Filled() {
  Metadata m;
  m.Parent = "team";
  m.Username = "ann";
  m.Password = "p<a>&ss";
  m.Global = true;
  m.Remember = true;
  m.Auto = true;
  m.Meta = nlohmann::json{{"k", {1, 2, "three"}}};
  m.LastTime = -1700000000123;
  return m;
}

// Every test runs with HOME pointing at a fresh directory and a test settings secret.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // HOME is replaced for each test, so HomeDir creates a fresh settings directory inside home_.
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  static void SetUpTestSuite() {
    // Once per process: the profile keeps every record it was ever given.
    auto p = profile::Defaults();
    p.settings_secret = kSecret;
    profile::SetCurrent(p);
  }
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }

  // Ends in '/', matching what HomeDir returns.
  std::string Dir() const { return home_.path() + "/.Calvex/"; }
  std::string Path() const { return Dir() + "user.config.dat"; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    // directory_iterator yields names in no fixed order, so any comparison of more than one name
    // must sort first.
    for (auto& e : std::filesystem::directory_iterator(Dir())) names.push_back(e.path().filename().string());
    return names;
  }

  testutil::TempDir home_;
  std::string old_home_;
};

TEST_F(SettingsFile, HomeDirIsCreatedOwnerOnly) {
  EXPECT_EQ(HomeDir(), Dir());
  struct stat st;
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SettingsFile, WriteThenReadGivesTheSameRecord) {
  const Metadata in = Filled();
  ASSERT_FALSE(WriteFile(in));
  Metadata out = NewMetadata();
  // ReadFile fills and returns its argument rather than a new record.
  Metadata& same = ReadFile(out);
  EXPECT_EQ(&same, &out);
  EXPECT_EQ(out, in);
  struct stat st;
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  // The file itself is read-write for its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The record's own operations are the package's.
  Metadata via;
  EXPECT_FALSE(via.WriteFile(in));
  EXPECT_EQ(via.ReadFile(via), in);
}

TEST_F(SettingsFile, EveryKeyIsWrittenInOrder) {
  Metadata m = NewMetadata();
  ASSERT_FALSE(WriteFile(m));
  auto raw = ext::DecryptFileToRaw(Path(), kSecret);
  ASSERT_FALSE(raw.err) << raw.err.Message();
  // Defaults serialize as empty strings, false, null metadata and a zero time, in this key order.
  EXPECT_EQ(raw.value, R"({"parent":"","username":"","password":"","global":false,"remember":false,"auto":false,)"
                       R"("metadata":null,"last_time":0})");
}

TEST_F(SettingsFile, TwoWritesOfOneRecordDifferButOpenAlike) {
  ASSERT_FALSE(WriteFile(Filled()));
  auto first = ext::ReadWholeFile(Path());
  auto first_text = ext::DecryptFileToRaw(Path(), kSecret);
  ASSERT_FALSE(WriteFile(Filled()));
  auto second = ext::ReadWholeFile(Path());
  // Sealing the same record twice gives different bytes, yet both open to identical text.
  EXPECT_NE(first.value, second.value);
  EXPECT_EQ(first_text.value, ext::DecryptFileToRaw(Path(), kSecret).value);
}

// A file that does not open leaves the record exactly as it was.
TEST_F(SettingsFile, UnopenableFileLeavesTheRecord) {
  // Creates the settings directory so that the cases can place files in it.
  HomeDir();
  auto sealed_with = [&](const std::string& secret, const std::string& text) {
    EXPECT_FALSE(ext::EncryptRawToFile(Path(), text, secret));
    return ext::ReadWholeFile(Path()).value;
  };
  struct Case {
    const char* name;
    std::string file;  // empty name: no file at all
    bool present;
  } cases[] = {
      {"missing", "", false},
      {"empty", "", true},
      {"27 bytes", std::string("\x01\x00\x00\x00", 4) + std::string(23, 'x'), true},
      {"28 bytes", std::string("\x01\x00\x00\x00", 4) + std::string(24, 'x'), true},
      {"big-endian version", std::string("\x00\x00\x00\x01", 4) + std::string(40, 'x'), true},
      {"other secret", sealed_with("OtherSecret0123456789abcdefghijk", R"({"username":"eve"})"), true},
      {"not JSON", sealed_with(kSecret, R"({"username":"eve",)"), true},
      {"JSON array", sealed_with(kSecret, R"([{"username":"eve"}])"), true},
  };
  for (const auto& c : cases) {
    // Removed first, so the "missing" case really has no file and nothing carries over from the
    // previous case.
    std::filesystem::remove(Path());
    if (c.present) {
      std::ofstream(Path(), std::ios::binary) << c.file;
    }
    Metadata m = Filled();
    // The return value is ignored; only the record's state is checked.
    ReadFile(m);
    EXPECT_EQ(m, Filled()) << c.name;
  }
  Metadata empty = NewMetadata();
  std::filesystem::remove(Path());
  // Opening nothing into a fresh NewMetadata record gives the default record.
  EXPECT_EQ(ReadFile(empty), Metadata{});
}

TEST(Decode, FollowsTheJsonRules) {
  // Traced rules: keys match in any letter case and a later variant overwrites an earlier one; a
  // value of the wrong JSON type leaves its field alone while the other fields are still taken;
  // last_time must be a whole number within int64, so 1.5 and 2^63 are dropped but INT64_MAX is
  // kept; unparsable text sets nothing.
  struct Case {
    const char* name;
    std::string text;
    // Captureless lambdas convert to this function pointer, and each one builds its case's
    // expected record.
    Metadata (*want)();
  } cases[] = {
      {"keys in any letter case",
       R"({"USERNAME":"ann","Password":"pw","GLOBAL":true,"ReMeMbEr":true,"Last_Time":42,"MetaData":[1]})",
       [] {
         Metadata m;
         m.Username = "ann";
         m.Password = "pw";
         m.Global = m.Remember = true;
         m.LastTime = 42;
         m.Meta = nlohmann::json::array({1});
         return m;
       }},
      {"unknown keys ignored", R"({"username":"ann","colour":"red","nested":{"a":1}})",
       [] {
         Metadata m;
         m.Username = "ann";
         return m;
       }},
      {"wrong types leave their fields, others taken",
       R"({"username":5,"password":"pw","global":"yes","remember":true,"auto":1,"last_time":"7","parent":null})",
       [] {
         Metadata m;
         m.Password = "pw";
         m.Remember = true;
         return m;
       }},
      {"last_time must be a whole int64", R"({"last_time":1.5})", [] { return Metadata{}; }},
      {"last_time overflow", R"({"last_time":9223372036854775808})", [] { return Metadata{}; }},
      {"last_time max", R"({"last_time":9223372036854775807})",
       [] {
         Metadata m;
         m.LastTime = INT64_MAX;
         return m;
       }},
      {"later key wins", R"({"Username":"first","username":"second"})",
       [] {
         Metadata m;
         m.Username = "second";
         return m;
       }},
      {"invalid JSON takes nothing", R"({"username":"ann",)", [] { return Metadata{}; }},
      {"null document", "null", [] { return Metadata{}; }},
  };
  for (const auto& c : cases) {
    Metadata m;
    Decode(c.text, m);
    EXPECT_EQ(m, c.want()) << c.name;
  }
  // Fields not named in the text keep earlier values.
  Metadata kept = Filled();
  // Only username is named, so every other value from Filled must survive.
  Decode(R"({"username":"bob"})", kept);
  Metadata want = Filled();
  want.Username = "bob";
  EXPECT_EQ(kept, want);
}

TEST_F(SettingsFile, FailedWriteNeverTearsTheExistingFile) {
  const Metadata old = Filled();
  ASSERT_FALSE(WriteFile(old));
  // A temporary file left behind by an earlier crash is harmless.
  std::ofstream(Dir() + "user.config.dat.tmp-AbCdEf") << "stale";
  // Files larger than 200 bytes cannot be written: the seal-and-write dies half-way.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored, so exceeding the limit makes the write return an error instead of ending
  // the process.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised back to the saved value.
  small.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  Metadata big = Filled();
  // A 1000-character password makes the sealed file exceed the 200-byte limit.
  big.Password = std::string(1000, 'z');
  Error err = WriteFile(big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit and the handler are restored before any assertion, so a failed check cannot leave
  // later writes limited.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(err);
  Metadata read;
  // The failed write left the previous file readable as the old record.
  EXPECT_EQ(ReadFile(read), old);
  auto names = Entries();
  std::sort(names.begin(), names.end());
  // Only the stale leftover is present; the failed write left no temporary file of its own.
  EXPECT_EQ(names, (std::vector<std::string>{"user.config.dat", "user.config.dat.tmp-AbCdEf"}));
  // The next write succeeds over the same leftovers.
  ASSERT_FALSE(WriteFile(big));
  EXPECT_EQ(ReadFile(read), big);
}

TEST_F(SettingsFile, ConcurrentWritesLeaveOneWholeRecord) {
  constexpr int kThreads = 4, kWrites = 3;
  std::vector<std::thread> threads;
  std::vector<Metadata> records(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    records[t] = Filled();
    records[t].Username = "user" + std::to_string(t);
    // Passwords of different lengths and letters keep each thread's file distinct, so a mixture of
    // two writes could not equal any record.
    records[t].Password = std::string(100 * (t + 1), static_cast<char>('a' + t));
  }
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) {
        // WriteFile returns an error value that tests true on failure.
        if (WriteFile(records[t])) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  Metadata got;
  ReadFile(got);
  // The surviving file must be exactly one thread's record.
  EXPECT_NE(std::find(records.begin(), records.end(), got), records.end()) << got.Username;
  // No temporary files remain once all writers have finished.
  EXPECT_EQ(Entries(), std::vector<std::string>{"user.config.dat"});
}

TEST(SettingsFileAt, ExplicitDirectoryAndSecret) {
  testutil::TempDir dir;
  ASSERT_FALSE(WriteFileAt(dir.path(), kSecret, Filled()));
  Metadata m;
  // Reading accepts the directory with a trailing slash, while writing was given it without one.
  EXPECT_EQ(ReadFileAt(dir.path() + "/", kSecret, m), Filled());
  Metadata other;
  // A wrong secret leaves the record at its defaults.
  EXPECT_EQ(ReadFileAt(dir.path(), "WrongSecret", other), Metadata{});
  // Writing into a directory that does not exist fails.
  EXPECT_TRUE(WriteFileAt(dir / "missing", kSecret, Filled()));
}

}  // namespace
}  // namespace ostrel::config
