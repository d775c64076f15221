// The HTTP proxy side of the inbound server: a connection whose first byte is not 5.
//
// Only the client's first request is interpreted. CONNECT is answered here with
// httpStatusOK; any other request is rebuilt for its target (origin-form request line, Host,
// hop-by-hop and proxy fields removed, canonical sorted header fields) and handed to the relay
// as the payload the target receives first. Bytes the client sent after the first request
// (pipelined requests, early tunnel data) follow it in the payload.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "proxy/tunnel/metadata.h"
#include "proxy/tunnel/tcp_conn.h"

namespace ostrel::socks {

// The reply to CONNECT: a status line and an empty header block (39 bytes).
inline constexpr std::string_view httpStatusOK = "HTTP/1.0 200 Connection Established\r\n\r\n";

// Bounds on a client's first request. A request over a bound, or not complete in time, is
// refused (no reply; the caller logs and closes).
struct HttpLimits {
  std::uint32_t headerBytes = 64 * 1024;     // request line and header fields with the empty line
  std::uint64_t bodyBytes = 1024 * 1024;     // the body, without chunked framing
  std::chrono::milliseconds timeout{30000};  // from the first byte to the complete request
};

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct HttpAcceptResult {
  std::shared_ptr<tunnel::Address> address;  // the target
  std::string payload;                       // bytes for the target before anything else
  Error err;
};

// Reads the client's first HTTP request; `first` is its first byte, already consumed from
// `conn`. Answers CONNECT itself. Runs on the connection's executor; never closes `conn`.
boost::asio::awaitable<HttpAcceptResult> HttpOnceAccept(std::uint8_t first, tunnel::TcpConn& conn,
                                                        const HttpLimits& limits = {});

// The outcome of one complete first request, without any I/O.
struct HttpFirstRequest {
  std::shared_ptr<tunnel::Address> address;
  bool connect = false;  // CONNECT: the caller answers with httpStatusOK
  // CONNECT: the bytes that followed the request; otherwise the rebuilt request followed by
  // those bytes.
  std::string payload;
  Error err;
};

// Parses the first request from `data` (first byte included) and works out its target and
// payload as HttpOnceAccept does; data that ends inside the request is an error.
HttpFirstRequest ParseHttpFirstRequest(std::string_view data, const HttpLimits& limits = {});

// Strips the fields that belong to the client–proxy hop: Accept-Encoding, Proxy-Connection,
// Proxy-Authenticate, Proxy-Authorization and Connection.
void removeHeaders(HttpRequest& request);

}  // namespace ostrel::socks
