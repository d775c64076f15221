// Cost of sealing and opening a sign-in payload and of writing and reading the settings file,
// split into the scrypt derivation and everything else.
#include <benchmark/benchmark.h>

#include "common/crypt/crypt.h"
#include "config/user.h"
#include "ext/crypto.h"
#include "testutil/temp_dir.h"

namespace {

using namespace ostrel;

// Every benchmark uses the same 32-character secret, so the derivation and the sealing timed here
// always start from identical input.
const std::string kSecret = "0123456789abcdefghijklmnopqrstuv";

// A sign-in request of the usual size (about 300 bytes of JSON).
nlohmann::ordered_json SignInRequest() {
  return {{"access_id", "dHUcCxzsbAuagocY1p09Z50zGapt7Nyt"},
          {"access_key", "YuRuChXXKPNgsSF1ZBoZOiL1KLsaeSPU"},
          {"parent", ""},
          {"username", "someone@example.com"},
          {"password", "correct horse battery staple & more <>"},
          {"timestamp", 1700000000},
          {"extensions", nullptr},
          {"metadata", nullptr},
          {"padding", std::string(40, 'p')}};
}

// Times ext::NewKey on its own with a fixed 12-byte salt. DoNotOptimize keeps each result alive,
// so the call cannot be dropped as unused.
void BM_ScryptDerivation(benchmark::State& state) {
  const std::string salt(12, 's');
  for (auto _ : state) benchmark::DoNotOptimize(ext::NewKey(salt, kSecret));
}
BENCHMARK(BM_ScryptDerivation)->Unit(benchmark::kMillisecond);

void BM_SealSignInPayload(benchmark::State& state) {
  auto c = crypt::New(kSecret);
  const auto req = SignInRequest();
  // The compact dump size is measured once, outside the timed loop, and reported as a counter next
  // to the timings.
  state.counters["json_bytes"] = static_cast<double>(req.dump().size());
  for (auto _ : state) benchmark::DoNotOptimize(c->Encrypt(req));
}
BENCHMARK(BM_SealSignInPayload)->Unit(benchmark::kMillisecond);

void BM_OpenSignInPayload(benchmark::State& state) {
  auto c = crypt::New(kSecret);
  // The payload is sealed once before the loop, so only Decrypt is timed. Each iteration decodes
  // into a fresh, empty json.
  const auto text = c->Encrypt(SignInRequest()).text;
  for (auto _ : state) {
    nlohmann::json j;
    benchmark::DoNotOptimize(c->Decrypt(text, j));
  }
}
BENCHMARK(BM_OpenSignInPayload)->Unit(benchmark::kMillisecond);

// Everything of a seal except the derivation: JSON, zlib, AES-GCM with a ready key, base64.
void BM_SealSignInPayloadWithoutScrypt(benchmark::State& state) {
  const auto req = SignInRequest();
  // The GCM object is built once, outside the loop, so its setup is not counted. Comparing with
  // BM_SealSignInPayload gives the share of the derivation.
  auto gcm = ext::NewGCM(std::string(12, 's'), std::string(12, 'n'), kSecret).gcm;
  for (auto _ : state) {
    auto json = crypt::MarshalJSON(req);
    auto z = crypt::Compress(json.value);
    auto sealed = gcm.Encrypt(z.value);
    // Salt, nonce and ciphertext are joined in that order before the base64 step.
    benchmark::DoNotOptimize(crypt::EncodeBase64Raw(ext::versionedJoin({gcm.salt, gcm.nonce, sealed.value})));
  }
}
BENCHMARK(BM_SealSignInPayloadWithoutScrypt)->Unit(benchmark::kMicrosecond);

config::Metadata Settings() {
  config::Metadata m;
  m.Username = "someone@example.com";
  m.Password = "correct horse battery staple";
  // Both flags are set, so the written settings carry every field filled.
  m.Global = m.Remember = true;
  return m;
}

void BM_SettingsWrite(benchmark::State& state) {
  testutil::TempDir dir;
  const auto m = Settings();
  // Each iteration rewrites the same file in the temporary directory.
  for (auto _ : state) benchmark::DoNotOptimize(config::WriteFileAt(dir.path(), kSecret, m));
}
BENCHMARK(BM_SettingsWrite)->Unit(benchmark::kMillisecond);

void BM_SettingsRead(benchmark::State& state) {
  testutil::TempDir dir;
  // The file is written once before the loop, so only reads are timed. The result of this write is
  // not checked.
  config::WriteFileAt(dir.path(), kSecret, Settings());
  for (auto _ : state) {
    config::Metadata m;
    benchmark::DoNotOptimize(config::ReadFileAt(dir.path(), kSecret, m));
  }
}
BENCHMARK(BM_SettingsRead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
