// ostrel-headless as an HTTP proxy, end to end: curl and raw clients through the real process
// to loopback HTTP and HTTPS targets that record every request as they received it.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <random>

#include "e2e/e2e_support.h"
#include "e2e/headless_process.h"
#include "service/pki.h"
#include "testutil/raw_client.h"
#include "testutil/temp_dir.h"

namespace ostrel::testutil {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Checks the headless process as an HTTP proxy by having the targets record the exact bytes of
// every request they receive and comparing them with the expected rewritten heads. One process,
// PKI and target set serve the whole suite. SetUp clears the recorded requests and notes the
// output offset, so each test sees only its own traffic and log lines. curl covers plain
// forwarding and CONNECT tunnels to the HTTPS target; RawClient covers split, pipelined and
// refused requests. kTuple lets each awaited operation report errors as values.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A test CA and a server certificate for localhost and 127.0.0.1, as PEM files.
struct TestPki {
  TestPki() {
    // The CA signs one server certificate valid for both names the tests use; curl trusts ca.pem
    // through --cacert, and the target loads server.pem and server.key.
    auto ca = service::CertificateAuthority::Create("ostrel http e2e ca");
    auto server = ca.Issue({"localhost", "127.0.0.1"});
    service::WriteFileMode(dir / "ca.pem", ca.CertPem(), 0644);
    service::WriteFileMode(dir / "server.pem", server.cert_pem, 0644);
    service::WriteFileMode(dir / "server.key", server.key_pem, 0600);
  }
  testutil::TempDir dir;
};

// Loopback targets on one thread: plain HTTP (keep-alive, every request answered in turn) and
// HTTPS (one request per connection). Each records the request bytes it received.
class Targets {
 public:
  // 512 << 10 = 524288 random bytes, sent after a Content-Length head in answer to every request.
  explicit Targets(const TestPki& pki) : body(RandomBytes(512 << 10, 5)), tls(ssl::context::tls_server) {
    tls.use_certificate_chain_file(pki.dir / "server.pem");
    tls.use_private_key_file(pki.dir / "server.key", ssl::context::pem);
    httpPort = listen([this](tcp::socket s) { return serveHttp(std::move(s)); });
    httpsPort = listen([this](tcp::socket s) { return serveHttps(std::move(s)); });
    // The io thread starts only after the TLS context is loaded and both ports are listening.
    thread = std::thread([this] { io.run(); });
  }
  ~Targets() {
    io.stop();
    thread.join();
  }

  // Requests received so far (head and body), in arrival order.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    // Returns a copy under the lock, since the io thread appends while tests read.
    return seen;
  }
  void Forget() {
    std::lock_guard lock(mu);
    seen.clear();
  }
  // The answer to every request.
  std::string Answer() const { return head() + body; }

  std::string body;
  int httpPort = 0, httpsPort = 0;

 private:
  template <class Serve>
  int listen(Serve serve) {
    return ListenLoopback(io, std::move(serve));
  }
  std::string head() const { return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"; }

  // Reads one request (head and a Content-Length body) from `buf` + the stream.
  template <class Stream>
  asio::awaitable<bool> readRequest(Stream& s, std::string& buf) {
    // n counts the bytes up to and including the blank line; buf may already hold more, such as
    // the body or a pipelined request.
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
    if (ec) co_return false;
    std::size_t length = 0;
    std::string lowerHead = buf.substr(0, n);
    // Lowered so Content-Length is found in any letter case; the search needs the preceding CRLF,
    // so it can never match in the request line.
    for (auto& c : lowerHead) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = lowerHead.find("\r\ncontent-length: "); at != std::string::npos) {
      // 18 is the length of "\r\ncontent-length: ", and stoul stops at the CR after the digits.
      // Example: "content-length: 11" gives length 11.
      length = std::stoul(lowerHead.substr(at + 18));
    }
    // Reads exactly the missing body bytes, so a following request is left in the stream.
    if (buf.size() < n + length) {
      auto [ec2, m] = co_await asio::async_read(s, asio::dynamic_buffer(buf),
                                                asio::transfer_exactly(n + length - buf.size()), kTuple);
      if (ec2) co_return false;
    }
    {
      std::lock_guard lock(mu);
      seen.push_back(buf.substr(0, n + length));
    }
    // Keeps any bytes past this request in buf for the next call, which is how pipelined requests
    // are split apart.
    buf.erase(0, n + length);
    co_return true;
  }

