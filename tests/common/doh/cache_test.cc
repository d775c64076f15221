#include "common/doh/cache.h"

#include <gtest/gtest.h>

#include "testutil/loopback.h"

namespace ostrel::doh {
namespace {

using namespace std::chrono_literals;
using ::ostrel::testutil::WaitFor;

TEST(Cache, SetReplacesIgnoresEmptyAndKeepsLetterCase) {
  auto c = NewCache(1h, 1h);
  c->Set("api.test", {"127.0.0.1", "127.0.0.2"});
  EXPECT_EQ(c->Get("api.test"), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  c->Set("api.test", {});
  EXPECT_EQ(c->Get("api.test"), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  c->Set("api.test", {"127.0.0.3"});
  EXPECT_EQ(c->Get("api.test"), (std::vector<std::string>{"127.0.0.3"}));
  EXPECT_TRUE(c->Get("API.test").empty());
  EXPECT_TRUE(c->Get("other.test").empty());
  EXPECT_EQ(c->Size(), 1u);
}

TEST(Cache, ExpiredEntryIsNotReturnedBeforeTheSweep) {
  auto c = NewCache(1h, 50ms);
  c->Set("api.test", {"127.0.0.1"});
  EXPECT_TRUE(WaitFor([&] { return c->Get("api.test").empty(); }));
  EXPECT_EQ(c->Size(), 1u);  // still held: the sweep has not run
}

TEST(Cache, SweepRemovesExpiredEntriesAndKeepsLiveOnes) {
  auto c = NewCache(50ms, 50ms);
  c->Set("old.test", {"127.0.0.1"});
  EXPECT_TRUE(WaitFor([&] { return c->Size() == 0; }));
  auto live = NewCache(50ms, 1h);
  live->Set("live.test", {"127.0.0.1"});
  std::this_thread::sleep_for(200ms);  // several sweeps
  EXPECT_EQ(live->Get("live.test"), std::vector<std::string>{"127.0.0.1"});
}

TEST(Cache, DestroyingDoesNotWaitForTheNextSweep) {
  auto start = std::chrono::steady_clock::now();
  NewCache(1h, 1h).reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Cache, ConcurrentReadersAndWriters) {
  auto c = NewCache(1ms, 1h);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        auto name = "h" + std::to_string(i % 50) + ".test";
        if (t % 2) {
          c->Set(name, {"127.0.0." + std::to_string(t)});
        } else {
          auto ips = c->Get(name);
          if (!ips.empty()) {
            ASSERT_EQ(ips.size(), 1u);
          }
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(c->Size(), 50u);
}

}  // namespace
}  // namespace ostrel::doh
