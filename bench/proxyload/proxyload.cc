// ostrel_proxyload: loopback load generator for SOCKS5 proxies.
//
// Starts its own loopback targets (sink, source, echo, idle holder) on one thread and drives
// them from a client thread, either through a SOCKS5 proxy (--proxy host:port) or directly.
// Measures single-stream and parallel throughput, CONNECT + echo latency, and, given the
// proxy's PID, its memory per idle connection and CPU time per GB moved.
//
// Units: MB = 10^6 bytes, GB = 10^9 bytes, KiB = 1024 bytes.

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;
// With kTuple, completions yield (error_code, result) instead of throwing. It is used where an
// error or end of stream ends a loop normally. use_awaitable is kept where any failure should
// abort the run.
constexpr auto kTuple = asio::as_tuple(use_awaitable);

// 256 KiB is the size of the read buffers and the largest single write in the sink, source, upload
// and download paths.
constexpr std::size_t kBufSize = 256 * 1024;
// Number of coroutines that share the --idle connection count while IdleMemory dials.
constexpr int kIdleDialers = 16;

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  // When empty, Dial connects straight to each target and skips the SOCKS5 handshake.
  std::optional<tcp::endpoint> proxy;
  std::string label;
  int pid = 0;
  double seconds = 3.0;
  // Total for one throughput run. PerStreamLimit divides it evenly among the streams.
  std::uint64_t bytes = 0;  // 0 = no byte limit
  int streams = 8;
  int connects = 2000;
  int idle = 1000;
  std::string json_path;
  std::set<std::string> only;  // empty = every phase

  // Every phase runs when --only was not given. Otherwise only the listed phases run.
  bool Runs(const std::string& phase) const { return only.empty() || only.count(phase) != 0; }
};

// Names accepted by --only. Client::Run checks them in a fixed order, whatever order they were
// listed in.
const std::set<std::string> kPhases = {"latency", "idle", "single", "parallel"};

void Usage(std::ostream& out) {
  out << "usage: ostrel_proxyload [--proxy HOST:PORT] [--pid PID] [options]\n"
         "  --proxy HOST:PORT  SOCKS5 proxy on loopback (omit to measure the direct path)\n"
         "  --pid PID          proxy process: RSS per idle connection and CPU per GB\n"
         "                     (summed over the process and its descendants)\n"
         "  --label NAME       name printed on every line (default: direct or the proxy address)\n"
         "  --seconds S        time limit of each throughput run (default 3)\n"
         "  --bytes N          also stop each throughput run after N bytes, suffixes K M G\n"
         "                     (default: no byte limit)\n"
         "  --streams N        parallel streams (default 8)\n"
         "  --connects N       sequential CONNECT + echo round trips (default 2000)\n"
         "  --idle N           idle connections held open (default 1000)\n"
         "  --only LIST        comma-separated phases: latency,idle,single,parallel\n"
         "  --json FILE        also write the figures as one JSON object (- for stdout)\n";
}

tcp::endpoint ParseLoopbackEndpoint(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("expected HOST:PORT, got " + text);
  std::string host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") host = "127.0.0.1";
  auto addr = asio::ip::make_address(host);
  if (!addr.is_loopback()) throw std::invalid_argument("proxy must be on loopback: " + text);
  int port = std::stoi(text.substr(colon + 1));
  if (port <= 0 || port > 65535) throw std::invalid_argument("bad port in " + text);
  return {addr, static_cast<unsigned short>(port)};
}

// Suffixes are binary multiples. For example, "1.5M" gives v = 1.5 with used = 3, suffix "M", and
// 1.5 × 1048576 = 1572864 bytes. Any other trailing text throws.
std::uint64_t ParseBytes(const std::string& text) {
  std::size_t used = 0;
  double v = std::stod(text, &used);
  std::string suffix = text.substr(used);
  double mult = 1;
  if (suffix == "K" || suffix == "k")
    mult = 1024.0;
  else if (suffix == "M" || suffix == "m")
    mult = 1024.0 * 1024;
  else if (suffix == "G" || suffix == "g")
    mult = 1024.0 * 1024 * 1024;
  else if (!suffix.empty())
    throw std::invalid_argument("bad size " + text);
  return static_cast<std::uint64_t>(v * mult);
}

