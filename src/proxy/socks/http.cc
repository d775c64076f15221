#include "proxy/socks/http.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cctype>
#include <vector>

namespace ostrel::socks {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kReadSize = 16 * 1024;

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// First letter and every letter after a hyphen upper case, the others lower case.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (auto& c : out) {
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return out;
}

// A field value on one line: CR and LF become blanks, surrounding white space goes.
std::string oneLine(std::string_view value) {
  std::string out(trim(value));
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return std::string(trim(out));
}

// The request target split into the parts the rebuild and the target address need.
struct targetParts {
  std::string scheme;     // lower case; empty for origin and authority forms
  std::string authority;  // host[:port] without user information; empty for the origin form
  std::string origin;     // path and query for the target's request line
  Error err;
};

targetParts splitTarget(std::string_view target, bool isConnect) {
  targetParts t;
  if (target.empty()) {
    t.err = Error("malformed HTTP request: empty request target");
    return t;
  }
  std::string_view rest = target;
  if (target.front() == '/' || target == "*") {
    t.origin.assign(target);
    return t;
  }
  if (isConnect) {
    // Authority form: the whole target names the host.
    auto at = rest.rfind('@');
    t.authority.assign(at == std::string_view::npos ? rest : rest.substr(at + 1));
    t.origin = "/";
    return t;
  }
  auto colon = rest.find("://");
  bool schemeOk = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(rest[0]));
  for (std::size_t i = 0; schemeOk && i < colon; ++i) {
    auto c = static_cast<unsigned char>(rest[i]);
    schemeOk = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  if (!schemeOk) {
    // The log line quotes at most 100 bytes of the client's text.
    t.err = Error("malformed HTTP request: invalid URI for request " + std::string(target.substr(0, 100)));
    return t;
  }
  t.scheme = lower(rest.substr(0, colon));
  rest.remove_prefix(colon + 3);
  auto end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  t.authority.assign(authority);
  std::string_view pathQuery = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (pathQuery.empty() || pathQuery.front() == '?') t.origin = "/";
  t.origin.append(pathQuery);
  return t;
}

struct targetAddress {
  std::shared_ptr<tunnel::Address> address;
  std::string host;  // the request's host, for the Host line
  Error err;
};

// The authority of the request target, else the Host field; the port defaults to 80 for the
// "http" scheme and to 443 otherwise.
targetAddress resolveTarget(const HttpRequest& req, const targetParts& t) {
  targetAddress r;
  r.host = t.authority;
  if (r.host.empty()) {
    auto hosts = req.equal_range(http::field::host);
    if (hosts.first != hosts.second) {
      if (std::next(hosts.first) != hosts.second) {
        r.err = Error("malformed HTTP request: too many Host headers");
        return r;
      }
      r.host.assign(trim(hosts.first->value()));
    }
  }
  std::string host, port;
  if (!tunnel::SplitHostPort(r.host, host, port)) {
    host = r.host;
    port.clear();
    // An IPv6 literal without a port keeps its brackets in the authority.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) {
    r.err = Error("malformed HTTP request: missing host");
    return r;
  }
  if (port.empty()) port = t.scheme == "http" ? "80" : "443";
  auto resolved = tunnel::ResolveAddr("tcp", tunnel::JoinHostPort(host, port));
  r.address = std::move(resolved.address);
  r.err = std::move(resolved.err);
  return r;
}

// The transfer codings the client applied, joined by ","; empty when there were none.
struct codingList {
  std::string text;
  Error err;
};

codingList transferCodings(const HttpRequest& req, bool chunked) {
  codingList r;
  auto range = req.equal_range(http::field::transfer_encoding);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      auto token = trim(v.substr(0, comma));
      if (!token.empty()) {
        if (!r.text.empty()) r.text.push_back(',');
        r.text.append(token);
      }
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  // The body is framed by chunked coding only; any other framing cannot be replayed.
  if (!r.text.empty() && !chunked) r.err = Error("unsupported transfer encoding: " + r.text);
  return r;
}

