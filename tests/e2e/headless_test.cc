// ostrel-headless end to end: a real process with a loopback profile, real clients (curl and
// a raw SOCKS5 client) and real loopback targets.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <random>

#include "e2e/e2e_support.h"
#include "e2e/headless_process.h"
#include "testutil/raw_client.h"

namespace ostrel::testutil {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Drives a running headless proxy end to end: one process and one set of loopback targets serve
// the whole Headless suite. Each test reads the process output only from the byte offset recorded
// in SetUp, so log lines from earlier tests cannot satisfy its checks. Clients are curl runs and
// RawClient sockets speaking SOCKS5 by hand, and the targets answer fixed payloads so received
// bytes can be compared exactly. The HeadlessStartup tests start their own processes to observe
// exit status and start-up logging. kTuple makes each awaited operation return its error code in a
// tuple instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Loopback targets, served on one thread.
class Targets {
 public:
  // The 3 << 20 = 3145728-byte random body is built before any listener starts, and the io thread
  // starts last, after all three ports are known.
  Targets() : body(RandomBytes(3 << 20, 7)) {
    httpPort = listen([this](tcp::socket s) { return serveHttp(std::move(s)); });
    drainPort = listen([this](tcp::socket s) { return drainThenAnswer(std::move(s)); });
    resetPort = listen([](tcp::socket s) { return resetAfterRequest(std::move(s)); });
    thread = std::thread([this] { io.run(); });
  }
  ~Targets() {
    io.stop();
    thread.join();
  }

  // The answer of the drain target to a request of n bytes.
  static std::string DrainAnswer(std::size_t n) { return "got " + std::to_string(n) + "\n" + RandomBytes(1 << 20, 11); }

  std::string body;
  int httpPort = 0, drainPort = 0, resetPort = 0;

 private:
  template <class Serve>
  int listen(Serve serve) {
    return ListenLoopback(io, std::move(serve));
  }

  // A minimal HTTP/1.1 server: one request, the body, close.
  asio::awaitable<void> serveHttp(tcp::socket s) {
    std::string req;
    // Only the head up to the blank line is awaited and the request is otherwise ignored; any read
    // error ends the coroutine without an answer.
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(req), "\r\n\r\n", kTuple);
    if (ec) co_return;
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    // Head and body go out in one gathered write; returning then closes the socket, which together
    // with Connection: close ends the download for curl.
    co_await asio::async_write(s, std::array{asio::buffer(head), asio::buffer(body)}, kTuple);
  }
  // Reads the whole request (until the client ends its sending side), then answers.
  static asio::awaitable<void> drainThenAnswer(tcp::socket s) {
    std::string req;
    auto [ec, n] = co_await asio::async_read(s, asio::dynamic_buffer(req), kTuple);
    // Any result other than a clean end of stream, such as a reset, leaves without answering.
    // Example: a 22-byte request gets "got 22\n" followed by the 1 MiB payload of DrainAnswer.
    if (ec != asio::error::eof) co_return;
    co_await asio::async_write(s, asio::buffer(DrainAnswer(req.size())), kTuple);
  }
  // Reads something, then resets the connection.
  static asio::awaitable<void> resetAfterRequest(tcp::socket s) {
    char buf[16];
    co_await s.async_read_some(asio::buffer(buf), kTuple);
    // Linger on with a zero timeout makes close send a reset instead of an orderly end, so the
    // proxy meets a reset target.
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
  }

  asio::io_context io;
  std::thread thread;
};

class Headless : public ::testing::Test {
 protected:
  // Runs once for the suite; proc may be left null when the start fails, which SetUp turns into a
  // clear assertion instead of a crash.
  static void SetUpTestSuite() {
    targets = new Targets();
    proc = StartDebugHeadless(LoopbackProfile, port);
  }
  static void TearDownTestSuite() {
    delete proc;
    delete targets;
  }
  void SetUp() override {
    ASSERT_NE(proc, nullptr) << "ostrel-headless did not start";
    ASSERT_TRUE(proc->Running());
    // Marks where this test's output begins; logged and WaitLine with mark ignore everything
    // printed before.
    mark = proc->OutputSize();
  }
  bool logged(const std::string& line) { return proc->WaitLine(line, mark); }