// Every option except -h takes a value. An unknown option or a missing value throws
// invalid_argument, which main reports with the usage text and exit status 2.
Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      Usage(std::cout);
      std::exit(0);
    }
    // Must list every option handled below. An option missing here is rejected as unknown before
    // its branch is reached.
    static const std::set<std::string> kValued = {"--proxy",   "--pid",      "--label", "--seconds", "--bytes",
                                                  "--streams", "--connects", "--idle",  "--json",    "--only"};
    if (!kValued.count(a)) throw std::invalid_argument("unknown option " + a);
    if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
    std::string v = argv[++i];
    if (a == "--proxy")
      o.proxy = ParseLoopbackEndpoint(v);
    else if (a == "--pid")
      o.pid = std::stoi(v);
    else if (a == "--label")
      o.label = v;
    else if (a == "--seconds")
      o.seconds = std::stod(v);
    else if (a == "--bytes")
      o.bytes = ParseBytes(v);
    else if (a == "--streams")
      o.streams = std::stoi(v);
    else if (a == "--connects")
      o.connects = std::stoi(v);
    else if (a == "--idle")
      o.idle = std::stoi(v);
    else if (a == "--json")
      o.json_path = v;
    else if (a == "--only") {
      std::stringstream ss(v);
      // --only may be given more than once, and the phases accumulate. An empty item, as in
      // "latency,,idle", is not in kPhases and throws.
      for (std::string p; std::getline(ss, p, ',');) {
        if (!kPhases.count(p)) throw std::invalid_argument("unknown phase " + p);
        o.only.insert(p);
      }
    }
  }
  // The limits are checked after all options are read, so the order of options does not matter.
  if (o.seconds <= 0 || o.streams <= 0 || o.connects <= 0 || o.idle <= 0)
    throw std::invalid_argument("limits must be positive");
  if (o.label.empty()) {
    if (o.proxy) {
      std::ostringstream s;
      s << *o.proxy;
      o.label = s.str();
    } else {
      o.label = "direct";
    }
  }
  return o;
}

// ---------------------------------------------------------------------------------------------
// Watchdog: a stuck proxy must not hang the benchmark run.

std::atomic<std::int64_t> g_deadline_ms{0};
// A deadline of 0 means disarmed. Both values are atomics because Arm runs on the main thread and
// the watchdog thread reads them.
std::atomic<const char*> g_phase{"start-up"};

// Uses the steady clock, so deadlines are unaffected by wall-clock changes. Values are only
// compared with other NowMs results.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

// Each call replaces the previous phase's deadline. For example, Arm("upload", 63) with --seconds
// 3 allows 63 s from now.
void Arm(const char* phase, double seconds) {
  g_phase = phase;
  g_deadline_ms = NowMs() + static_cast<std::int64_t>(seconds * 1000);
}

// Polls every 200 ms, so a timeout can be noticed up to 200 ms late. _exit skips destructors and
// stdio flushing, so stdout is flushed first to keep the lines already printed. Status 3 differs
// from the 1 and 2 that main returns.
void StartWatchdog() {
  std::thread([] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto d = g_deadline_ms.load();
      if (d != 0 && NowMs() > d) {
        std::fprintf(stderr, "proxyload: phase %s timed out\n", g_phase.load());
        std::fflush(stdout);
        _exit(3);
      }
    }
  }).detach();
}

// ---------------------------------------------------------------------------------------------
// /proc readings of the proxy process tree

struct ProcSample {
  std::uint64_t rss_kib = 0;  // sum of VmRSS
  std::uint64_t pss_kib = 0;  // sum of Pss (shared pages split between sharers); 0 if unreadable
  double cpu_s = 0;           // utime+stime+cutime+cstime
  // Counts the processes whose stat and status files were both read. When it is zero, Sample
  // throws.
  int processes = 0;
};

// Returns nullopt when the file cannot be opened, for example when the process has already exited.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Fields of /proc/PID/stat after the command name; index 0 is the state (field 3).
std::vector<std::string> StatFields(int pid) {
  // Parsing starts after the last ')' because the command name may itself contain spaces or
  // parentheses. For "12 (a b) S 1 ...", the result is ["S", "1", ...], so index 1 is the parent
  // PID.
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::vector<std::string> out;
  if (!text) return out;
  auto close = text->rfind(')');
  if (close == std::string::npos) return out;
  std::stringstream ss(text->substr(close + 2));
  for (std::string f; ss >> f;) out.push_back(f);
  return out;
}

// The leading newline and trailing colon pin the key to the start of a line. Looking up "Pss"
// therefore skips "SwapPss:" and "Pss_Anon:". strtoull skips the spaces and stops before " kB". A
// missing key gives 0.
std::uint64_t StatusKib(const std::string& text, const std::string& key) {
  auto at = text.find("\n" + key + ":");  // never the first line in status or smaps_rollup
  if (at == std::string::npos) return 0;
  auto start = text.find(':', at) + 1;
  return std::strtoull(text.c_str() + start, nullptr, 10);
}

