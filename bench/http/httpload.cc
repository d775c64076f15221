// Loopback load tool for HTTP proxies: plain GET request rate with a new connection per
// request (no keep-alive between the client and the proxy).
//
// It serves its own loopback HTTP target on one thread and drives it from a second thread,
// through the proxy (absolute-form request line) or directly when --proxy is absent. Every
// request: connect, send the request, read the status line, the header block and the
// Content-Length body, check status 200 and the length, close.
//
//   ostrel_httpload [--proxy 127.0.0.1:PORT] [--seconds 5] [--concurrency 16] [--body 1024]
//                   [--label NAME] [--json FILE|-] [--pid PROXY-PID]
//
// Exit status 0 on success, 1 when a request failed, 2 on bad options.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

namespace {

struct Options {
  std::string proxy;  // empty: direct
  double seconds = 5;
  int concurrency = 16;
  std::size_t body = 1024;
  std::string label = "run";
  std::string json;
  int pid = 0;  // the proxy: CPU time per request when given
};

// utime + stime (and reaped children's) of a process, all its threads included, in seconds.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f((std::istream_iterator<std::string>(fields)), {});
  if (f.size() < 15) return 0;
  // Fields after the name start at "state" (field 3): utime is field 14, cstime field 17.
  double ticks = std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t contentLength(std::string_view head) {
  std::string lower(head);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

// The target: answers every request on a connection with 200 and `body` bytes; a request that
// asks for "Connection: close" ends the connection after its answer.
class Target {
 public:
  explicit Target(std::size_t bodySize)
      : answer("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(bodySize) + "\r\n\r\n" + std::string(bodySize, 'x')) {
    acceptor.listen(4096);
    asio::co_spawn(io, acceptLoop(), asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~Target() {
    io.stop();
    thread.join();
  }
  int port() const { return acceptor.local_endpoint().port(); }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(kTuple);
      if (ec) continue;
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> serve(tcp::socket s) {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
      if (ec) co_return;
      std::string head = buf.substr(0, n);
      buf.erase(0, n);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(answer), kTuple);
      if (wec || head.find("\r\nconnection: close") != std::string::npos) co_return;
    }
  }

  const std::string answer;
  asio::io_context io{1};
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
};

struct Stats {
  std::uint64_t ok = 0;
  std::uint64_t failed = 0;
  std::vector<double> latencyUs;
  std::string firstError;
};

class Client {
 public:
  Client(const Options& o, int targetPort) : opts(o) {
    const std::string hostPort = "127.0.0.1:" + std::to_string(targetPort);
    if (o.proxy.empty()) {
      endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(targetPort));
      request = "GET /bench HTTP/1.1\r\n";
    } else {
      auto colon = o.proxy.rfind(':');
      endpoint = tcp::endpoint(asio::ip::make_address(o.proxy.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(o.proxy.substr(colon + 1))));
      request = "GET http://" + hostPort + "/bench HTTP/1.1\r\n";
    }
    request += "Host: " + hostPort + "\r\nUser-Agent: ostrel-httpload\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  }

  // Runs the workers: a warm-up of 0.5 s, then the measured time.
  void Run() {
    warmEnd = Clock::now() + std::chrono::milliseconds(500);
    end = warmEnd + std::chrono::milliseconds(static_cast<long>(opts.seconds * 1000));
    active = opts.concurrency;
    for (int i = 0; i < opts.concurrency; ++i) asio::co_spawn(io, worker(), asio::detached);
    // A hung request ends the run as a failure instead of hanging it.
    watchdog.expires_at(end + std::chrono::seconds(10));
    watchdog.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      stats.failed += static_cast<std::uint64_t>(active);
      if (stats.firstError.empty()) stats.firstError = "request hung";
      io.stop();
    });
    io.run();
  }

  Stats stats;
  std::uint64_t made = 0;  // requests made, warm-up included
  Clock::time_point warmEnd, end;

 private:
  asio::awaitable<void> worker() {
    std::string buf;
    for (;;) {
      auto start = Clock::now();
      if (start >= end) {
        if (--active == 0) watchdog.cancel();
        co_return;
      }
      std::string err = co_await once(buf);
      auto done = Clock::now();
      ++made;
      if (start < warmEnd) continue;
      if (err.empty()) {
        ++stats.ok;
        stats.latencyUs.push_back(std::chrono::duration<double, std::micro>(done - start).count());
      } else {
        if (stats.failed++ == 0) stats.firstError = err;
        // A refusing proxy must not turn the run into a busy loop.
        asio::steady_timer pause(io, std::chrono::milliseconds(10));
        co_await pause.async_wait(kTuple);
      }
    }
  }