std::string hex(std::size_t n) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%zx", n);
  return std::string(buf, static_cast<std::size_t>(len));
}

// The request as the target receives it. removeHeaders has run: the target is in origin form.
std::string rebuild(const HttpRequest& req, const std::string& host, const std::string& codings) {
  struct line {
    std::string name;
    std::string_view value;
  };
  std::vector<line> fields;
  std::size_t size = 64 + req.body().size();
  for (const auto& f : req) {
    auto name = canonicalName(f.name_string());
    if (name == "Host" || name == "Transfer-Encoding" || name == "Trailer") continue;
    size += name.size() + f.value().size() + 4;
    fields.push_back({std::move(name), f.value()});
  }
  std::stable_sort(fields.begin(), fields.end(), [](const line& a, const line& b) { return a.name < b.name; });

  std::string out;
  out.reserve(size + req.target().size() + host.size());
  out.append(req.method_string()).append(" ").append(req.target());
  out.append(" HTTP/")
      .append(std::to_string(req.version() / 10))
      .append(".")
      .append(std::to_string(req.version() % 10));
  out.append("\r\n");
  if (!host.empty()) out.append("Host: ").append(host).append("\r\n");
  if (!codings.empty()) out.append("Transfer-Encoding: ").append(codings).append("\r\n");
  for (const auto& f : fields) out.append(f.name).append(": ").append(oneLine(f.value)).append("\r\n");
  out.append("\r\n");
  if (codings.empty()) {
    out.append(req.body());
  } else {
    if (!req.body().empty()) out.append(hex(req.body().size())).append("\r\n").append(req.body()).append("\r\n");
    out.append("0\r\n\r\n");
  }
  return out;
}

// Works out the target and payload of a complete request; `rest` is what followed it.
HttpFirstRequest interpret(HttpRequest req, bool chunked, std::string rest) {
  HttpFirstRequest r;
  const bool isConnect = req.method_string() == "CONNECT";
  auto parts = splitTarget(req.target(), isConnect);
  if (parts.err) {
    r.err = parts.err;
    return r;
  }
  auto target = resolveTarget(req, parts);
  if (target.err) {
    r.err = target.err;
    return r;
  }
  r.address = std::move(target.address);
  if (isConnect) {
    r.connect = true;
    r.payload = std::move(rest);
    return r;
  }
  auto codings = transferCodings(req, chunked);
  if (codings.err) {
    r.address = nullptr;
    r.err = codings.err;
    return r;
  }
  req.target(parts.origin);
  removeHeaders(req);
  r.payload = rebuild(req, target.host, codings.text);
  r.payload.append(rest);
  return r;
}

// Incremental parser of the first request over the bytes received so far.
class requestReader {
 public:
  explicit requestReader(const HttpLimits& limits) : limits_(limits) {
    parser_.header_limit(limits.headerBytes);
    parser_.body_limit(limits.bodyBytes);
    parser_.eager(true);
  }

  bool Done() const { return parser_.is_done(); }

  // Parses what `pending` holds and erases the bytes taken. Returns an error when the
  // request is malformed or over a bound; otherwise Done() tells whether it is complete.
  Error Feed(std::string& pending) {
    for (;;) {
      boost::beast::error_code ec;
      std::size_t n = pending.empty() ? 0 : parser_.put(asio::buffer(pending), ec);
      pending.erase(0, n);
      taken_ += n;
      if (parser_.is_done()) return {};
      if (ec && ec != http::error::need_more) return parseError(ec);
      if (n == 0 || pending.empty()) return taken_ == 0 ? checkMethod(pending) : Error();
    }
  }

  HttpFirstRequest Finish(std::string rest) {
    bool chunked = parser_.chunked();
    return interpret(parser_.release(), chunked, std::move(rest));
  }