  // A SOCKS5 CONNECT to 127.0.0.1:target through the proxy; returns the client after the replies.
  RawClient connectTo(int target) {
    RawClient c(port);
    c.Send(Greeting() + ConnectIPv4(127, 0, 0, 1, target));
    // Twelve bytes are the two-byte method reply plus the connect reply; EXPECT keeps going and
    // still returns the client, so later failures are reported too.
    EXPECT_EQ(c.Read(12), Bytes({5, 0}) + ConnectReply());
    return c;
  }
  std::string curl(const std::string& socksFlag, const std::string& host) {
    // mkstemp creates a unique empty file and rewrites the XXXXXX in place; it is closed at once
    // so curl can write the download into it.
    char tmpl[] = "/tmp/ostrel-e2e-curl-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    std::string cmd = "curl -sS --max-time 60 --noproxy '' " + socksFlag + " 127.0.0.1:" + std::to_string(port) +
                      " -o " + tmpl + " http://" + host + ":" + std::to_string(targets->httpPort) + "/file";
    int rc = RunCommand(cmd);
    std::string got = ReadFile(tmpl);
    std::remove(tmpl);
    // A failure comes back as text, so the size check and the printed prefix show the curl exit
    // code.
    return rc == 0 ? got : "curl failed " + std::to_string(rc);
  }

  static inline Targets* targets = nullptr;
  static inline HeadlessProcess* proc = nullptr;
  static inline int port = 0;
  std::size_t mark = 0;
};

TEST_F(Headless, CurlFetchesThroughTheProxy) {
  struct Case {
    std::string flag, host;
  };
  // --socks5-hostname lets the proxy resolve the name, while --socks5 makes curl send the address,
  // so both request forms are covered.
  const Case cases[] = {
      {"--socks5-hostname", "localhost"}, {"--socks5-hostname", "127.0.0.1"}, {"--socks5", "127.0.0.1"}};
  for (const auto& c : cases) {
    std::string got = curl(c.flag, c.host);
    EXPECT_EQ(got.size(), targets->body.size()) << c.flag << " " << c.host << ": " << got.substr(0, 40);
    EXPECT_TRUE(got == targets->body) << c.flag << " " << c.host;
    // Every stream is routed by the rule filter; the decision is an info line.
    EXPECT_TRUE(logged("[INFO][bypass] => [direct] => [" + c.host + ":" + std::to_string(targets->httpPort) + "]"));
  }
  // Checked once after the loop: at least one relay must have ended since mark.
  EXPECT_TRUE(logged("[DEBUG]conn relay ends"));
}

