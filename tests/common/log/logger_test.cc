#include "common/log/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>
#include <vector>

namespace ostrel::log {
namespace {

// Records every write separately, to check that each line is one write.
class WritesSink : public Sink {
 public:
  ostrel::Error Write(std::string_view line) override {
    std::lock_guard lock(mu);
    writes.emplace_back(line);
    return {};
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

class FailingSink : public Sink {
 public:
  ostrel::Error Write(std::string_view) override { return ostrel::Error("disk full"); }
};

const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} )");

// The standard logger's start-up state (this test runs before any other changes it).
TEST(Std, DefaultsToStderrAtInfoWithGeneralFlags) {
  EXPECT_EQ(Std().Flags(), Lgeneral);
  EXPECT_EQ(Std().Level.load(), Linfo);
  EXPECT_TRUE(Std().Enabled(Linfo));
  EXPECT_FALSE(Std().Enabled(Ldebug));
}

TEST(Logger, ThresholdDecidesWhichCallsWrite) {
  enum Call { debug, info, infof, error, errorf };
  struct Case {
    int threshold;
    Call call;
    bool written;
  };
  const Case cases[] = {
      {Ldebug, debug, true},  {Ldebug, info, true},  {Ldebug, error, true},  {Linfo, debug, false},
      {Linfo, info, true},    {Linfo, infof, true},  {Linfo, errorf, true},  {Lwarn, info, false},
      {Lwarn, infof, false},  {Lwarn, error, true},  {Lerror, debug, false}, {Lerror, info, false},
      {Lerror, infof, false}, {Lerror, error, true}, {Lerror, errorf, true}, {Lfatal, error, false},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemorySink>();
    Logger l(sink, "", 0, c.threshold);
    proxy::Logger& p = l;
    switch (c.call) {
      case debug:
        p.Debug("m");
        break;
      case info:
        p.Info("m");
        break;
      case infof:
        p.Infof("%v", "m");
        break;
      case error:
        p.Error("m");
        break;
      case errorf:
        p.Errorf("%v", "m");
        break;
    }
    EXPECT_EQ(sink->Text(), c.written ? "m\n" : "") << "threshold " << c.threshold << " call " << c.call;
  }
}

TEST(Logger, NewlineRules) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"msg", "[ERROR]msg\n"},
      {"msg\n", "[ERROR]msg\n"},
      {"", "[ERROR]"},
      {"two\nlines", "[ERROR]two\nlines\n"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemorySink>();
    Logger l(sink, "", Llevel);
    EXPECT_FALSE(l.Output("", Lerror, 2, c.in));
    EXPECT_EQ(sink->Text(), c.out) << c.in;
  }
}

TEST(Logger, OperandsJoinWithOneBlank) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink, "", Llevel);
  proxy::Logger& p = l;
  p.Error("a", "b");
  p.Error("proxy failed to dial connection", ostrel::Error("dial tcp 127.0.0.1:1: refused"));
  p.Errorf("unknown socks command %d", std::uint8_t{2});
  EXPECT_EQ(sink->Text(),
            "[ERROR]a b\n"
            "[ERROR]proxy failed to dial connection dial tcp 127.0.0.1:1: refused\n"
            "[ERROR]unknown socks command 2\n");
}

TEST(Logger, HeaderLayout) {
  struct Case {
    std::string prefix;
    int flags;
    std::string reqId;
    std::string pattern;  // regex of the whole line
  };
  const Case cases[] = {
      {"", 0, "", "m\n"},
      {"", Llevel, "", R"(\[WARN\]m\n)"},
      {"", Lgeneral, "", R"(\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \[WARN\]m\n)"},
      {"", Ldate, "", R"(\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} m\n)"},
      {"", Lmicroseconds, "", R"(\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} m\n)"},
      {"p: ", Llevel, "r1", R"(p: \[r1\]\[WARN\]m\n)"},
      {"", Lshortfile | Llevel, "", R"(\[WARN\]logger_test\.cc:\d+: m\n)"},
      {"", Llongfile, "", R"(.*tests/common/log/logger_test\.cc:\d+: m\n)"},
      {"", Llongfile | Lshortfile, "", R"(logger_test\.cc:\d+: m\n)"},
      {"", Lmodule, "", "m\n"},
      {"", Ldefault, "", R"(\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \[WARN\]logger_test\.cc:\d+: m\n)"},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemorySink>();
    Logger l(sink, c.prefix, c.flags, Ldebug);
    l.Output(c.reqId, Lwarn, 1, "m");
    EXPECT_TRUE(std::regex_match(sink->Text(), std::regex(c.pattern))) << sink->Text() << " vs " << c.pattern;
  }
}

