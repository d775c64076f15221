// The client without window or tray: the local proxy and the relay, until SIGINT/SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "cmd/startup/startup.h"

namespace {

// OSTREL_LOG_LEVEL=debug|info|error lowers the threshold for local debugging.
int logLevelFromEnv() {
  const char* v = std::getenv("OSTREL_LOG_LEVEL");
  if (!v) return ostrel::log::Lerror;
  if (std::strcmp(v, "debug") == 0) return ostrel::log::Ldebug;
  if (std::strcmp(v, "info") == 0) return ostrel::log::Linfo;
  return ostrel::log::Lerror;
}

}  // namespace

int main() {
  const ostrel::profile::Profile* profile = nullptr;
  try {
    profile = &ostrel::profile::Current();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-headless: %s\n", e.what());
    return 2;
  }
  ostrel::startup::Options opts;
  opts.logLevel = logLevelFromEnv();
  ostrel::startup::Engine engine(opts.threads);
  if (auto err = ostrel::startup::Start(engine, *profile, opts)) return 1;
  ostrel::startup::Run(engine, opts.threads);
  return 0;
}