TEST_F(Headless, ParallelCurlsEachGetTheirOwnRelay) {
  std::vector<std::thread> threads;
  // Sized up front so each thread writes only its own slot without a lock; results are read only
  // after every join.
  std::vector<std::string> got(6);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = curl("--socks5-hostname", "localhost"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_TRUE(g == targets->body) << g.substr(0, 40);
}

TEST_F(Headless, HalfClosedClientStillReceivesTheWholeAnswer) {
  auto c = connectTo(targets->drainPort);
  // 200000 bytes exceed a single socket read, so the proxy must keep relaying while the target
  // reads; the target answers only once the write shutdown reaches it.
  const std::string request = RandomBytes(200000, 3);
  ASSERT_TRUE(c.Send(request));
  c.ShutdownWrite();
  std::string answer;
  ASSERT_TRUE(c.ReadToEnd(answer));
  // Only the size is printed on failure, since the answer is "got 200000\n" plus 1 MiB of random
  // bytes.
  EXPECT_TRUE(answer == Targets::DrainAnswer(request.size())) << answer.size();
  EXPECT_TRUE(logged("[DEBUG]conn relay ends"));
}

TEST_F(Headless, UnreachableTargetClosesTheClientAfterTheReply) {
  // Held for the whole test so no other socket can take the port while the proxy dials it.
  const ClosedPort closedPort;  // nothing listens there
  const int closed = closedPort.port();
  // The success reply still arrives before the failed dial shows, so connectTo's check passes and
  // the close that follows is what is observed.
  auto c = connectTo(closed);
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_TRUE(logged("[ERROR]proxy failed to dial connection dial tcp 127.0.0.1:" + std::to_string(closed) +
                     ": connect: Connection refused"))
      << proc->Output().substr(mark);
}

TEST_F(Headless, TargetResetEndsBothSidesWithTheErrorAlone) {
  auto c = connectTo(targets->resetPort);
  c.Send("hello");
  std::string rest;
  EXPECT_TRUE(c.ReadToEnd(rest));
  EXPECT_TRUE(proc->WaitLine(": Connection reset by peer", mark)) << proc->Output().substr(mark);
  EXPECT_NE(proc->Output().find("[ERROR]read tcp 127.0.0.1:", mark), std::string::npos);
}

TEST_F(Headless, ClientResetEndsTheRelay) {
  auto c = connectTo(targets->drainPort);
  c.Send("partial request");
  // Resets the client while the drain target still waits for end of stream, so the proxy meets the
  // reset on the client side.
  c.Reset();
  // The drain target sees the relay close its side; the proxy logs the reset alone.
  EXPECT_TRUE(proc->WaitLine(": Connection reset by peer", mark)) << proc->Output().substr(mark);
}

TEST_F(Headless, BadClientsGetTheirLineAndCloseWithoutDisturbingOthers) {
  struct Case {
    const char* name;
    std::string send;
    bool vanish;
    std::string line;
  };
  // vanish marks clients that shut their own sending side; the others must be closed by the proxy
  // after it logs the error.
  const Case cases[] = {
      {"malformed greeting", Bytes({5}), true,
       "[ERROR]socks failed to handshake with client failed to read NMETHODS EOF"},
      {"truncated request", Greeting() + Bytes({5, 1, 0, 3, 20}) + "short", true,
       "[ERROR]socks failed to handshake with client failed to read domain name unexpected EOF"},
      {"unknown ATYP", Greeting() + Bytes({5, 1, 0, 7, 0, 0}), false,
       "[ERROR]socks failed to handshake with client invalid ATYP 7"},
      {"BIND", Greeting() + Bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), false, "[ERROR]unknown socks command 2"},
      {"SOCKS4", Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), false,
       "[ERROR]failed to http connection malformed HTTP request: bad method"},
      {"vanished before the first byte", "", true, "[ERROR]failed to read socks first char EOF"},
  };
  // A relayed stream stays up while the bad clients come and go.
  auto busy = connectTo(targets->drainPort);
  // The busy stream stays half sent across all cases; its final answer shows the bad clients did
  // not disturb it.
  busy.Send("first half ");
  for (const auto& c : cases) {
    mark = proc->OutputSize();
    RawClient client(port);
    if (!c.send.empty()) client.Send(c.send);
    if (c.vanish) client.ShutdownWrite();
    std::string got;
    EXPECT_TRUE(client.ReadToEnd(got)) << c.name;
    // A client past the greeting may have received the two-byte method reply before the error;
    // nothing else may come back.
    EXPECT_TRUE(got.empty() || got == Bytes({5, 0})) << c.name;
    EXPECT_TRUE(logged(c.line)) << c.name << "\n" << proc->Output().substr(mark);
  }
  busy.Send("second half");
  busy.ShutdownWrite();
  std::string answer;
  ASSERT_TRUE(busy.ReadToEnd(answer));
  // "first half " and "second half" are 11 bytes each, so the drain target counts 22.
  EXPECT_TRUE(answer == Targets::DrainAnswer(22));
}

