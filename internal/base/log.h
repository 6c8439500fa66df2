// The one logger: text lines of key=value pairs to standard error and a log
// file, like
//   time=2026-12-21T05:37:15.123Z level=INFO msg="runner: connected to the hub" key=value
// Messages begin with the part's prefix ("runner: "). Bearer tokens and
// sign-in links are hidden in every message and value before it is written.
#pragma once

#include <concepts>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"

namespace varnel {

// One key=value pair of a log line. The value is kept as its text.
struct LogAttr {
  LogAttr(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogAttr(std::string_view k, const std::string& v) : key(k), value(v) {}
  LogAttr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  LogAttr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) LogAttr(std::string_view k, T v)
      : key(k), value(std::to_string(v)) {}
  LogAttr(std::string_view k, double v);
  LogAttr(std::string_view k, const Error& v) : key(k), value(v.message()) {}
  LogAttr(std::string_view k, Duration v);
  template <typename Rep, typename Period>
  requires(!std::same_as<std::chrono::duration<Rep, Period>, Duration>)
      LogAttr(std::string_view k, std::chrono::duration<Rep, Period> v)
      : LogAttr(k, std::chrono::duration_cast<Duration>(v)) {}

  std::string key;
  std::string value;
};

enum class LogLevel { kDebug, kInfo, kWarn, kError };

// Thread-safe; lines are written whole.
class Logger {
 public:
  // The log file is moved to <file>.old first when it is past this size.
  static constexpr long long kRotateSize = 5 * 1024 * 1024;

  // Lines go to standard error and to `file_path` (appended, mode 0600; its
  // folder is made 0700 when missing). When the file cannot be opened, to
  // standard error alone.
  static std::shared_ptr<Logger> Open(const std::string& file_path);
  static std::shared_ptr<Logger> Stderr();
  // Keeps the lines in memory (and writes nowhere); for tests.
  static std::shared_ptr<Logger> Memory();

  // The process-wide logger (standard error until SetDefault).
  static std::shared_ptr<Logger> Default();
  static void SetDefault(std::shared_ptr<Logger> logger);

  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {});
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs);

  // The clock whose wall time stamps the lines (the real one by default).
  void SetClock(const Clock* clock);

  // What a Memory logger kept, one line each without the newline.
  std::vector<std::string> Lines() const;
  // True when a kept line's message contains `msg_substring`.
  bool Has(std::string_view msg_substring) const;
  // True when lines also go to a file (Open succeeded).
  bool HasFile() const;

  // The line as written (without the newline); for tests and tools.
  static std::string FormatLine(WallTime t, LogLevel level, std::string_view msg,
                                std::initializer_list<LogAttr> attrs);

  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

 private:
  enum class Sink { kStderr, kMemory };
  explicit Logger(Sink sink) : sink_(sink) {}

  // Constant after construction.
  const Sink sink_;
  int file_fd_ = -1;
  // Held only across the write(2) calls of one line, so that lines longer
  // than a pipe's atomic size stay whole on standard error; it guards no
  // state and nothing is called under it.
  Mutex write_mu_;
  mutable Mutex mu_;
  const Clock* clock_ VARNEL_GUARDED_BY(mu_) = nullptr;
  std::vector<std::string> lines_ VARNEL_GUARDED_BY(mu_);
  std::vector<std::string> messages_ VARNEL_GUARDED_BY(mu_);
};

}  // namespace varnel
