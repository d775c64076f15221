// Our client against Debian's trojan program as the node.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proxy/trojan/client.h"
#include "testutil/loopback.h"
#include "testutil/net_peers.h"
#include "testutil/trojan_process.h"

namespace ostrel::trojan {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Members are built in declaration order. io_ comes first so the echo peers can use its executor,
// ca_ comes before node_, which gets a node.test certificate from it, and ctx_ trusts the same CA.
class TrojanInterop : public ::testing::Test {
 protected:
  TrojanInterop()
      : ca_(service::CertificateAuthority::Create("ostrel interop ca")),
        echo_(io_.Executor()),
        udpEcho_(io_.Executor()),
        node_(testutil::TrojanProcess::Server(ca_.Issue({"node.test"}), "interop secret", testutil::FreeTcpPort())),
        ctx_(testutil::ClientContext(ca_.CertPem())) {}

  testutil::IoThread io_;
  service::CertificateAuthority ca_;
  testutil::TcpEcho echo_;
  testutil::UdpEcho udpEcho_;
  // node_ checks the password "interop secret", and the tests send its Sha224 hash.
  testutil::TrojanProcess node_;
  std::shared_ptr<asio::ssl::context> ctx_;
};

TEST_F(TrojanInterop, StreamThroughDebianTrojanNode) {
  auto run = [&]() -> asio::awaitable<std::string> {
    auto dialed = co_await Dial("tcp", node_.Address(), "node.test", 10s, ctx_);
    if (dialed.err) co_return "dial: " + dialed.err.Message();
    auto res = DialConn(Sha224("interop secret"), echo_.Address(), std::move(dialed.conn));
    std::string payload(1 << 20, 'q');
    // Every seventh byte holds the low byte of its index, so shifted or reordered data makes the
    // final comparison fail.
    for (std::size_t i = 0; i < payload.size(); i += 7) payload[i] = static_cast<char>(i);
    // The program ends the whole session when either side stops sending, so the bytes are
    // read back in full before the connection is closed.
    auto writer = [&]() -> asio::awaitable<void> {
      // A 10-byte first write is followed by the remaining 1 MiB minus 10 bytes in one write.
      co_await res.conn->Write(asio::buffer(payload.data(), 10));
      co_await res.conn->Write(asio::buffer(payload.data() + 10, payload.size() - 10));
    };
    auto reader = [&]() -> asio::awaitable<std::string> {
      std::string back(payload.size(), '\0');
      auto err = co_await ReadFull(*res.conn, asio::buffer(back));
      co_return err ? "read: " + err.Message() : back;
    };
    // && runs the writer and reader concurrently and waits for both, so the echoed bytes are
    // drained while the payload is still being sent.
    auto back = co_await (writer() && reader());
    res.conn->Close();
    co_return back == payload ? "same" : "differs, " + std::to_string(back.size()) + " bytes";
  };
  EXPECT_EQ(io_.Run(run()), "same");
}

TEST_F(TrojanInterop, PacketsThroughDebianTrojanNode) {
  auto run = [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto dialed = co_await Dial("tcp", node_.Address(), "node.test", 10s, ctx_);
    if (dialed.err) co_return std::vector<std::string>{"dial: " + dialed.err.Message()};
    auto pc = DialPacket(Sha224("interop secret"), std::move(dialed.conn));
    auto target = tunnel::ResolveAddr("udp", udpEcho_.Address());
    auto md = std::make_shared<tunnel::Metadata>(0, target.address);
    // One small and one 4000-byte datagram are sent; each is written and its echo read back before
    // the next is sent.
    for (std::string payload : {std::string("alpha"), std::string(4000, 'b')}) {
      co_await pc->WriteWithMetadata(payload, md);
      auto r = co_await pc->ReadWithMetadata(8192);
      out.push_back(r.err ? r.err.Message() : r.metadata->String() + " " + std::to_string(r.payload.size()));
    }
    pc->Close();
    co_return out;
  };
  auto want = udpEcho_.Address();
  // Each echo is reported with the echo server's address and the size that was sent.
  EXPECT_THAT(io_.Run(run()), ::testing::ElementsAre(want + " 5", want + " 4000"));
}

}  // namespace
}  // namespace ostrel::trojan