TEST(Logger, InterfaceLinesReportUnknownCaller) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink, "", Lshortfile);
  static_cast<proxy::Logger&>(l).Error("m");
  EXPECT_EQ(sink->Text(), "???:0: m\n");
}

TEST(Logger, CountsOnlyWrittenLines) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink, "", 0, Linfo);
  proxy::Logger& p = l;
  p.Debug("dropped");
  p.Info("one");
  p.Error("two");
  p.Error("three");
  l.Output("", Lfatal, 2, "four");
  const std::int64_t want[kLevels] = {0, 1, 0, 2, 0, 1};
  for (int lvl = 0; lvl < kLevels; ++lvl) EXPECT_EQ(l.LevelStat(lvl), want[lvl]) << lvl;
  // Outside the table: not written, not counted.
  EXPECT_TRUE(l.Output("", 9, 2, "odd"));
  EXPECT_EQ(sink->Text(), "one\ntwo\nthree\nfour\n");
}

TEST(Logger, EachLineIsOneWriteAndLinesNeverInterleave) {
  auto sink = std::make_shared<WritesSink>();
  Logger l(sink, "", Lgeneral, Ldebug);
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) static_cast<proxy::Logger&>(l).Info("thread", t, "line", i);
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(sink->writes.size(), std::size_t{kThreads * kLines});
  const std::regex line(R"(\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \[INFO\]thread \d line \d+\n)");
  for (const auto& w : sink->writes) ASSERT_TRUE(std::regex_match(w, line)) << w;
  EXPECT_EQ(l.LevelStat(Linfo), kThreads * kLines);
}

TEST(Logger, WriteFailureIsReturnedAndLoggerStaysUsable) {
  auto failing = std::make_shared<FailingSink>();
  Logger l(failing, "", 0);
  EXPECT_EQ(l.Output("", Lerror, 2, "x").Message(), "disk full");
  auto sink = std::make_shared<MemorySink>();
  l.SetOutput(sink);
  EXPECT_FALSE(l.Output("", Lerror, 2, "y"));
  EXPECT_EQ(sink->Text(), "y\n");
}

TEST(Logger, SetOutputLevelChangesThreshold) {
  auto sink = std::make_shared<MemorySink>();
  Logger l(sink, "", 0, Linfo);
  l.SetOutputLevel(Lerror);
  static_cast<proxy::Logger&>(l).Info("hidden");
  l.SetOutputLevel(Ldebug);
  static_cast<proxy::Logger&>(l).Debug("shown");
  EXPECT_EQ(sink->Text(), "shown\n");
}

TEST(Itoa, PadsToWidth) {
  struct Case {
    std::int64_t i;
    int wid;
    std::string out;
  };
  const Case cases[] = {{0, 1, "0"},   {0, -1, "0"},  {0, 0, "0"},      {0, 2, "00"},      {5, 2, "05"},
                        {7, 3, "007"}, {42, 1, "42"}, {123, -1, "123"}, {2024, 4, "2024"}, {59, 2, "59"}};
  for (const auto& c : cases) {
    std::string buf = "x";
    itoa(buf, c.i, c.wid);
    EXPECT_EQ(buf, "x" + c.out) << c.i << " " << c.wid;
  }
}

TEST(TimeFormat, LocalWallClockLayout) {
  std::string oldTz = std::getenv("TZ") ? std::getenv("TZ") : "";
  bool hadTz = std::getenv("TZ") != nullptr;
  setenv("TZ", "UTC", 1);
  tzset();
  std::string a, b;
  timeFormat(a, 1709967901);  // 2024-03-09 07:05:01 UTC
  setenv("TZ", "UTC-2", 1);   // two hours east
  tzset();
  timeFormat(b, 1709967901);
  if (hadTz) {
    setenv("TZ", oldTz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(a, "2024/03/09 - 07:05:01");
  EXPECT_EQ(b, "2024/03/09 - 09:05:01");
}

TEST(Std, PackageLevelOperations) {
  auto sink = std::make_shared<MemorySink>();
  SetOutput(sink);
  SetOutputLevel(Lerror);
  auto std = StdLogger();
  std->Info("hidden");
  std->Debug("hidden");
  Error("initial failed");
  Error("a", "b");
  std->Errorf("x %v", 1);
  SetOutputLevel(Linfo);
  SetOutput(std::make_shared<FdSink>(2));
  const std::string text = sink->Text();
  const std::regex want(R"(\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \[ERROR\]initial failed\n)"
                        R"(\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \[ERROR\]a b\n)"
                        R"(\d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \[ERROR\]x 1\n)");
  EXPECT_TRUE(std::regex_match(text, want)) << text;
}

}  // namespace
}  // namespace ostrel::log