  asio::awaitable<void> serveHttp(tcp::socket s) {
    std::string buf;
    const std::string answer = Answer();
    // Answers each request in turn on the same connection until a read fails or the client closes.
    while (co_await readRequest(s, buf)) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(answer), kTuple);
      if (ec) co_return;
    }
  }
  asio::awaitable<void> serveHttps(tcp::socket s) {
    ssl::stream<tcp::socket> stream(std::move(s), tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kTuple);
    if (ec) co_return;
    std::string buf;
    if (!co_await readRequest(stream, buf)) co_return;
    const std::string answer = Answer();
    co_await asio::async_write(stream, asio::buffer(answer), kTuple);
    // One request per TLS connection, followed by a TLS close before the socket is destroyed.
    co_await stream.async_shutdown(kTuple);
  }

  asio::io_context io;
  ssl::context tls;
  std::mutex mu;
  std::vector<std::string> seen;
  std::thread thread;
};

class HttpProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki = new TestPki();
    targets = new Targets(*pki);
    proc = StartDebugHeadless(LoopbackProfile, port);
  }
  static void TearDownTestSuite() {
    delete proc;
    delete targets;
    delete pki;
  }
  void SetUp() override {
    ASSERT_NE(proc, nullptr) << "ostrel-headless did not start";
    ASSERT_TRUE(proc->Running());
    mark = proc->OutputSize();
    // Clears requests left by earlier tests so Seen starts empty.
    targets->Forget();
  }
  bool logged(const std::string& line) { return proc->WaitLine(line, mark); }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(targets->httpPort); }

  // curl through the proxy; returns the body, or "curl failed N".
  std::string curl(const std::string& args, const std::string& url) {
    char tmpl[] = "/tmp/ostrel-e2e-curl-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ::close(fd);
    std::string cmd = "curl -sS --max-time 60 --noproxy '' -x http://127.0.0.1:" + std::to_string(port) + " " + args +
                      " -o " + tmpl + " '" + url + "'";
    int rc = RunCommand(cmd);
    std::string got = ReadFile(tmpl);
    std::remove(tmpl);
    return rc == 0 ? got : "curl failed " + std::to_string(rc);
  }
  // Sends `segments` one by one and reads one answer of the plain target.
  std::string rawExchange(const std::vector<std::string>& segments, std::size_t answers = 1) {
    RawClient c(port);
    for (const auto& s : segments) {
      c.Send(s);
      // The pause lets the proxy read each segment separately, so split heads and late bodies are
      // exercised.
      std::this_thread::sleep_for(50ms);  // lets each segment travel on its own
    }
    // Reads exactly answers times the full answer size. Example: two expected requests read 2 ×
    // Answer().size() bytes.
    return c.Read(answers * targets->Answer().size());
  }
  // The refused client sees the connection end without a byte, and the line is logged.
  void expectRefused(const std::string& send, const std::string& error) {
    mark = proc->OutputSize();
    RawClient c(port);
    c.Send(send);
    std::string got;
    EXPECT_TRUE(c.ReadToEnd(got)) << error;
    // A refused client gets no error page: the connection must end with zero bytes.
    EXPECT_TRUE(got.empty()) << error << ": " << got.substr(0, 40);
    EXPECT_TRUE(logged("[ERROR]failed to http connection " + error)) << proc->Output().substr(mark);
  }

  static inline TestPki* pki = nullptr;
  static inline Targets* targets = nullptr;
  static inline HeadlessProcess* proc = nullptr;
  static inline int port = 0;
  std::size_t mark = 0;
};

TEST_F(HttpProxy, CurlPlainGetAndHttpsThroughConnect) {
  std::string got = curl("-A test-agent", "http://" + hostPort() + "/file?x=1");
  EXPECT_TRUE(got == targets->body) << got.substr(0, 40);
  auto seen = targets->Seen();
  ASSERT_EQ(seen.size(), 1u);
  // curl's Proxy-Connection is gone and the request line is in origin form.
  EXPECT_EQ(seen[0],
            "GET /file?x=1 HTTP/1.1\r\nHost: " + hostPort() + "\r\nAccept: */*\r\nUser-Agent: test-agent\r\n\r\n");

  const std::string httpsUrl = "https://localhost:" + std::to_string(targets->httpsPort) + "/secure";
  // Through CONNECT the proxy only relays TLS bytes, so the target sees curl's own field order,
  // with User-Agent before Accept, unlike the plain request above.
  got = curl("-A test-agent --cacert " + (pki->dir / "ca.pem"), httpsUrl);
  EXPECT_TRUE(got == targets->body) << got.substr(0, 40);
  seen = targets->Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "GET /secure HTTP/1.1\r\nHost: localhost:" + std::to_string(targets->httpsPort) +
                         "\r\nUser-Agent: test-agent\r\nAccept: */*\r\n\r\n");
  EXPECT_TRUE(logged("[DEBUG]http connection"));
}

