// The HTTP inbound: first-request tables (target, rebuilt request, bytes after it) and the
// socket path of HttpOnceAccept (segments, CONNECT reply, time-out).
#include "proxy/socks/http.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "testutil/engine.h"
#include "testutil/raw_client.h"

namespace ostrel::socks {
namespace {

using namespace ostrel::testutil;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// One row per first request. name labels the row in failure messages.
struct Case {
  const char* name;
  std::string request;
  std::string target;   // Address::String(); empty when an error is expected
  std::string payload;  // or the error text
  // Expected connect flag of the result. Only CONNECT rows set it.
  bool connect = false;
};

// The whole request is parsed in one call. Rows with an empty target must give exactly the
// expected error text and a null address. Other rows must give the target text, the connect flag
// and the rebuilt bytes exactly.
void Check(const Case& c, const HttpLimits& limits = {}) {
  auto r = ParseHttpFirstRequest(c.request, limits);
  if (c.target.empty()) {
    EXPECT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err.Message(), c.payload) << c.name;
    EXPECT_EQ(r.address, nullptr) << c.name;
    return;
  }
  // ASSERT stops before address is dereferenced when parsing failed unexpectedly.
  ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
  ASSERT_NE(r.address, nullptr) << c.name;
  EXPECT_EQ(r.address->String(), c.target) << c.name;
  EXPECT_EQ(r.connect, c.connect) << c.name;
  EXPECT_EQ(r.payload, c.payload) << c.name;
}

// An absolute-form target is cut to its path, with / added when missing, and Host is rewritten
// from the authority. The default port is 80 for http and 443 for https, with the scheme read
// without regard to case, while origin form with a portless Host gets 443. Header names are
// replayed canonical and sorted after Host. Proxy and hop fields such as Proxy-Connection,
// Connection and Accept-Encoding are dropped, while Keep-Alive is kept. A chunked body is joined
// into one chunk: 3 + 0xc = 15 bytes, sent as f.
TEST(HttpFirstRequest, PlainRequestsAreRebuiltForTheTarget) {
  const Case cases[] = {
      {"absolute form without port",
       "GET http://192.0.2.10/a?b=1 HTTP/1.1\r\nHost: 192.0.2.10\r\nProxy-Connection: keep-alive\r\n"
       "Accept-Encoding: gzip\r\nUser-Agent: curl/8.0\r\n\r\n",
       "192.0.2.10:80", "GET /a?b=1 HTTP/1.1\r\nHost: 192.0.2.10\r\nUser-Agent: curl/8.0\r\n\r\n"},
      {"absolute form: the authority wins over Host; user information dropped",
       "GET http://user:pw@example.com:8080 HTTP/1.0\r\nHost: other.example\r\n\r\n", "example.com:8080",
       "GET / HTTP/1.0\r\nHost: example.com:8080\r\n\r\n"},
      {"absolute form with https scheme and empty query", "HEAD HTTPS://example.com/p? HTTP/1.1\r\n\r\n",
       "example.com:443", "HEAD /p? HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {"absolute form with query only", "GET http://example.com?x=1 HTTP/1.1\r\n\r\n", "example.com:80",
       "GET /?x=1 HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {"origin form: Host without port defaults to 443", "GET /x HTTP/1.0\r\nHost: example.com\r\n\r\n",
       "example.com:443", "GET /x HTTP/1.0\r\nHost: example.com\r\n\r\n"},
      {"origin form: Host with port", "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", "127.0.0.1:8080",
       "OPTIONS * HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"},
      {"lower-case names are replayed canonical and sorted",
       "GET / HTTP/1.1\r\nhost: h:8080\r\nx-b: 2\r\naccept: */*\r\nuser-agent: t\r\ncontent-TYPE: a\r\n"
       "connection: close\r\nproxy-authorization: Basic eDp5\r\nPROXY-AUTHENTICATE: x\r\n\r\n",
       "h:8080", "GET / HTTP/1.1\r\nHost: h:8080\r\nAccept: */*\r\nContent-Type: a\r\nUser-Agent: t\r\nX-B: 2\r\n\r\n"},
      {"several values of a field keep their order, one line each",
       "GET http://h/ HTTP/1.1\r\nCookie: a=1\r\nX-A:   spaced  \r\ncookie: b=2\r\nKeep-Alive: 5\r\n\r\n", "h:80",
       "GET / HTTP/1.1\r\nHost: h\r\nCookie: a=1\r\nCookie: b=2\r\nKeep-Alive: 5\r\nX-A: spaced\r\n\r\n"},
      {"POST body and its Content-Length",
       "POST http://h:81/f HTTP/1.1\r\nHost: h:81\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello",
       "h:81", "POST /f HTTP/1.1\r\nHost: h:81\r\nContent-Length: 5\r\nContent-Type: text/plain\r\n\r\nhello"},
      {"chunked body becomes one chunk",
       "POST http://h/up HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n3\r\nabc\r\n"
       "c;ext=1\r\ndefghijklmno\r\n0\r\n\r\n",
       "h:80", "POST /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nf\r\nabcdefghijklmno\r\n0\r\n\r\n"},
      {"empty chunked body", "PUT http://h/ HTTP/1.1\r\ntransfer-encoding: Chunked\r\n\r\n0\r\n\r\n", "h:80",
       "PUT / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n"},
      {"IPv6 host with port", "GET http://[2001:db8::1]:8080/ HTTP/1.1\r\n\r\n", "[2001:db8::1]:8080",
       "GET / HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n"},
      {"IPv6 host without port", "GET http://[2001:db8::1]/ HTTP/1.1\r\n\r\n", "[2001:db8::1]:80",
       "GET / HTTP/1.1\r\nHost: [2001:db8::1]\r\n\r\n"},
      {"pipelined request and bytes past the body follow the rebuilt one",
       "GET http://h/1 HTTP/1.1\r\nHost: h\r\n\r\nGET http://h/2 HTTP/1.1\r\nHost: h\r\n\r\n", "h:80",
       "GET /1 HTTP/1.1\r\nHost: h\r\n\r\nGET http://h/2 HTTP/1.1\r\nHost: h\r\n\r\n"},
  };
  for (const auto& c : cases) Check(c);
}

// CONNECT gives an empty payload unless bytes followed the head. Without a port the target gets
// 443.
TEST(HttpFirstRequest, ConnectNamesTheTargetAndKeepsEarlyBytes) {
  const Case cases[] = {
      {"address and port", "CONNECT 192.0.2.10:8443 HTTP/1.1\r\nHost: 192.0.2.10:8443\r\n\r\n", "192.0.2.10:8443", "",
       true},
      {"name without port", "CONNECT example.com HTTP/1.1\r\n\r\n", "example.com:443", "", true},
      {"IPv6", "CONNECT [2001:db8::2]:443 HTTP/1.1\r\n\r\n", "[2001:db8::2]:443", "", true},
      {"bytes sent before the reply", "CONNECT h:443 HTTP/1.1\r\n\r\n\x16\x03\x01hello", "h:443", "\x16\x03\x01hello",
       true},
  };
  for (const auto& c : cases) Check(c);
}

// The 300-letter host exceeds the name length the address builder accepts. The Content-Length of
// 2000000 is over the default body bound of 1048576.
TEST(HttpFirstRequest, RefusedRequests) {
  const Case cases[] = {
      {"SOCKS4 greeting", Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}), "", "malformed HTTP request: bad method"},
      {"TLS hello straight to the proxy", Bytes({0x16, 3, 1, 0, 5}), "", "malformed HTTP request: bad method"},
      {"bad request line", "hello world\r\n", "", "malformed HTTP request: bad target"},
      {"head not complete", "GET http://h/ HTTP/1.1\r\nHost: h\r\n", "", "unexpected EOF"},
      {"body not complete", "POST http://h/ HTTP/1.1\r\nContent-Length: 10\r\n\r\nhello", "", "unexpected EOF"},
      {"no host at all", "GET / HTTP/1.0\r\n\r\n", "", "malformed HTTP request: missing host"},
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "",
       "malformed HTTP request: too many Host headers"},
      {"target without scheme", "GET example.com/ HTTP/1.1\r\n\r\n", "",
       "malformed HTTP request: invalid URI for request example.com/"},
      {"bad port", "GET http://h:x/ HTTP/1.1\r\n\r\n", "", "resolve addr failed to port x"},
      {"host name too long", "GET http://" + std::string(300, 'a') + "/ HTTP/1.1\r\n\r\n", "",
       "resolve addr failed to host length size 300"},
      {"body framed by a coding other than chunked", "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "",
       "unsupported transfer encoding: gzip"},
      {"declared body over the bound", "POST http://h/ HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", "",
       "http request body larger than 1048576 bytes"},
  };
  for (const auto& c : cases) Check(c);

  // A header block over the bound, whether or not its end has arrived.
  const HttpLimits small{.headerBytes = 1024};
  const std::string big = "GET http://h/ HTTP/1.1\r\nCookie: " + std::string(2000, 'c');
  Check({"head over the bound, end not yet seen", big, "", "http request header block larger than 1024 bytes"}, small);
  Check({"head over the bound", big + "\r\n\r\n", "", "http request header block larger than 1024 bytes"}, small);
  // A single 0x800-byte chunk is 2048 bytes, over the 1024-byte body bound, even though it is well
  // framed.
  Check({"chunked body over the bound",
         "POST http://h/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(0x800, 'b') +
             "\r\n0\r\n\r\n",
         "", "http request body larger than 1024 bytes"},
        HttpLimits{.bodyBytes = 1024});
}