  asio::awaitable<std::string> once(std::string& buf) {
    tcp::socket s(io);
    auto [cec] = co_await s.async_connect(endpoint, kTuple);
    if (cec) co_return "connect: " + cec.message();
    s.set_option(tcp::no_delay(true));
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(request), kTuple);
    if (wec) co_return "write: " + wec.message();
    buf.clear();
    auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
    if (rec) co_return "read head: " + rec.message();
    if (buf.compare(0, 12, "HTTP/1.1 200") != 0 && buf.compare(0, 12, "HTTP/1.0 200") != 0) {
      co_return "status: " + buf.substr(0, buf.find('\r'));
    }
    std::size_t want = contentLength(std::string_view(buf).substr(0, n));
    if (want != opts.body) co_return "content length " + std::to_string(want);
    if (buf.size() < n + want) {
      auto [bec, m] = co_await asio::async_read(s, asio::dynamic_buffer(buf),
                                                asio::transfer_exactly(n + want - buf.size()), kTuple);
      if (bec) co_return "read body: " + bec.message();
    }
    boost::system::error_code ignored;
    s.close(ignored);
    co_return "";
  }

  const Options& opts;
  asio::io_context io{1};
  asio::steady_timer watchdog{io};
  int active = 0;
  tcp::endpoint endpoint;
  std::string request;
};

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

int usage() {
  std::cerr << "usage: ostrel_httpload [--proxy 127.0.0.1:PORT] [--seconds 5] [--concurrency 16] [--body 1024]\n"
               "                       [--label NAME] [--json FILE|-] [--pid PROXY-PID]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    try {
      if (a == "--proxy") {
        o.proxy = v;
      } else if (a == "--seconds") {
        o.seconds = std::stod(v);
      } else if (a == "--concurrency") {
        o.concurrency = std::stoi(v);
      } else if (a == "--body") {
        o.body = std::stoul(v);
      } else if (a == "--label") {
        o.label = v;
      } else if (a == "--pid") {
        o.pid = std::stoi(v);
      } else if (a == "--json") {
        o.json = v;
      } else {
        return usage();
      }
    } catch (const std::exception&) {
      return usage();
    }
  }
  if (o.seconds <= 0 || o.concurrency <= 0) return usage();

  Target target(o.body);
  Client client(o, target.port());
  // CPU time is taken over the warm-up too, so it is divided by every request made.
  const double cpuStart = o.pid ? cpuSeconds(o.pid) : 0;
  client.Run();
  const double cpu = o.pid ? cpuSeconds(o.pid) - cpuStart : 0;
  auto& st = client.stats;
  const double rate = static_cast<double>(st.ok) / o.seconds;
  const double p50 = percentile(st.latencyUs, 0.5), p99 = percentile(st.latencyUs, 0.99);
  std::printf("%-10s %10.0f req/s  p50 %7.0f us  p99 %7.0f us  (%llu ok, %llu failed)\n", o.label.c_str(), rate, p50,
              p99, static_cast<unsigned long long>(st.ok), static_cast<unsigned long long>(st.failed));
  const double cpuUsPerRequest = cpu * 1e6 / static_cast<double>(std::max<std::uint64_t>(client.made, 1));
  if (o.pid) std::printf("%-10s proxy CPU %.0f us per request\n", o.label.c_str(), cpuUsPerRequest);
  if (st.failed) std::printf("%-10s first error: %s\n", o.label.c_str(), st.firstError.c_str());
  if (!o.json.empty()) {
    nlohmann::json j = {
        {"label", o.label}, {"requests_per_s", rate}, {"p50_us", p50},        {"p99_us", p99},
        {"ok", st.ok},      {"failed", st.failed},    {"seconds", o.seconds}, {"concurrency", o.concurrency},
        {"body", o.body}};
    if (o.pid) j["proxy_cpu_us_per_request"] = cpuUsPerRequest;
    if (o.json == "-") {
      std::cout << j.dump() << "\n";
    } else {
      std::ofstream(o.json) << j.dump() << "\n";
    }
  }
  return st.failed ? 1 : 0;
}
