// The rule filter over the full built-in rule set, as the client assembles it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

namespace fs = std::filesystem;
using ostrel::config::NewFilter;
using ostrel::config::Paths;
namespace rules = ostrel::rules;

// A temporary home with the database already installed and a small hosts file.
struct Setup {
  // Temporary directory from mkdtemp; the hosts file and home directory are created under it, so
  // the destructor's remove_all clears everything this setup wrote.
  fs::path root;
  Paths paths;
  std::shared_ptr<rules::Filter> filter;

  Setup() {
    // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable buffer, which
    // tmpl.data() supplies; a null return means no directory exists and the process aborts.
    std::string tmpl = (fs::temp_directory_path() / "ostrel-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    std::ofstream(root / "hosts") << "10.0.0.5 intranet.example\n";
    // The home path gets a trailing slash appended, and that directory is created on the next
    // line, before NewFilter first uses it.
    paths = Paths{(root / "home").string() + "/", (root / "hosts").string(), (root / "config.yaml").string()};
    fs::create_directories(root / "home");
    auto r = NewFilter("client", true, true, paths);  // first start: installs the database
    // Aborting here is the only option, since every benchmark below dereferences filter without
    // checking it.
    if (r.err) std::abort();
    filter = r.filter;
  }
  // Runs at static destruction, after all benchmarks have finished, because Setup lives in a
  // function-local static.
  ~Setup() { fs::remove_all(root); }
};

Setup& setup() {
  // Built on the first call, which always comes before a benchmark's timed loop, so installing the
  // database is never counted in any measurement.
  static Setup s;
  return s;
}

// Cycles through hosts one per iteration, so the reported time is the average over the entries;
// with kDomainMix's 8 names, i wraps from 7 back to 0.
void runTargets(benchmark::State& state, const std::vector<std::string>& hosts, std::uint8_t type) {
  const rules::Filter& f = *setup().filter;
  std::size_t i = 0;
  for (auto _ : state) {
    auto r = f.MatchRuleFor(hosts[i], type);
    // Keeps the match result alive so the lookup cannot be optimized away.
    benchmark::DoNotOptimize(r);
    if (++i == hosts.size()) i = 0;
  }
}

const std::vector<std::string> kDomainHit = {"www.google.com"};
const std::vector<std::string> kSuffixDirect = {"www.baidu.com"};
const std::vector<std::string> kSuffixProxy = {"api.github.com"};
const std::vector<std::string> kKeyword = {"cdn.facebook.xyz"};
const std::vector<std::string> kCountry = {"news.example.cn"};
const std::vector<std::string> kDomainMiss = {"unlisted-name.example.org"};
const std::vector<std::string> kDomainMix = {"www.google.com",   "www.baidu.com",      "api.github.com",
                                             "cdn.facebook.xyz", "news.example.cn",    "unlisted-name.example.org",
                                             "img.alicdn.com",   "a.b.c.example.co.uk"};

void BM_MatchRule_Domain(benchmark::State& state, const std::vector<std::string>* hosts) {
  runTargets(state, *hosts, rules::AddrTypeDomainName);
}
BENCHMARK_CAPTURE(BM_MatchRule_Domain, exact, &kDomainHit);
BENCHMARK_CAPTURE(BM_MatchRule_Domain, suffix_direct, &kSuffixDirect);
BENCHMARK_CAPTURE(BM_MatchRule_Domain, suffix_proxy, &kSuffixProxy);
BENCHMARK_CAPTURE(BM_MatchRule_Domain, keyword, &kKeyword);
BENCHMARK_CAPTURE(BM_MatchRule_Domain, country, &kCountry);
BENCHMARK_CAPTURE(BM_MatchRule_Domain, miss, &kDomainMiss);
BENCHMARK_CAPTURE(BM_MatchRule_Domain, mix, &kDomainMix);

const std::vector<std::string> kCIDR = {"149.154.167.50"};
const std::vector<std::string> kGeoCN = {"1.2.4.8"};
const std::vector<std::string> kGeoUS = {"8.8.8.8"};
const std::vector<std::string> kIPMix = {"10.1.2.3", "149.154.167.50", "1.2.4.8", "8.8.8.8", "114.114.114.114"};
const std::vector<std::string> kIPv6 = {"2001:4860:4860::8888"};

// Uses the same host list path as the domain cases; only the address type given to MatchRuleFor
// changes.
void BM_MatchRule_IP(benchmark::State& state, const std::vector<std::string>* hosts) {
  runTargets(state, *hosts, rules::AddrTypeIPv4);
}
void BM_MatchRule_IPv6(benchmark::State& state, const std::vector<std::string>* hosts) {
  runTargets(state, *hosts, rules::AddrTypeIPv6);
}
BENCHMARK_CAPTURE(BM_MatchRule_IP, cidr, &kCIDR);
BENCHMARK_CAPTURE(BM_MatchRule_IP, geoip_cn, &kGeoCN);
BENCHMARK_CAPTURE(BM_MatchRule_IP, geoip_miss_final, &kGeoUS);
BENCHMARK_CAPTURE(BM_MatchRule_IP, mix, &kIPMix);
BENCHMARK_CAPTURE(BM_MatchRule_IPv6, geoip_miss_final, &kIPv6);

void BM_MatchBypass(benchmark::State& state, const char* host) {
  const rules::Filter& f = *setup().filter;
  // The host is passed as a C string on every iteration, so any conversion MatchBypass needs is
  // timed along with the match.
  for (auto _ : state) benchmark::DoNotOptimize(f.MatchBypass(host));
}
BENCHMARK_CAPTURE(BM_MatchBypass, public_name, "www.example.com");
BENCHMARK_CAPTURE(BM_MatchBypass, public_ip, "8.8.8.8");
BENCHMARK_CAPTURE(BM_MatchBypass, local_name, "printer.local");
BENCHMARK_CAPTURE(BM_MatchBypass, private_ip, "192.168.1.20");

void BM_MatchPort(benchmark::State& state, const char* port) {
  const rules::Filter& f = *setup().filter;
  for (auto _ : state) benchmark::DoNotOptimize(f.MatchPort(port));
}
BENCHMARK_CAPTURE(BM_MatchPort, hit, "443");
BENCHMARK_CAPTURE(BM_MatchPort, miss, "9000");

// A whole assembly on an ordinary start: the installed database is hashed and kept.
void BM_NewFilter(benchmark::State& state) {
  // Reuses the shared setup's paths, so every iteration finds the database already installed by
  // Setup's first start.
  const Paths& paths = setup().paths;
  for (auto _ : state) {
    auto r = NewFilter("client", true, true, paths);
    // Reports the error text instead of aborting as Setup does, so the remaining benchmarks still
    // run.
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    benchmark::DoNotOptimize(r.filter);
  }
}
// Reported in milliseconds with at least 2 seconds of runtime, since each iteration is a whole
// filter assembly.
BENCHMARK(BM_NewFilter)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Supplies main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();
