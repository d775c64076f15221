// The client without window or tray: the local proxy and the relay, until SIGINT/SIGTERM.
//
//   ostrel-headless [--login-stdin]
//
// --login-stdin reads a user name and a password (two lines) from standard input and signs
// in at start; without it the remembered settings sign in when "remember" is on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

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

int main(int argc, char** argv) {
  ostrel::startup::Options opts;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--login-stdin") == 0) {
      opts.login = ostrel::startup::ReadCredentials(std::cin);
      if (!opts.login) {
        std::fprintf(stderr, "ostrel-headless: --login-stdin needs a user name and a password line\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "usage: ostrel-headless [--login-stdin]\n");
      return 2;
    }
  }
  const ostrel::profile::Profile* profile = nullptr;
  try {
    profile = &ostrel::profile::Current();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ostrel-headless: %s\n", e.what());
    return 2;
  }
  opts.logLevel = logLevelFromEnv();
  ostrel::startup::Engine engine(opts.threads);
  if (auto err = ostrel::startup::Start(engine, *profile, opts)) std::_Exit(1);
  ostrel::startup::Run(engine, opts.threads);
  // Background threads (DNS-over-HTTPS warm-up, sign-in) may still be inside libcurl: end
  // here without running static destructors under them.
  std::fflush(nullptr);
  std::_Exit(0);
}
