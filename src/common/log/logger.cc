/*
 * Implements the log sinks and the levelled Logger. Output and Log both end in outputAt, which
 * filters by threshold and counts the line for its level. Under the logger's mutex it builds
 * prefix, timestamp, request ID, level tag, file position and text in one reused buffer, then
 * hands the whole line to the sink in a single Write. Std is the process-wide logger, created on
 * first use and never destroyed.
 */
#include "common/log/logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace ostrel::log {

namespace {

constexpr std::string_view kLevelNames[kLevels] = {"[DEBUG]", "[INFO]", "[WARN]", "[ERROR]", "[PANIC]", "[FATAL]"};

}  // namespace

ostrel::Error FdSink::Write(std::string_view line) {
  while (!line.empty()) {
    // A write may take only part of the line, so the loop continues from where the last write
    // stopped. A write interrupted by a signal is retried.
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      // errno is saved before strerror, and its value is kept as a system error code for
      // classification.
      return ostrel::Error(std::string("write: ") + std::strerror(e), {e, boost::system::system_category()});
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

ostrel::Error MemorySink::Write(std::string_view line) {
  std::lock_guard lock(mu_);
  text_.append(line);
  return {};
}

std::string MemorySink::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

void MemorySink::Clear() {
  std::lock_guard lock(mu_);
  text_.clear();
}

void itoa(std::string& buf, std::int64_t i, int wid) {
  char b[24];
  int bp = sizeof b - 1;
  // Writes digits from the right end of the buffer. A negative width pads nothing; for example,
  // i=7 with wid=2 gives "07".
  while (i >= 10 || wid > 1) {
    --wid;
    std::int64_t q = i / 10;
    b[bp--] = static_cast<char>('0' + i - q * 10);
    i = q;
  }
  b[bp] = static_cast<char>('0' + i);
  buf.append(b + bp, sizeof b - bp);
}

void timeFormat(std::string& buf, std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  itoa(buf, tm.tm_year + 1900, 4);
  buf.push_back('/');
  itoa(buf, tm.tm_mon + 1, 2);
  buf.push_back('/');
  itoa(buf, tm.tm_mday, 2);
  buf.append(" - ");
  itoa(buf, tm.tm_hour, 2);
  buf.push_back(':');
  itoa(buf, tm.tm_min, 2);
  buf.push_back(':');
  itoa(buf, tm.tm_sec, 2);
}

Logger::Logger(std::shared_ptr<Sink> out, std::string prefix, int flag, int level)
    : Level(level), prefix(std::move(prefix)), flag(flag), out(std::move(out)) {}

ostrel::Error Logger::Output(std::string_view reqId, int lvl, int calldepth, std::string_view s,
                             const std::source_location& where) {
  if (lvl < Level.load(std::memory_order_relaxed)) return {};
  const char* file = where.file_name();
  int line = static_cast<int>(where.line());
  if (file == nullptr || *file == '\0') {
    file = "???";
    line = 0;
  }
  return outputAt(reqId, lvl, file, line, s);
}

void Logger::Log(int level, std::string_view message) { outputAt("", level, "???", 0, message); }

ostrel::Error Logger::outputAt(std::string_view reqId, int lvl, std::string_view file, int line, std::string_view s) {
  // Checked again because Log comes here directly without passing through Output.
  if (lvl < Level.load(std::memory_order_relaxed)) return {};
  // Levels outside the table are not written.
  if (lvl < 0 || lvl >= kLevels) return ostrel::Error("log: invalid level");
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));

  std::lock_guard lock(mu);
  // Counted even when no sink is set, so LevelStat reflects every accepted line.
  ++levelStats[lvl];
  buf.clear();
  if (!prefix.empty()) buf.append(prefix);
  if (flag & (Ldate | Ltime | Lmicroseconds)) {
    // Any of the three time flags gives the same second-resolution timestamp.
    timeFormat(buf, now);
    buf.push_back(' ');
  }
  if (!reqId.empty()) {
    buf.push_back('[');
    buf.append(reqId);
    buf.push_back(']');
  }
  if (flag & Llevel) buf.append(kLevelNames[lvl]);
  if (flag & (Lshortfile | Llongfile)) {
    if (flag & Lshortfile) {
      auto slash = file.rfind('/');
      // Keeps only the part after the last slash. A path whose only slash comes first, such as
      // "/a.cc", is left whole.
      if (slash != std::string_view::npos && slash > 0) file.remove_prefix(slash + 1);
    }
    buf.append(file);
    buf.push_back(':');
    itoa(buf, line, -1);
    buf.append(": ");
  }
  buf.append(s);
  // Adds a newline only when one is missing; an empty message gets none.
  if (!s.empty() && s.back() != '\n') buf.push_back('\n');
  if (!out) return {};
  return out->Write(buf);
}

void Logger::SetOutputLevel(int level) {
  std::lock_guard lock(mu);
  Level.store(level, std::memory_order_relaxed);
}

void Logger::SetOutput(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(mu);
  out = std::move(sink);
}

std::int64_t Logger::LevelStat(int level) const {
  if (level < 0 || level >= kLevels) return 0;
  std::lock_guard lock(mu);
  return levelStats[level];
}

Logger& Std() {
  // Allocated and never deleted, so logging still works while static objects are being destroyed.
  static Logger* std = new Logger(std::make_shared<FdSink>(STDERR_FILENO), "", Lgeneral, Linfo);
  return *std;
}

std::shared_ptr<proxy::Logger> StdLogger() {
  // The deleter does nothing, so the shared pointer never frees the standard logger.
  return std::shared_ptr<proxy::Logger>(&Std(), [](proxy::Logger*) {});
}

void SetOutput(std::shared_ptr<Sink> out) { Std().SetOutput(std::move(out)); }

void SetOutputLevel(int level) { Std().SetOutputLevel(level); }

}  // namespace ostrel::log