// Reads every numeric /proc entry once into a parent-to-child map, then walks breadth-first from
// root. Index-based iteration is used because the vector grows during the walk. Entries such as
// "self" parse as 0 and are skipped. The root is listed even if it no longer exists.
std::vector<int> ProcessTree(int root) {
  std::multimap<int, int> children;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      auto f = StatFields(pid);
      if (f.size() > 1) children.emplace(std::atoi(f[1].c_str()), pid);
    }
    closedir(d);
  }
  std::vector<int> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    auto [lo, hi] = children.equal_range(tree[i]);
    for (auto it = lo; it != hi; ++it) tree.push_back(it->second);
  }
  return tree;
}

ProcSample Sample(int root) {
  // Clock ticks per second, used to turn the tick counts from stat into seconds.
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  ProcSample s;
  for (int pid : ProcessTree(root)) {
    auto f = StatFields(pid);
    auto status = ReadFile("/proc/" + std::to_string(pid) + "/status");
    if (f.size() < 15 || !status) continue;  // exited meanwhile
    // utime, stime, cutime, cstime are fields 14..17, i.e. indexes 11..14 here.
    for (int i = 11; i <= 14; ++i) s.cpu_s += std::strtod(f[i].c_str(), nullptr) / ticks;
    s.rss_kib += StatusKib(*status, "VmRSS");
    // PSS is added only where smaps_rollup can be read. Where it cannot, that process adds nothing
    // to pss_kib.
    if (auto rollup = ReadFile("/proc/" + std::to_string(pid) + "/smaps_rollup"))
      s.pss_kib += StatusKib(*rollup, "Pss");
    ++s.processes;
  }
  // Throws when no process in the tree could be read. The exception leaves Client::Run, and main
  // then returns status 1.
  if (s.processes == 0) throw std::runtime_error("proxy process " + std::to_string(root) + " is gone");
  return s;
}

// ---------------------------------------------------------------------------------------------
// Loopback targets, served on their own thread.

struct SinkResult {
  std::uint64_t bytes = 0;
  Clock::time_point end;
};
using SinkChannel = asio::experimental::concurrent_channel<void(ErrorCode, SinkResult)>;

// Errors are ignored. The benchmark still runs if TCP_NODELAY cannot be set.
void SetNoDelay(tcp::socket& s) {
  ErrorCode ignored;
  s.set_option(tcp::no_delay(true), ignored);
}

// A null pointer means the coroutine succeeded. system_error is printed as its code's message, and
// other std::exception types as what().
void LogFailure(const char* what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    std::fprintf(stderr, "proxyload: %s: %s\n", what, ex.code().message().c_str());
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "proxyload: %s: %s\n", what, ex.what());
  }
}

class Targets {
 public:
  // All four acceptors listen on ephemeral loopback ports. They depend on ioc_ being declared
  // before them in the class. The accept loops are spawned before thread_ starts running ioc_.
  explicit Targets(SinkChannel& sink_done)
      : sink_done_(sink_done),
        sink_(ioc_, Loopback()),
        source_(ioc_, Loopback()),
        echo_(ioc_, Loopback()),
        idle_(ioc_, Loopback()) {
    Spawn(Accept(sink_, &Targets::Sink));
    Spawn(Accept(source_, &Targets::Source));
    Spawn(Accept(echo_, &Targets::Echo));
    Spawn(Accept(idle_, &Targets::Idle));
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // Stopping first lets join return even while accept loops and connections are still waiting.
  // Their coroutines are destroyed along with ioc_.
  ~Targets() {
    ioc_.stop();
    thread_.join();
  }

  tcp::endpoint SinkEndpoint() const { return sink_.local_endpoint(); }
  tcp::endpoint SourceEndpoint() const { return source_.local_endpoint(); }
  tcp::endpoint EchoEndpoint() const { return echo_.local_endpoint(); }
  tcp::endpoint IdleEndpoint() const { return idle_.local_endpoint(); }
  // IdleAccepted counts every idle connection ever accepted, and IdleOpen those not yet closed.
  // Both are read from the client thread.
  int IdleAccepted() const { return idle_accepted_.load(); }
  int IdleOpen() const { return idle_open_.load(); }

 private:
  // Port 0 lets the system pick a free port. The *Endpoint accessors report the port it chose.
  static tcp::endpoint Loopback() { return {asio::ip::address_v4::loopback(), 0}; }

  // The completion handler only logs. A failing target connection never stops the benchmark.
  void Spawn(awaitable<void> task) {
    asio::co_spawn(ioc_, std::move(task), [](std::exception_ptr e) { LogFailure("target", e); });
  }

  // serve is a member-function pointer, so one loop serves all four acceptors. operation_aborted
  // means the acceptor was closed or the context stopped, which ends the loop.
  awaitable<void> Accept(tcp::acceptor& acceptor, awaitable<void> (Targets::*serve)(tcp::socket)) {
    asio::steady_timer backoff(ioc_);
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {  // e.g. out of descriptors: wait for some to be released
        std::fprintf(stderr, "proxyload: accept: %s\n", ec.message().c_str());
        backoff.expires_after(std::chrono::milliseconds(50));
        co_await backoff.async_wait(kTuple);
        continue;
      }
      SetNoDelay(sock);
      Spawn((this->*serve)(std::move(sock)));
    }
  }

