// curl as a real SOCKS5 client of the local proxy.
#pragma once

#include <cstdio>
#include <string>

namespace ostrel::testutil {

struct CurlResult {
  int exit = -1;  // curl's exit status (0: the page came)
  std::string body;
};

// GETs `url` through the SOCKS5 proxy on 127.0.0.1:`socksPort`, the name resolved by the
// proxy (--socks5-hostname); generous time limit for loaded machines.
inline CurlResult CurlThroughSocks(int socksPort, const std::string& url, int maxSeconds = 60) {
  std::string cmd = "curl -s --max-time " + std::to_string(maxSeconds) +
                    " --noproxy '' --socks5-hostname 127.0.0.1:" + std::to_string(socksPort) + " '" + url + "'";
  CurlResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.body.append(buf, n);
  int status = ::pclose(p);
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace ostrel::testutil
