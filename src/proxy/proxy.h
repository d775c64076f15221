// Root interfaces of the proxy library: how it logs, asks the rules, and sees targets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "proxy/format.h"

namespace ostrel::proxy {

// Log levels shared with the line logger.
enum Level : int { Ldebug = 0, Linfo = 1, Lwarn = 2, Lerror = 3, Lpanic = 4, Lfatal = 5 };

// Where the proxy library writes its lines. Implementations provide Enabled and Log;
// the operand-taking forms below format only when the line will be written.
class Logger {
 public:
  virtual ~Logger() = default;

  // True when a line at `level` would be written.
  virtual bool Enabled(int level) const = 0;
  // Writes one finished message at `level`.
  virtual void Log(int level, std::string_view message) = 0;

  template <class... A>
  void Debug(const A&... args) {
    if (Enabled(Ldebug)) Log(Ldebug, Sprint(args...));
  }
  template <class... A>
  void Info(const A&... args) {
    if (Enabled(Linfo)) Log(Linfo, Sprint(args...));
  }
  template <class... A>
  void Infof(std::string_view format, const A&... args) {
    if (Enabled(Linfo)) Log(Linfo, Sprintf(format, args...));
  }
  template <class... A>
  void Error(const A&... args) {
    if (Enabled(Lerror)) Log(Lerror, Sprint(args...));
  }
  template <class... A>
  void Errorf(std::string_view format, const A&... args) {
    if (Enabled(Lerror)) Log(Lerror, Sprintf(format, args...));
  }
};

// A target as the rules see it.
class Metadata {
 public:
  virtual ~Metadata() = default;
  virtual std::uint8_t AddrType() const = 0;
  virtual std::string Host() const = 0;
  virtual std::string Port() const = 0;
  virtual std::string String() const = 0;
};

// One routing rule: its adapter word ("DIRECT", "PROXY", ...) and its type word.
class Rule {
 public:
  virtual ~Rule() = default;
  virtual std::string Adapter() const = 0;
  virtual std::uint8_t RuleType() const = 0;
  virtual std::string String() const = 0;
};

// The rule filter as route selection asks it.
class Match {
 public:
  virtual ~Match() = default;
  virtual bool MatchBypass(std::string_view host) const = 0;
  // The hosts-file address for `host`, empty when there is none.
  virtual std::string MatchHosts(std::string_view host) const = 0;
  virtual bool MatchPort(std::string_view port) const = 0;
  // Always returns a rule (the final rule when nothing else matches).
  virtual std::shared_ptr<const Rule> MatchRule(const Metadata& m) const = 0;
};

}  // namespace ostrel::proxy