  // Reads until end of stream, then reports the byte count and the time of the end.
  awaitable<void> Sink(tcp::socket s) {
    std::vector<char> buf(kBufSize);
    std::uint64_t n = 0;
    for (;;) {
      auto [ec, k] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      // Bytes are added before the error check, so the count is right whichever read ends the
      // stream.
      n += k;
      if (ec) break;
    }
    // concurrent_channel carries the result from the target thread to the client thread. try_send
    // drops the result if 1024 are already waiting. Upload expects exactly one result per stream.
    sink_done_.try_send(ErrorCode{}, SinkResult{n, Clock::now()});
  }

  // Reads a 16-byte request (byte limit, time limit in ms; little-endian), then sends zeros until
  // either limit is reached, and closes.
  awaitable<void> Source(tcp::socket s) {
    // Both ends run in this one process, so the two uint64 values use the same native layout that
    // ReadAll writes.
    std::array<std::uint64_t, 2> req{};
    auto [ec, k] = co_await asio::async_read(s, asio::buffer(req), kTuple);
    if (ec) co_return;
    const std::uint64_t limit = req[0];
    const auto deadline = Clock::now() + std::chrono::milliseconds(req[1]);
    // A single static buffer is shared by every Source coroutine, which only read it.
    static const std::vector<char> zeros(kBufSize, 0);
    std::uint64_t sent = 0;
    while (sent < limit && Clock::now() < deadline) {
      // The last chunk is cut to the remaining byte limit. For example, with a limit of 300000,
      // the chunks are 262144 and then 37856.
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kBufSize, limit - sent));
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(zeros.data(), chunk), kTuple);
      sent += w;
      if (wec) co_return;
    }
    // The FIN lets the client's read end with eof. The shutdown error lands in ec and is ignored.
    // The socket closes when the coroutine returns.
    s.shutdown(tcp::socket::shutdown_send, ec);
  }

  awaitable<void> Echo(tcp::socket s) {
    // Echoes whatever each read returns, up to 16 KiB at a time. Latency sends one byte.
    std::vector<char> buf(16 * 1024);
    for (;;) {
      auto [ec, k] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), k), kTuple);
      if (wec) co_return;
    }
  }

  // Holds the connection open, sending nothing, until the peer closes it.
  awaitable<void> Idle(tcp::socket s) {
    ++idle_accepted_;
    ++idle_open_;
    char byte;
    for (;;) {
      // One-byte reads whose data is discarded. The loop ends only on eof or an error, so the
      // connection stays counted as open until then.
      auto [ec, k] = co_await s.async_read_some(asio::buffer(&byte, 1), kTuple);
      if (ec) break;
    }
    --idle_open_;
  }

  SinkChannel& sink_done_;
  // Concurrency hint 1, because only thread_ runs this context.
  asio::io_context ioc_{1};
  tcp::acceptor sink_, source_, echo_, idle_;
  std::atomic<int> idle_accepted_{0};
  std::atomic<int> idle_open_{0};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Client side

class Client {
 public:
  // Stores references only, so opt, targets and sink_done must outlive the Client.
  Client(const Options& opt, Targets& targets, SinkChannel& sink_done)
      : opt_(opt), targets_(targets), sink_done_(sink_done) {}