 private:
  Error parseError(const boost::beast::error_code& ec) const {
    if (ec == http::error::header_limit) {
      return Error("http request header block larger than " + std::to_string(limits_.headerBytes) + " bytes", ec);
    }
    if (ec == http::error::body_limit) {
      return Error("http request body larger than " + std::to_string(limits_.bodyBytes) + " bytes", ec);
    }
    return Error("malformed HTTP request: " + ec.message(), ec);
  }

  // Until the request line is taken, a start that cannot be a method (a SOCKS4 greeting, a
  // TLS hello) fails at once instead of waiting for the rest of a request that never comes.
  static Error checkMethod(std::string_view head) {
    for (char c : head) {
      if (c == ' ') break;
      if (!isTokenChar(static_cast<unsigned char>(c))) return Error("malformed HTTP request: bad method");
    }
    return {};
  }

  HttpLimits limits_;
  std::uint64_t taken_ = 0;  // bytes the parser has taken so far
  http::request_parser<http::string_body> parser_;
};

std::string duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// Reads into `pending` and parses until the request is complete or fails.
asio::awaitable<Error> readRest(requestReader& reader, std::string& pending, tunnel::TcpConn& conn) {
  while (!reader.Done()) {
    std::size_t have = pending.size();
    pending.resize(have + kReadSize);
    auto r = co_await conn.Read(asio::buffer(pending.data() + have, kReadSize));
    pending.resize(have + r.n);
    if (r.err) co_return r.err.IsEof() ? Error("unexpected EOF", r.err.Code()) : r.err;
    if (auto err = reader.Feed(pending)) co_return err;
  }
  co_return Error();
}

// Takes what the client has already sent without waiting (most requests arrive whole right
// behind their first byte); a failure is left to the waiting read that follows.
Error readReady(requestReader& reader, std::string& pending, tunnel::TcpConn& conn) {
  std::size_t have = pending.size();
  pending.resize(have + kReadSize);
  ssize_t n = ::recv(conn.Socket().native_handle(), pending.data() + have, kReadSize, MSG_DONTWAIT);
  pending.resize(have + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  if (n <= 0) return {};
  return reader.Feed(pending);
}

}  // namespace

void removeHeaders(HttpRequest& request) {
  for (auto name : {"Accept-Encoding", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization", "Connection"}) {
    request.erase(name);
  }
}

HttpFirstRequest ParseHttpFirstRequest(std::string_view data, const HttpLimits& limits) {
  requestReader reader(limits);
  std::string pending(data);
  HttpFirstRequest r;
  if (auto err = reader.Feed(pending)) {
    r.err = err;
  } else if (!reader.Done()) {
    r.err = Error("unexpected EOF");
  } else {
    r = reader.Finish(std::move(pending));
  }
  return r;
}

asio::awaitable<HttpAcceptResult> HttpOnceAccept(std::uint8_t first, tunnel::TcpConn& conn, const HttpLimits& limits) {
  requestReader reader(limits);
  std::string pending(1, static_cast<char>(first));
  Error err = reader.Feed(pending);
  if (!err) err = readReady(reader, pending, conn);
  if (!err && !reader.Done()) {
    asio::steady_timer deadline(co_await asio::this_coro::executor, limits.timeout);
    auto raced = co_await (readRest(reader, pending, conn) || deadline.async_wait(asio::use_awaitable));
    if (raced.index() == 1) {
      co_return HttpAcceptResult{nullptr, {}, Error("http request not complete within " + duration(limits.timeout))};
    }
    err = std::get<0>(std::move(raced));
  }
  if (err) co_return HttpAcceptResult{nullptr, {}, err};
  auto req = reader.Finish(std::move(pending));
  if (req.err) co_return HttpAcceptResult{nullptr, {}, req.err};
  if (req.connect) {
    auto w = co_await conn.Write(asio::buffer(httpStatusOK));
    if (w.err) co_return HttpAcceptResult{nullptr, {}, w.err};
  }
  co_return HttpAcceptResult{std::move(req.address), std::move(req.payload), {}};
}

}  // namespace ostrel::socks
