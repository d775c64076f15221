// Time of one DNS-over-HTTPS look-up race over loopback endpoints (fresh TLS connection per
// endpoint, as in production): the fast endpoint on its own, and the same endpoint raced
// against nine that never answer. The race should cost little beyond the fast endpoint's
// own latency.
#include <benchmark/benchmark.h>

#include "common/doh/doh.h"
#include "service/doh_server.h"
#include "testutil/loopback.h"

namespace {

using namespace ostrel;
using service::DohServer;

struct Endpoints {
  Endpoints() {
    auto cert = testutil::TestCA().Issue({"127.0.0.1"});
    fast = std::make_unique<DohServer>(io.Executor(), cert);
    fast->Set("api.bench.test", {"127.0.0.1"});
    if (fast->Listen("127.0.0.1:0")) std::abort();
    for (int i = 0; i < 9; ++i) {
      silent.push_back(
          std::make_unique<DohServer>(io.Executor(), cert, DohServer::Options{.mode = DohServer::Mode::kSilent}));
      if (silent.back()->Listen("127.0.0.1:0")) std::abort();
    }
  }
  std::vector<std::string> All() const {
    std::vector<std::string> e;
    for (const auto& s : silent) e.push_back(s->Endpoint());
    e.insert(e.begin() + 5, fast->Endpoint());
    return e;
  }

  testutil::IoThread io;
  std::unique_ptr<DohServer> fast;
  std::vector<std::unique_ptr<DohServer>> silent;
};

Endpoints& Servers() {
  static Endpoints* e = new Endpoints();  // lives until exit
  return *e;
}

void BM_FastEndpointAlone(benchmark::State& state) {
  auto& s = Servers();
  std::vector<std::string> one{s.fast->Endpoint()};
  for (auto _ : state) {
    auto r = doh::lookup("api.bench.test", one);
    if (r.err) state.SkipWithError(r.err.Message().c_str());
  }
}
BENCHMARK(BM_FastEndpointAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

void BM_RaceOneFastNineSilent(benchmark::State& state) {
  auto& s = Servers();
  auto all = s.All();
  for (auto _ : state) {
    auto r = doh::lookup("api.bench.test", all);
    if (r.err) state.SkipWithError(r.err.Message().c_str());
  }
}
BENCHMARK(BM_RaceOneFastNineSilent)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