TEST_F(HttpProxy, TargetSeesCanonicalSortedFieldsAndLargeCookies) {
  // 10 << 10 = 10240 cookie characters, well below the 65536-byte head limit tested later.
  const std::string cookie = "k=" + std::string(10 << 10, 'c');
  std::string got =
      curl("-A test-agent -H 'x-zeta: 1' -H 'accept-language: en' -H 'x-alpha:  2 ' -H 'Cookie: " + cookie + "'" +
               " -H 'Accept-Encoding: gzip'",
           "http://" + hostPort() + "/file");
  EXPECT_TRUE(got == targets->body) << got.substr(0, 40);
  auto seen = targets->Seen();
  ASSERT_EQ(seen.size(), 1u);
  // Expected: canonical name case, the fields after Host in name order, the padded x-alpha value
  // trimmed to 2, and no Accept-Encoding line although curl sends one.
  EXPECT_TRUE(seen[0] == "GET /file HTTP/1.1\r\nHost: " + hostPort() +
                             "\r\nAccept: */*\r\nAccept-Language: en\r\nCookie: " + cookie +
                             "\r\nUser-Agent: test-agent\r\nX-Alpha: 2\r\nX-Zeta: 1\r\n\r\n")
      << seen[0].substr(0, 200);
}

TEST_F(HttpProxy, RequestsInSeveralSegmentsAndFollowingBytesReachTheTarget) {
  const std::string req = "GET http://" + hostPort() + "/a HTTP/1.1\r\nHost: " + hostPort() + "\r\n\r\n";
  const std::string post =
      "POST http://" + hostPort() + "/p HTTP/1.1\r\nhost: " + hostPort() + "\r\ncontent-length: 11\r\n\r\nhello world";
  struct Case {
    const char* name;
    std::vector<std::string> segments;
    std::vector<std::string> seen;
  };
  const std::string rebuiltGet = "GET /a HTTP/1.1\r\nHost: " + hostPort() + "\r\n\r\n";
  const std::string rebuiltPost =
      "POST /p HTTP/1.1\r\nHost: " + hostPort() + "\r\nContent-Length: 11\r\n\r\nhello world";
  // Only the first request of a connection is rewritten; bytes after it, in the same segment or a
  // later one, reach the target verbatim and still in absolute form.
  const Case cases[] = {
      {"head split inside a field", {req.substr(0, 30), req.substr(30)}, {rebuiltGet}},
      {"body in a later segment", {post.substr(0, post.size() - 5), post.substr(post.size() - 5)}, {rebuiltPost}},
      {"pipelined request in the same segment", {post + req}, {rebuiltPost, req}},
      {"second request after the first", {req, post}, {rebuiltGet, post}},
  };
  for (const auto& c : cases) {
    targets->Forget();
    // One answer per expected request; rawExchange waits for all of them before Seen is compared.
    std::string got = rawExchange(c.segments, c.seen.size());
    std::string want;
    for (std::size_t i = 0; i < c.seen.size(); ++i) want += targets->Answer();
    EXPECT_TRUE(got == want) << c.name << ": " << got.size() << " bytes";
    EXPECT_EQ(targets->Seen(), c.seen) << c.name;
  }

  // A request sent right behind CONNECT, before the reply, reaches the target first.
  targets->Forget();
  RawClient c(port);
  // The request follows CONNECT in the same send, before the proxy has replied.
  c.Send("CONNECT " + hostPort() + " HTTP/1.1\r\nHost: " + hostPort() + "\r\n\r\n" + req);
  // 39 bytes is the fixed status line plus the blank line.
  EXPECT_EQ(c.Read(39), "HTTP/1.0 200 Connection Established\r\n\r\n");
  EXPECT_TRUE(c.Read(targets->Answer().size()) == targets->Answer());
  EXPECT_EQ(targets->Seen(), std::vector<std::string>{req});
}

TEST_F(HttpProxy, RefusedClientsAreClosedWithTheirLine) {
  // 70 << 10 = 71680 cookie bytes push the head past the 65536-byte limit.
  const std::string over =
      "GET http://" + hostPort() + "/ HTTP/1.1\r\nCookie: " + std::string(70 << 10, 'c') + "\r\n\r\n";
  expectRefused(over, "http request header block larger than 65536 bytes");
  expectRefused("POST http://" + hostPort() + "/ HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n",
                "http request body larger than 1048576 bytes");
  expectRefused(Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), "malformed HTTP request: bad method");
  expectRefused(Bytes({0x16, 3, 1, 2, 0, 1, 0, 1, 0xfc, 3, 3}), "malformed HTTP request: bad method");
  expectRefused("hello proxy\r\n\r\n", "malformed HTTP request: bad target");
  // No refused request may have reached the target.
  EXPECT_TRUE(targets->Seen().empty());
  // The proxy still serves.
  EXPECT_TRUE(curl("", "http://" + hostPort() + "/after") == targets->body);
}

}  // namespace
}  // namespace ostrel::testutil