TEST_F(Headless, AssociateControlConnection) {
  RawClient c(port);
  c.Send(Greeting() + Bytes({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(c.Read(12), Bytes({5, 0}) + Bytes({5, 0, 0, 1, 127, 0, 0, 1}) + PortBytes(port));
  c.Close();
  EXPECT_TRUE(logged("[DEBUG]socks udp session ends"));
}

TEST_F(Headless, ThousandsOfBadConnectionsLeaveNoDescriptorBehind) {
  // The count before the flood; FdCount returns -1 when /proc cannot be read, which the next
  // assertion rejects.
  const int baseline = proc->FdCount();
  ASSERT_GT(baseline, 0);
  const ClosedPort refusedPort;
  const int refused = refusedPort.port();
  const std::string inputs[] = {
      "",
      Bytes({5}),
      Bytes({5, 2, 0}),
      Greeting() + Bytes({5, 1}),
      Greeting() + Bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}),
      Greeting() + Bytes({5, 1, 0, 9}),
      "GET / HTTP/1.1\r\n\r\n",
      Greeting() + ConnectIPv4(127, 0, 0, 1, refused),
  };
  // 3000 clients in 20 batches of 150, so at most 150 are open at once on the client side.
  constexpr int kTotal = 3000, kBatch = 150;
  for (int done = 0; done < kTotal; done += kBatch) {
    std::vector<RawClient> batch;
    for (int i = 0; i < kBatch; ++i) {
      batch.emplace_back(port);
      // inputs has 8 entries and the reset rule uses modulo 3; because 8 and 3 share no factor,
      // every input is tried with both endings. Example: index 0 sends nothing and resets, index 8
      // sends nothing and shuts down.
      const auto& in = inputs[(done + i) % std::size(inputs)];
      if (!in.empty()) batch.back().Send(in);
      // Every third client vanishes (reset), the others end their side cleanly.
      if ((done + i) % 3 == 0) {
        batch.back().Reset();
      } else {
        batch.back().ShutdownWrite();
      }
    }
    for (auto& c : batch) {
      std::string ignored;
      // Clients with a negative fd are skipped; the rest are drained until the proxy closes them.
      if (c.fd() >= 0) c.ReadToEnd(ignored);
    }
  }
  // Descriptors may be released after the clients are gone, so the count is polled for up to 60
  // seconds instead of being checked once.
  EXPECT_TRUE(WaitFor([&] { return proc->FdCount() <= baseline; }, 60s))
      << "descriptors: " << proc->FdCount() << " baseline " << baseline;
  ASSERT_TRUE(proc->Running());
  EXPECT_TRUE(curl("--socks5-hostname", "localhost") == targets->body);
}

// Separate processes: start-up failures and shutdown.
TEST(HeadlessStartup, PortTakenLogsInitialFailedAndExitsNonZero) {
  asio::io_context io;
  // The bound acceptor holds the port for the test, so the started process finds it taken.
  tcp::acceptor holder(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int taken = holder.local_endpoint().port();
  HeadlessProcess p(LoopbackProfile(taken));
  // Exactly 1 is required; Wait would report death by a signal as -1.
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Output().find("[ERROR]initial failed\n"), std::string::npos) << p.Output();
}

TEST(HeadlessStartup, BrokenProfileIsAStartupError) {
  HeadlessProcess p("{\"socks_listen\": ");
  EXPECT_NE(p.Wait(), 0);
  EXPECT_NE(p.Output().find("profile"), std::string::npos) << p.Output();
}

TEST(HeadlessStartup, ErrorThresholdByDefaultAndCleanExitOnSigterm) {
  const int port = FreePort();
  HeadlessProcess p(LoopbackProfile(port));
  // Nothing below the error level is written, so readiness is seen by connecting.
  ASSERT_TRUE(WaitFor([&] { return RawClient().Connect(port); }, 20s));
  RawClient c(port);
  c.Send(Greeting() + Bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}));
  std::string got;
  EXPECT_TRUE(c.ReadToEnd(got));
  EXPECT_EQ(got, Bytes({5, 0}));
  EXPECT_TRUE(p.WaitLine("[ERROR]unknown socks command 2"));
  // SIGTERM must end in exit status 0; the whole output is then searched for debug and info lines.
  EXPECT_EQ(p.Terminate(), 0);
  const std::string out = p.Output();
  EXPECT_EQ(out.find("[DEBUG]"), std::string::npos) << out;
  EXPECT_EQ(out.find("[INFO]"), std::string::npos) << out;
}

}  // namespace
}  // namespace ostrel::testutil
