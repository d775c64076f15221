// The levelled line logger. Every line is built in one reused buffer and handed to the
// destination in a single write, under the logger's lock, so lines never interleave.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "proxy/proxy.h"

namespace ostrel::log {

// Header flags.
inline constexpr int Ldate = 1;
inline constexpr int Ltime = 2;
inline constexpr int Lmicroseconds = 4;  // kept for its value; the timestamp has no fraction
inline constexpr int Llongfile = 8;
inline constexpr int Lshortfile = 16;
inline constexpr int Lmodule = 32;
inline constexpr int Llevel = 64;
inline constexpr int LstdFlags = Ldate | Ltime;
inline constexpr int Ldefault = Lmodule | Llevel | Lshortfile | LstdFlags;
inline constexpr int Lgeneral = Lmodule | Llevel | LstdFlags;

// Levels (the same values as the proxy library's).
using proxy::Ldebug;
using proxy::Lerror;
using proxy::Lfatal;
using proxy::Linfo;
using proxy::Lpanic;
using proxy::Lwarn;

inline constexpr int kLevels = 6;

// Where lines go: each Write hands over one whole line.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual ostrel::Error Write(std::string_view line) = 0;
};

// Writes to a file descriptor (not owned, never closed).
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  ostrel::Error Write(std::string_view line) override;

 private:
  int fd_;
};

// Keeps every line in memory (tests and diagnostics).
class MemorySink final : public Sink {
 public:
  ostrel::Error Write(std::string_view line) override;
  std::string Text() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class Logger final : public proxy::Logger {
 public:
  Logger(std::shared_ptr<Sink> out, std::string prefix, int flag, int level = Linfo);

  // Writes one line at `lvl` unless `lvl` is below the threshold. `calldepth` is kept for
  // callers that count frames; the caller's position comes from `where`.
  ostrel::Error Output(std::string_view reqId, int lvl, int calldepth, std::string_view s,
                       const std::source_location& where = std::source_location::current());

  // proxy::Logger: messages arriving through the interface carry no caller position.
  bool Enabled(int level) const override { return level >= Level.load(std::memory_order_relaxed); }
  void Log(int level, std::string_view message) override;

  void SetOutputLevel(int level);
  void SetOutput(std::shared_ptr<Sink> out);
  int Flags() const noexcept { return flag; }
  // Lines written so far at `level` (0 for a level outside 0-5).
  std::int64_t LevelStat(int level) const;

  std::atomic<int> Level;

 private:
  ostrel::Error outputAt(std::string_view reqId, int lvl, std::string_view file, int line, std::string_view s);

  mutable std::mutex mu;
  std::string prefix;
  int flag;
  std::shared_ptr<Sink> out;
  std::string buf;
  std::array<std::int64_t, kLevels> levelStats{};
};

// The standard logger: standard error, empty prefix, threshold Linfo, flags Lgeneral.
Logger& Std();
// The standard logger as the proxy library's Logger (never freed).
std::shared_ptr<proxy::Logger> StdLogger();

// Points the standard logger at `out`.
void SetOutput(std::shared_ptr<Sink> out);
// Sets the standard logger's threshold.
void SetOutputLevel(int level);

// Writes an error line through the standard logger (operands joined by single blanks).
template <class... A>
void Error(const A&... args) {
  Std().Output("", Lerror, 2, proxy::Sprint(args...) + "\n");
}

// Appends `i` in decimal, zero-padded to at least `wid` digits (no padding when wid < 0).
void itoa(std::string& buf, std::int64_t i, int wid);
// Appends the local time of `t` (seconds since the epoch) as "2024/03/09 - 07:05:01".
void timeFormat(std::string& buf, std::int64_t t);

}  // namespace ostrel::log
