/*
 * Formats log lines and sends them to standard error, an optional file, or memory. Log drops debug
 * entries, copies the clock pointer under mu_, and builds the line with no lock held. It then
 * stores the line under mu_ or writes it under write_mu_. The process-wide logger is a shared
 * pointer behind a mutex of its own, so replacing it does not disturb callers that still hold the
 * previous one.
 */
#include "internal/base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "internal/base/file.h"
#include "internal/base/format.h"

namespace varnel {

LogAttr::LogAttr(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}
LogAttr::LogAttr(std::string_view k, Duration v) : key(k), value(FormatDuration(v)) {}

namespace {

Mutex g_default_mu;
// Built on first use. It returns a reference to the pointer itself so that SetDefault can exchange
// it in place, so callers must hold g_default_mu while they use the reference.
std::shared_ptr<Logger>& defaultLogger() {
  static std::shared_ptr<Logger> logger = Logger::Stderr();
  return logger;
}

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  // Reached when the value matches no enumerator, such as a cast integer.
  return "INFO";
}

// A value stands bare unless a reader could mistake where it ends: empty
// text, a space, "=", or anything Quote would escape (quotes, backslashes,
// control characters, invalid UTF-8).
void appendValue(std::string& line, std::string_view v) {
  // Quoting adds two characters, so any larger growth means something was escaped. A three-byte a,
  // newline, b becomes six characters rather than five, and the quoted form is used.
  std::string q = Quote(v);
  if (v.empty() || v.find_first_of(" =") != std::string_view::npos || q.size() != v.size() + 2) {
    line += q;
  } else {
    line.append(v);
  }
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal arrived before any byte was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // a log that cannot be written must not stop the program
    }
    // write may take part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string Logger::FormatLine(WallTime t, LogLevel level, std::string_view msg,
                               std::initializer_list<LogAttr> attrs) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 too, which keeps millis within 0 to 999. For -1 ms, (-1 -
  // 999) / 1000 gives second -1 and 999 ms; plain division would give second 0 and -1 ms.
  const std::time_t secs = static_cast<std::time_t>(since >= 0 ? since / 1000 : (since - 999) / 1000);
  const long long millis = since - static_cast<long long>(secs) * 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  std::string line =
      fmt::format("time={:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z level={} msg=", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, levelName(level));
  // Secrets are hidden in the raw text, before quoting can put escapes into it.
  appendValue(line, HideSecrets(msg));
  for (const LogAttr& a : attrs) {
    line += ' ';
    appendValue(line, a.key);
    line += '=';
    appendValue(line, HideSecrets(a.value));
  }
  return line;
}

std::shared_ptr<Logger> Logger::Open(const std::string& file_path) {
  const size_t slash = file_path.rfind('/');
  // A bare file name or a file directly under the root has no folder to make. A failure here is
  // ignored because the open below then fails as well.
  if (slash != std::string::npos && slash > 0) (void)MakeDirs(file_path.substr(0, slash), 0700);
  struct stat st;
  // The comparison is strict, so a file of exactly kRotateSize stays. rename replaces an earlier
  // .old, which leaves one old log at most.
  if (::stat(file_path.c_str(), &st) == 0 && st.st_size > kRotateSize)
    (void)::rename(file_path.c_str(), (file_path + ".old").c_str());
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Logger> logger(new Logger(Sink::kStderr));
  // A failed open leaves -1, the value that Log, HasFile and the destructor take as no file. The
  // descriptor is set before the logger is shared, so later reads need no lock.
  logger->file_fd_ = ::open(file_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  return logger;
}

std::shared_ptr<Logger> Logger::Stderr() { return std::shared_ptr<Logger>(new Logger(Sink::kStderr)); }
std::shared_ptr<Logger> Logger::Memory() { return std::shared_ptr<Logger>(new Logger(Sink::kMemory)); }

std::shared_ptr<Logger> Logger::Default() {
  MutexLock lock(g_default_mu);
  // The caller gets its own reference, which keeps the logger alive if SetDefault replaces it
  // meanwhile.
  return defaultLogger();
}

void Logger::SetDefault(std::shared_ptr<Logger> logger) {
  if (!logger) logger = Stderr();
  // Declared before the lock so that it is destroyed after the unlock: if this was the last
  // reference, the old logger's file is closed outside the mutex.
  std::shared_ptr<Logger> old;
  MutexLock lock(g_default_mu);
  old = std::exchange(defaultLogger(), std::move(logger));
}

Logger::~Logger() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

void Logger::Debug(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  Log(LogLevel::kDebug, msg, attrs);
}
void Logger::Info(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  Log(LogLevel::kInfo, msg, attrs);
}
void Logger::Warn(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  Log(LogLevel::kWarn, msg, attrs);
}
void Logger::Error(std::string_view msg, std::initializer_list<LogAttr> attrs) {
  Log(LogLevel::kError, msg, attrs);
}

// The pointer is not owned, so the clock must outlive its use here. Null brings back the system
// clock.
void Logger::SetClock(const Clock* clock) {
  MutexLock lock(mu_);
  clock_ = clock;
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) {
  if (level < LogLevel::kInfo) return;
  const Clock* clock;
  {
    // Copied out so that Wall() runs without mu_ held.
    MutexLock lock(mu_);
    clock = clock_;
  }
  const WallTime now = clock ? clock->Wall() : std::chrono::system_clock::now();
  std::string line = FormatLine(now, level, msg, attrs);
  if (sink_ == Sink::kMemory) {
    MutexLock lock(mu_);
    lines_.push_back(std::move(line));
    // Kept apart from the full line so that Has matches message text and not attributes or the
    // time stamp.
    messages_.push_back(HideSecrets(msg));
    return;
  }
  // The newline joins the line before writing, and one lock covers both outputs, so they receive
  // lines in the same order.
  line += '\n';
  MutexLock lock(write_mu_);
  writeAll(STDERR_FILENO, line);
  if (file_fd_ >= 0) writeAll(file_fd_, line);
}

std::vector<std::string> Logger::Lines() const {
  MutexLock lock(mu_);
  return lines_;
}

bool Logger::Has(std::string_view msg_substring) const {
  MutexLock lock(mu_);
  for (const auto& m : messages_)
    if (m.find(msg_substring) != std::string::npos) return true;
  return false;
}

bool Logger::HasFile() const { return file_fd_ >= 0; }

}  // namespace varnel
