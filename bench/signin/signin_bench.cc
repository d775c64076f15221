// Sign-in wall time against the service in a box on loopback, and how much of it is scrypt.
//
// One sign-in costs five scrypt derivations on its critical path: the client seals the
// request and opens the answer (one each), the service opens the request, checks the password
// and seals the answer (three). BM_Scrypt times one derivation; the sign-in benchmarks report
// `scrypt_ms` (five derivations timed right after each sign-in) and `rest_ms` (the remainder:
// TLS, HTTP, JSON, zlib, GCM, threads).
#include <benchmark/benchmark.h>

#include <chrono>

#include "common/crypt/api.h"
#include "common/log/logger.h"
#include "controller/server.h"
#include "ext/crypto.h"
#include "proxy/socks/server.h"
#include "service/box.h"
#include "testutil/engine.h"
#include "testutil/loopback.h"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

// Five derivations back to back, as a sign-in's critical path runs them.
double fiveScryptMillis() {
  auto start = Clock::now();
  for (int i = 0; i < 5; ++i) benchmark::DoNotOptimize(ext::NewKey("0123456789ab", "secretsecretsecretsecretsecret01"));
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_Scrypt(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ext::NewKey("0123456789ab", "secretsecretsecretsecretsecret01"));
}
BENCHMARK(BM_Scrypt)->Unit(benchmark::kMillisecond);

struct Rig {
  Rig() {
    service::BoxConfig c;
    c.certificate = testutil::TestCA().Issue({"api2.ostrel.test", "127.0.0.1"});
    c.profile.server_path = "/api/v2/login";
    c.profile.seal_secret = service::RandomAlnum(32);
    c.profile.access_id = service::RandomAlnum(32);
    c.profile.access_key = service::RandomAlnum(32);
    c.doh_listen = "127.0.0.1:0";
    c.names = {{"api2.ostrel.test", "127.0.0.1"}};
    service::Account a;
    a.username = "bench";
    a.password = service::HashPassword("bench password");
    a.info.Server = "node1.ostrel.test";
    a.info.Secret = service::RandomAlnum(32);
    c.users = {a};
    for (int i = 0; i < 3; ++i) {
      service::NodeConfig n;
      n.info.Host = "node" + std::to_string(i + 1) + ".ostrel.test";
      n.info.IP = "127.0.0.1";
      n.info.Port = std::to_string(10000 + i);
      n.info.Mode = "FORWARD";
      c.nodes.push_back(n);  // listed only: the sign-in never dials them
    }
    box = std::make_unique<service::Box>(serviceIo.Executor(), c);
    testutil::UseDohEndpoints({box->DohEndpoint()});
    log::SetOutputLevel(log::Lerror);
    auto r = socks::NewServer("127.0.0.1:0", engine.io.get_executor(), engine.ctx, engine.logger);
    ctl = controller::NewServer(r.server, nullptr, controller::UserMode, engine.ctx, engine.logger);
    const auto& p = c.profile;
    auto secondary = box->SecondaryAddress();
    ctl->SetService(controller::NewApi(box->PrimaryAddress(),
                                       "api2.ostrel.test" + secondary.substr(secondary.rfind(':')), p.server_path, ""),
                    controller::NewAccessKey(p.access_id, p.access_key), crypt::New(p.seal_secret));
  }
  testutil::IoThread serviceIo;
  std::unique_ptr<service::Box> box;
  testutil::TestEngine engine;
  std::shared_ptr<controller::Server> ctl;
};

void signInLoop(benchmark::State& state, bool primaryFails) {
  Rig rig;
  rig.box->Api().SetFault("primary", primaryFails ? 500 : 0);
  double total = 0, scryptTotal = 0;
  for (auto _ : state) {
    rig.ctl->SignOut();
    auto start = Clock::now();
    auto r = rig.ctl->SignIn("", "bench", "bench password");
    total += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (r.err) state.SkipWithError(r.err.Message().c_str());
    // The scrypt share, measured right after each sign-in so that both see the same load.
    state.PauseTiming();
    scryptTotal += fiveScryptMillis();
    state.ResumeTiming();
  }
  double n = static_cast<double>(state.iterations());
  double perSignIn = total / n;
  double scrypt = scryptTotal / n;
  state.counters["total_ms"] = perSignIn;
  state.counters["scrypt_ms"] = scrypt;
  state.counters["rest_ms"] = perSignIn - scrypt;
}

// Primary host answers.
void BM_SignIn(benchmark::State& state) { signInLoop(state, false); }
BENCHMARK(BM_SignIn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Primary answers 500: the same body goes to the secondary (found through the DoH cache).
void BM_SignInViaSecondary(benchmark::State& state) { signInLoop(state, true); }
BENCHMARK(BM_SignInViaSecondary)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