// HttpOnceAccept over a real loopback connection.
class HttpAccept : public ::testing::Test {
 protected:
  // Accepts the client's connection, reads its first byte and runs HttpOnceAccept.
  std::future<HttpAcceptResult> serve(const HttpLimits& limits = {}) {
    // The server coroutine runs on its own strand and reports through a future, so the test thread
    // can send bytes while it waits.
    auto strand = asio::make_strand(engine.io);
    return asio::co_spawn(
        strand,
        [this, limits]() -> asio::awaitable<HttpAcceptResult> {
          // The socket is made on the coroutine's executor, so async_accept and later reads run on
          // that strand.
          asio::ip::tcp::socket s(co_await asio::this_coro::executor);
          co_await acceptor.async_accept(s, asio::use_awaitable);
          conn = std::make_shared<tunnel::TcpConn>(std::move(s));
          std::uint8_t first = 0;
          // The first byte is read here because HttpOnceAccept receives it separately from the
          // rest of the stream. A failed read is returned as a result with no address.
          if (auto err = co_await conn->ReadFull(asio::buffer(&first, 1))) co_return HttpAcceptResult{nullptr, {}, err};
          co_return co_await HttpOnceAccept(first, *conn, limits);
        },
        asio::use_future);
  }
  static HttpAcceptResult get(std::future<HttpAcceptResult>& f) {
    // The 30-second wait keeps a server that never answers from hanging the test run; it is
    // reported as an error instead.
    if (f.wait_for(30s) != std::future_status::ready) return {nullptr, {}, Error("test timed out")};
    return f.get();
  }
  int port() const { return acceptor.local_endpoint().port(); }