  // Phases run in this fixed order. The CPU samples bracket both single-stream runs together. For
  // example, 1.0 s of proxy CPU over 2.5 GB moved gives 0.4 s per GB.
  awaitable<void> Run() {
    if (opt_.Runs("latency")) co_await Latency();
    if (opt_.Runs("idle")) co_await IdleMemory();
    if (opt_.Runs("single")) {
      std::optional<ProcSample> before;
      if (opt_.pid) before = Sample(opt_.pid);
      auto up = co_await Upload(1);
      Report("upload_1", "upload, 1 stream", up);
      auto down = co_await Download(1);
      Report("download_1", "download, 1 stream", down);
      if (before) {
        auto after = Sample(opt_.pid);
        double gb = static_cast<double>(up.bytes + down.bytes) / 1e9;
        double cpu = after.cpu_s - before->cpu_s;
        Line("proxy CPU, single-stream runs: %.3f s per GB (%.2f s for %.2f GB)", cpu / gb, cpu, gb);
        json_["cpu_s_per_gb"] = cpu / gb;
        json_["cpu_s"] = cpu;
        json_["cpu_gb"] = gb;
      }
    }
    if (opt_.Runs("parallel")) {
      auto up = co_await Upload(opt_.streams);
      Report("upload_" + std::to_string(opt_.streams), "upload, " + std::to_string(opt_.streams) + " streams", up);
      auto down = co_await Download(opt_.streams);
      Report("download_" + std::to_string(opt_.streams), "download, " + std::to_string(opt_.streams) + " streams",
             down);
    }
    // The last deadline covers the rest of main after Run returns: the JSON output and the return
    // to the caller.
    Arm("done", 30);
  }

  // Filled by the phases that ran. main adds the run settings before writing it out.
  nlohmann::json& Json() { return json_; }

 private:
  struct Throughput {
    std::uint64_t bytes = 0;
    double seconds = 0;
    // MB are 10^6 bytes. For example, 3e9 bytes in 3 s gives 1000 MB/s.
    double MBps() const { return static_cast<double>(bytes) / seconds / 1e6; }
  };

  template <typename... Args>
  void Line(const char* fmt, Args... args) {
    // The label is bracketed and padded to 12 columns. The flush below keeps lines visible even if
    // the watchdog ends the process later.
    std::printf("%-12s ", ("[" + opt_.label + "]").c_str());
    std::printf(fmt, args...);
    std::printf("\n");
    std::fflush(stdout);
  }

  void Report(const std::string& key, const std::string& what, const Throughput& t) {
    Line("%-21s %9.1f MB/s  (%.0f MB in %.2f s)", (what + ":").c_str(), t.MBps(), t.bytes / 1e6, t.seconds);
    // The JSON key is the phase key plus "_mbps", for example "upload_1_mbps".
    json_[key + "_mbps"] = t.MBps();
  }

  // Opens a stream to `target`, through the SOCKS5 proxy when one is configured:
  // greeting (no authentication), CONNECT with an IPv4 target, reply.
  awaitable<tcp::socket> Dial(const tcp::endpoint& target) {
    // The socket runs on the calling coroutine's executor, which is the main thread's io_context.
    tcp::socket s(co_await asio::this_coro::executor);
    if (!opt_.proxy) {
      co_await s.async_connect(target, use_awaitable);
      SetNoDelay(s);
      co_return s;
    }
    co_await s.async_connect(*opt_.proxy, use_awaitable);
    SetNoDelay(s);
    // SOCKS5 greeting: version 5, one method offered, method 0 (no authentication).
    const std::array<std::uint8_t, 3> greeting{5, 1, 0};
    co_await asio::async_write(s, asio::buffer(greeting), use_awaitable);
    std::array<std::uint8_t, 2> method{};
    co_await asio::async_read(s, asio::buffer(method), use_awaitable);
    if (method[0] != 5 || method[1] != 0) throw std::runtime_error("proxy refused the no-authentication method");
    // to_v4 throws for a non-IPv4 target, but every target listens on IPv4 loopback. The request
    // is version 5, CONNECT, reserved 0, IPv4 type, four address bytes, then the port in network
    // order. Port 40000 is sent as 0x9C, 0x40.
    auto ip = target.address().to_v4().to_bytes();
    const std::array<std::uint8_t, 10> request{
        5, 1, 0, 1, ip[0], ip[1], ip[2], ip[3], std::uint8_t(target.port() >> 8), std::uint8_t(target.port() & 0xff)};
    co_await asio::async_write(s, asio::buffer(request), use_awaitable);
    // The reply starts with version, status, reserved byte and address type. Status 0 is success.
    // Any other status is reported by number.
    std::array<std::uint8_t, 4> head{};
    co_await asio::async_read(s, asio::buffer(head), use_awaitable);
    if (head[0] != 5 || head[1] != 0) throw std::runtime_error("proxy CONNECT reply " + std::to_string(head[1]));
    std::size_t rest = 0;
    // The length of the bound address depends on its type: 4 bytes for IPv4, 16 for IPv6, or a
    // length-prefixed name. Each adds 2 port bytes. The largest case, 255 + 2, fits in the
    // 258-byte buffer.
    switch (head[3]) {
      case 1:
        rest = 4 + 2;
        break;
      case 4:
        rest = 16 + 2;
        break;
      case 3: {
        std::uint8_t len = 0;
        co_await asio::async_read(s, asio::buffer(&len, 1), use_awaitable);
        rest = len + 2u;
        break;
      }
      default:
        throw std::runtime_error("proxy reply with address type " + std::to_string(head[3]));
    }
    std::array<std::uint8_t, 258> bound{};
    // The bound address is read and discarded, so the stream that is returned starts with target
    // data.
    co_await asio::async_read(s, asio::buffer(bound.data(), rest), use_awaitable);
    co_return s;
  }

