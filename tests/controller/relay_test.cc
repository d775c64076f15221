#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "common/log/logger.h"
#include "controller/server.h"
#include "testutil/engine.h"
#include "testutil/raw_client.h"

namespace ostrel::controller {
namespace {

using namespace ostrel::testutil;
using namespace std::chrono_literals;

// An inbound server and a relay controller on a two-thread io_context, with a short
// half-close idle time.
class Relay : public ::testing::Test {
 protected:
  static constexpr auto kIdle = 2s;

  void SetUp() override {
    auto r = socks::NewServer("127.0.0.1:0", engine.io.get_executor(), engine.ctx, engine.logger);
    ASSERT_FALSE(r.err) << r.err.Message();
    port = TestEngine::PortOf(r.server->Addr());
    relay = NewServer(r.server, nullptr, UserMode, engine.ctx, engine.logger);
    relay->SetHalfCloseIdle(kIdle);
    relay->Initial();
  }
  // A client connected through the relay to `target`, and the target's side.
  std::pair<RawClient, RawClient> open() {
    RawClient c(port);
    c.Send(Greeting() + ConnectIPv4(127, 0, 0, 1, target.port()));
    EXPECT_EQ(c.Read(12), Bytes({5, 0}) + ConnectReply());
    return {std::move(c), target.Accept()};
  }
  bool logged(const std::string& line) { return engine.Logged(line); }

  TestEngine engine;
  std::shared_ptr<log::MemorySink>& sink = engine.sink;
  std::shared_ptr<Server> relay;
  RawListener target;
  int port = 0;
};

TEST_F(Relay, ClientHalfCloseReachesTheTargetAndTheAnswerStillFlows) {
  auto [client, server] = open();
  client.Send("request");
  client.ShutdownWrite();
  std::string req;
  ASSERT_TRUE(server.ReadToEnd(req));  // the target sees the end of the request
  EXPECT_EQ(req, "request");
  // The answer trickles in slower than nothing, but each piece well inside the idle time.
  std::string sent;
  for (int i = 0; i < 10; ++i) {
    std::string piece = "piece " + std::to_string(i) + ";";
    server.Send(piece);
    sent += piece;
    std::this_thread::sleep_for(50ms);
  }
  server.Close();
  std::string got;
  ASSERT_TRUE(client.ReadToEnd(got));
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(logged("conn relay ends"));
}

TEST_F(Relay, TargetEndFirstIsPassedOnAndClientMayStillSend) {
  auto [client, server] = open();
  server.Send("bye");
  server.ShutdownWrite();
  EXPECT_EQ(client.Read(3), "bye");
  EXPECT_TRUE(client.ClosedByPeer());  // end of stream passed on, client's sending side open
  client.Send("late");
  client.ShutdownWrite();
  std::string got;
  ASSERT_TRUE(server.ReadToEnd(got));
  EXPECT_EQ(got, "late");
  EXPECT_TRUE(logged("conn relay ends"));
}

TEST_F(Relay, SilentDirectionAfterHalfCloseIsClosedAfterTheIdleTime) {
  auto [client, server] = open();
  client.ShutdownWrite();
  std::string got;
  ASSERT_TRUE(server.ReadToEnd(got));
  // The target never answers nor closes: the relay closes both sides after kIdle.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.ReadToEnd(got, 60s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, kIdle - 100ms);
  EXPECT_TRUE(logged("conn relay ends"));
}

TEST_F(Relay, ResetEndsBothSidesAtOnce) {
  auto [client, server] = open();
  client.Send("x");
  EXPECT_EQ(server.Read(1), "x");
  server.Reset();
  std::string got;
  EXPECT_TRUE(client.ReadToEnd(got, 10s));  // well inside kIdle: no half-close wait
  EXPECT_TRUE(WaitFor([&] { return sink->Text().find(": Connection reset by peer\n") != std::string::npos; }))
      << sink->Text();
}

TEST_F(Relay, CancellationEndsRelaysAndTheLoop) {
  auto [client, server] = open();
  client.Send("x");
  EXPECT_EQ(server.Read(1), "x");
  relay->Cancel();
  EXPECT_TRUE(logged("shutting down conn reply"));
  EXPECT_TRUE(logged("exiting"));
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_TRUE(server.ClosedByPeer());
}

TEST_F(Relay, UnreachableTargetIsLoggedAndTheClientClosed) {
  const int closed = RawListener().port();  // listener gone again
  RawClient c(port);
  c.Send(Greeting() + ConnectIPv4(127, 0, 0, 1, closed));
  EXPECT_EQ(c.Read(12), Bytes({5, 0}) + ConnectReply());
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_TRUE(logged("proxy failed to dial connection dial tcp 127.0.0.1:" + std::to_string(closed) +
                     ": connect: Connection refused"));
}

}  // namespace
}  // namespace ostrel::controller