  TestEngine engine;
  // Binding to port 0 lets the system pick a free port, which port() reads back for the client.
  asio::ip::tcp::acceptor acceptor{engine.io, {asio::ip::make_address("127.0.0.1"), 0}};
  // The connection is held by the fixture, so the server side stays open after the coroutine ends,
  // for example while the client reads the CONNECT reply.
  std::shared_ptr<tunnel::TcpConn> conn;
};

TEST_F(HttpAccept, HeadAndBodyInSeveralSegmentsAreServed) {
  auto f = serve();
  RawClient client(port());
  // The cuts fall inside the method, a header name, the final CRLF and the body, so every stage of
  // head and body reading has to wait for more bytes.
  const std::vector<std::string> segments = {"P",
                                             "OST http://127.0.0.1:9/x HTTP/1.1\r\nHo",
                                             "st: 127.0.0.1:9\r\n",
                                             "Content-Length: 6\r\n\r",
                                             "\nab",
                                             "cdef",
                                             "GET /next"};
  for (const auto& s : segments) {
    client.Send(s);
    // The sleeps make separate arrival likely but not certain, which is why the check below
    // accepts any split of the trailing bytes.
    std::this_thread::sleep_for(20ms);  // let each segment arrive on its own
  }
  auto r = get(f);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.address->String(), "127.0.0.1:9");
  // The segment after the body may or may not have arrived with it; whatever arrived follows.
  const std::string rebuilt = "POST /x HTTP/1.1\r\nHost: 127.0.0.1:9\r\nContent-Length: 6\r\n\r\nabcdef";
  EXPECT_EQ(r.payload.substr(0, rebuilt.size()), rebuilt);
  // Whatever arrived after the 6-byte body must be a prefix of GET /next, possibly empty.
  EXPECT_TRUE(std::string("GET /next").starts_with(r.payload.substr(rebuilt.size())));
}

TEST_F(HttpAccept, ConnectGetsTheReplyAndEarlyBytesBecomeThePayload) {
  auto f = serve();
  RawClient client(port());
  client.Send("CONNECT 192.0.2.10:8443 HTTP/1.1\r\nHost: 192.0.2.10:8443\r\n\r\nearly");
  // The reply is read before the result, showing that HttpOnceAccept writes httpStatusOK itself,
  // and writes it before returning.
  EXPECT_EQ(client.Read(httpStatusOK.size()), httpStatusOK);
  auto r = get(f);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.address->String(), "192.0.2.10:8443");
  EXPECT_EQ(r.address->AddressType, tunnel::AtypIPv4);
  EXPECT_EQ(r.payload, "early");
  EXPECT_EQ(httpStatusOK.size(), 39u);
}

TEST_F(HttpAccept, StalledOrVanishingClientsFail) {
  {
    // The 300 ms limit covers the whole request. A head that never ends is refused with that time
    // in the message.
    auto f = serve({.timeout = 300ms});
    RawClient client(port());
    client.Send("GET http://h/ HTTP/1.1\r\nHost: h\r\n");
    auto r = get(f);
    EXPECT_EQ(r.err.Message(), "http request not complete within 300ms");
  }
  {
    auto f = serve();
    RawClient client(port());
    client.Send("GET http://h/ HTTP/1.1\r\n");
    // Closing the write side ends the stream mid-head, which gives unexpected EOF rather than the
    // time-out error.
    client.ShutdownWrite();
    auto r = get(f);
    EXPECT_EQ(r.err.Message(), "unexpected EOF");
  }
  {
    // A SOCKS4 client waiting for its reply is refused at once, not after the time-out.
    auto f = serve({.timeout = 600s});
    RawClient client(port());
    client.Send(Bytes({4, 1, 0, 80, 127, 0, 0, 1, 0}));
    auto r = get(f);
    EXPECT_EQ(r.err.Message(), "malformed HTTP request: bad method");
  }
}

}  // namespace
}  // namespace ostrel::socks