  // Runs every task to completion on this thread; rethrows the first failure.
  static awaitable<void> RunAll(std::vector<awaitable<void>> tasks) {
    // The channel holds one slot per task, so try_send never fails. done is captured by reference,
    // which holds because RunAll waits for all tasks.size() results before returning. Waiting for
    // every task before rethrowing keeps the sockets the tasks reference alive.
    auto ex = co_await asio::this_coro::executor;
    asio::experimental::channel<void(ErrorCode, std::exception_ptr)> done(ex, tasks.size());
    for (auto& t : tasks)
      asio::co_spawn(ex, std::move(t), [&done](std::exception_ptr e) { done.try_send(ErrorCode{}, e); });
    std::exception_ptr first;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      auto e = co_await done.async_receive(use_awaitable);
      if (e && !first) first = e;
    }
    if (first) std::rethrow_exception(first);
  }

  awaitable<void> Sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(use_awaitable);
  }

  // The run length plus 60 s to dial the streams and drain them through the proxy.
  double Budget() const { return opt_.seconds + 60; }

  // For example, --bytes 1G with 8 streams gives 134217728 bytes each. The limit never drops below
  // 1, and UINT64_MAX leaves only the time limit.
  std::uint64_t PerStreamLimit(int streams) const {
    if (opt_.bytes == 0) return UINT64_MAX;
    return std::max<std::uint64_t>(opt_.bytes / streams, 1);
  }

  // Dials one after another, before the callers take their start time, so setup is not timed.
  awaitable<std::vector<tcp::socket>> DialMany(int n, const tcp::endpoint& target) {
    std::vector<tcp::socket> out;
    for (int i = 0; i < n; ++i) out.push_back(co_await Dial(target));
    co_return out;
  }

  // Client -> target. Rate = bytes the sink received / (sink's end of stream - first write).
  awaitable<Throughput> Upload(int streams) {
    Arm("upload", Budget());
    auto socks = co_await DialMany(streams, targets_.SinkEndpoint());
    const std::uint64_t per = PerStreamLimit(streams);
    // The clock starts after all streams are connected.
    const auto start = Clock::now();
    const auto deadline =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(opt_.seconds));
    // All writers add to this one total without locking, since they all run on the single-threaded
    // client context.
    std::uint64_t sent = 0;
    std::vector<awaitable<void>> writers;
    for (auto& s : socks) writers.push_back(WriteUntil(s, per, deadline, sent));
    co_await RunAll(std::move(writers));
    Throughput t;
    Clock::time_point end = start;
    // Waits for one SinkResult per stream. The rate ends at the latest end of stream seen by the
    // sink, so data still held in the proxy counts toward the time.
    for (int i = 0; i < streams; ++i) {
      auto r = co_await sink_done_.async_receive(use_awaitable);
      t.bytes += r.bytes;
      end = std::max(end, r.end);
    }
    t.seconds = std::chrono::duration<double>(end - start).count();
    // A mismatch is only reported. The throughput figure still uses the bytes the sink received.
    if (t.bytes != sent)
      std::fprintf(stderr, "proxyload: [%s] upload: sent %llu bytes, target received %llu\n", opt_.label.c_str(),
                   static_cast<unsigned long long>(sent), static_cast<unsigned long long>(t.bytes));
    co_return t;
  }

  // The deadline is checked between chunks, so a stream can run past it by one write. async_write
  // throws on failure, and RunAll rethrows the first such error.
  static awaitable<void> WriteUntil(tcp::socket& s, std::uint64_t limit, Clock::time_point deadline,
                                    std::uint64_t& total) {
    static const std::vector<char> data(kBufSize, 'u');
    std::uint64_t sent = 0;
    while (sent < limit && Clock::now() < deadline) {
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(kBufSize, limit - sent));
      std::size_t n = co_await asio::async_write(s, asio::buffer(data.data(), chunk), use_awaitable);
      sent += n;
      total += n;
    }
    s.shutdown(tcp::socket::shutdown_send);
    // Wait for the proxy to close its side before the socket goes away.
    char byte;
    // The result is ignored. eof and reset both mean the far side has closed.
    co_await s.async_read_some(asio::buffer(&byte, 1), kTuple);
  }

  // Target -> client. Rate = bytes received / (request sent - last end of stream).
  awaitable<Throughput> Download(int streams) {
    Arm("download", Budget());
    auto socks = co_await DialMany(streams, targets_.SourceEndpoint());
    const std::uint64_t per = PerStreamLimit(streams);
    // The time limit goes to Source in milliseconds. For example, --seconds 2.5 gives 2500.
    const auto ms = static_cast<std::uint64_t>(opt_.seconds * 1000);
    Throughput t;
    const auto start = Clock::now();
    Clock::time_point end = start;
    std::vector<awaitable<void>> readers;
    // All readers add to t.bytes and move end forward through references. They share one thread,
    // so no lock is needed.
    for (auto& s : socks) readers.push_back(ReadAll(s, per, ms, t.bytes, end));
    co_await RunAll(std::move(readers));
    t.seconds = std::chrono::duration<double>(end - start).count();
    co_return t;
  }

  static awaitable<void> ReadAll(tcp::socket& s, std::uint64_t limit, std::uint64_t ms, std::uint64_t& total,
                                 Clock::time_point& end) {
    // Same layout that Source reads: byte limit first, time limit second.
    const std::array<std::uint64_t, 2> req{limit, ms};
    co_await asio::async_write(s, asio::buffer(req), use_awaitable);
    std::vector<char> buf(kBufSize);
    for (;;) {
      auto [ec, k] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      total += k;
      // The bytes of the final read are counted before the check. eof ends the stream normally.
      // Any other error throws, and RunAll rethrows the first one.
      if (ec == asio::error::eof) break;
      if (ec) throw boost::system::system_error(ec, "download read");
    }
    end = std::max(end, Clock::now());
  }

  // Sequential new connections: (SOCKS5 greeting, CONNECT, reply,) one byte out, one byte back.
  awaitable<void> Latency() {
    // The timeout grows with the connection count. For example, 2000 connections allow 120 + 100 =
    // 220 s.
    Arm("latency", 120 + opt_.connects * 0.05);
    std::vector<double> us;
    us.reserve(opt_.connects);
    const auto target = targets_.EchoEndpoint();
    // A short untimed warm-up first: pre-forked workers, thread caches and the like.
    const int warmup = std::min(100, opt_.connects / 10);
    for (int i = 0; i < warmup + opt_.connects; ++i) {
      const auto t0 = Clock::now();
      auto s = co_await Dial(target);
      char byte = 'e';
      co_await asio::async_write(s, asio::buffer(&byte, 1), use_awaitable);
      co_await asio::async_read(s, asio::buffer(&byte, 1), use_awaitable);
      // The timed span covers the dial, any SOCKS5 handshake, and a one-byte round trip.
      if (i >= warmup) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      s.close();
    }
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) {
      // Nearest rank on the sorted samples. For example, p = 0.5 with 2000 samples gives
      // ceil(1000) − 1 = index 999. The list is never empty because --connects must be positive.
      auto idx = static_cast<std::size_t>(std::ceil(p * us.size())) - 1;
      return us[std::min(idx, us.size() - 1)];
    };
    Line("connect+echo latency: p50 %.0f us, p99 %.0f us  (%d connections)", pct(0.50), pct(0.99), opt_.connects);
    json_["connect_p50_us"] = pct(0.50);
    json_["connect_p99_us"] = pct(0.99);
  }

  // Memory the proxy holds per idle connection: RSS growth with opt_.idle connections open
  // through it to a target that sends nothing.
  awaitable<void> IdleMemory() {
    // With no PID there is nothing to sample. The phase prints nothing and adds no JSON keys.
    if (!opt_.pid) co_return;  // nothing to weigh on the direct path
    Arm("idle", 180);
    const auto before = Sample(opt_.pid);
    // The accept counter is read before dialing, so the wait below counts only this phase's
    // connections.
    const int base = targets_.IdleAccepted();
    std::vector<tcp::socket> held;
    held.reserve(opt_.idle);
    int next = 0;
    std::vector<awaitable<void>> dialers;
    // All dialers share next and held. next is checked and incremented before each co_await on a
    // single thread, so exactly opt_.idle dials happen.
    for (int d = 0; d < kIdleDialers; ++d) dialers.push_back(DialIdle(next, held));
    co_await RunAll(std::move(dialers));
    // The proxy may answer before its outbound connection exists: wait until the target holds them all.
    while (targets_.IdleAccepted() - base < opt_.idle) co_await Sleep(std::chrono::milliseconds(10));
    // An extra pause after the last accept, before the second sample is taken.
    co_await Sleep(std::chrono::milliseconds(500));
    const auto after = Sample(opt_.pid);
    // Sockets are closed only after the second sample, so that sample sees all connections still
    // open.
    for (auto& s : held) s.close();
    // For example, RSS rising from 10000 to 30000 KiB with 1000 connections gives 20 KiB each. PSS
    // stays 0 when smaps_rollup is unreadable both times.
    const double rss = (static_cast<double>(after.rss_kib) - before.rss_kib) / opt_.idle;
    const double pss = (static_cast<double>(after.pss_kib) - before.pss_kib) / opt_.idle;
    Line(
        "idle connections: %.1f KiB RSS per connection  (%d connections; RSS %llu -> %llu KiB, PSS %.1f KiB/conn, "
        "%d -> %d processes)",
        rss, opt_.idle, static_cast<unsigned long long>(before.rss_kib), static_cast<unsigned long long>(after.rss_kib),
        pss, before.processes, after.processes);
    json_["idle_rss_kib_per_conn"] = rss;
    json_["idle_pss_kib_per_conn"] = pss;
    json_["idle_rss_kib_before"] = before.rss_kib;
    json_["idle_rss_kib_after"] = after.rss_kib;
    json_["idle_processes_after"] = after.processes;
    // Let the proxy tear them down before the next phase.
    for (int i = 0; i < 1000 && targets_.IdleOpen() > 0; ++i) co_await Sleep(std::chrono::milliseconds(10));
  }

  // Dials in sequence until the shared count reaches opt_.idle. The sockets are kept open in held.
  awaitable<void> DialIdle(int& next, std::vector<tcp::socket>& held) {
    while (next < opt_.idle) {
      ++next;
      held.push_back(co_await Dial(targets_.IdleEndpoint()));
    }
  }

  const Options& opt_;
  Targets& targets_;
  SinkChannel& sink_done_;
  // Starts as an empty object, so the output is {} even when no phase added a figure.
  nlohmann::json json_ = nlohmann::json::object();
};

// Raises the soft limit to the hard limit. Each idle connection needs a client socket and an
// accepted target socket in this process. Failures are ignored.
void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  try {
    // Any parse error leads to the usage text and status 2, before the watchdog or targets start.
    opt = ParseOptions(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "ostrel_proxyload: " << e.what() << "\n";
    Usage(std::cerr);
    return 2;
  }
  RaiseFileLimit();
  // g_deadline_ms stays 0 until the first Arm, so start-up is not timed.
  StartWatchdog();

  // The client coroutines run on this thread. The targets run on their own thread with a separate
  // context.
  asio::io_context ioc{1};
  // Buffers up to 1024 sink results, so Sink's try_send does not need a receiver already waiting.
  SinkChannel sink_done(ioc.get_executor(), 1024);
  Targets targets(sink_done);
  Client client(opt, targets, sink_done);

  int status = 0;
  // Any exception from a phase sets status 1, and the JSON output is then skipped.
  asio::co_spawn(ioc, client.Run(), [&](std::exception_ptr e) {
    if (e) {
      LogFailure(opt.label.c_str(), e);
      status = 1;
    }
  });
  // Returns once Run finishes, because nothing else is queued on this context.
  ioc.run();

  if (status == 0 && !opt.json_path.empty()) {
    auto& j = client.Json();
    j["label"] = opt.label;
    if (opt.proxy) {
      std::ostringstream s;
      s << *opt.proxy;
      j["proxy"] = s.str();
    }
    j["streams"] = opt.streams;
    j["connects"] = opt.connects;
    j["idle"] = opt.idle;
    if (opt.json_path == "-") {
      std::cout << j.dump() << std::endl;
    } else {
      // A file receives indented JSON. "-" prints a single line to stdout.
      std::ofstream(opt.json_path) << j.dump(2) << "\n";
    }
  }
  // Disarmed before the locals are destroyed, so ~Targets joining its thread runs without a
  // deadline.
  g_deadline_ms = 0;
  return status;
}
