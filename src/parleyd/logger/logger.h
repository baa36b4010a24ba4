// The standalone gateway's structured logger: every entry goes to standard
// error as one human-readable line (time, level, [name,] caller, message and
// the fields as one JSON object, separated by tabs) and, when a log file is
// configured, as one JSON object per line appended to that file (keys "l",
// "t", ["n",] "c", "msg", then the entry's fields). Both outputs drop entries
// below the configured level. Times are local ISO 8601 with milliseconds and
// a "+hhmm" offset; the caller is "<package dir>/<file>:<line>"; durations in
// fields are seconds (use Seconds()). The file is created 0600 in a directory
// created 0700.
//
// Thread safety: a Logger and the loggers derived from it with Named() share
// one lock; every entry is written whole, from any thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "parleyd/logx/logx.h"

namespace parleyd::logger {

using Level = logx::Level;
using Field = logx::Field;
using Fields = logx::Fields;
using logx::LevelName;

// A duration field written as seconds (a decimal number).
Field Seconds(std::string key, std::chrono::nanoseconds d);

// "debug", "info" (also ""), "warn", "error"; else "logger: unknown level %q".
base::Result<Level> ParseLevel(std::string_view text);

// Also a logx::Logger, so packages that log through that interface (the
// transports, the router) write to the same outputs; their entries carry no
// caller.
class Logger : public logx::Logger {
 public:
  struct Core;
  Logger(std::shared_ptr<Core> core, std::string name) : core_(std::move(core)), name_(std::move(name)) {}

  void Debug(std::string_view msg, const Fields& fields = {}, const char* file = __builtin_FILE(),
             int line = __builtin_LINE()) {
    LogAt(Level::kDebug, msg, fields, file, line);
  }
  void Info(std::string_view msg, const Fields& fields = {}, const char* file = __builtin_FILE(),
            int line = __builtin_LINE()) {
    LogAt(Level::kInfo, msg, fields, file, line);
  }
  void Warn(std::string_view msg, const Fields& fields = {}, const char* file = __builtin_FILE(),
            int line = __builtin_LINE()) {
    LogAt(Level::kWarn, msg, fields, file, line);
  }
  void Error(std::string_view msg, const Fields& fields = {}, const char* file = __builtin_FILE(),
             int line = __builtin_LINE()) {
    LogAt(Level::kError, msg, fields, file, line);
  }
  // An entry whose caller is given explicitly (for adapters that log on
  // behalf of their own caller).
  void LogAt(Level level, std::string_view msg, const Fields& fields, const char* file, int line);

  void Log(Level level, std::string_view msg, const Fields& fields) override {
    LogAt(level, msg, fields, nullptr, 0);
  }

  bool Enabled(Level level) const;
  // A logger writing to the same outputs with the name "n" (joined with "."
  // to this logger's name).
  std::shared_ptr<Logger> Named(const std::string& name) const;
  // Flushes the outputs to stable storage (the file) and the console.
  void Sync();

 private:
  std::shared_ptr<Core> core_;
  std::string name_;
};

// A logger that writes nothing.
std::shared_ptr<Logger> Discard();

struct NewResult {
  std::shared_ptr<Logger> logger;  // never null (a discarding one on error)
  base::Error error;
};

// Options for tests: the console stream and the clock.
struct Options {
  std::FILE* console = stderr;
  std::function<std::chrono::system_clock::time_point()> now;
};

// Parses the level, builds the console output and, when file is non-empty,
// the JSON file output ("create log dir: %w", "open log file: %w").
NewResult New(std::string_view level, const std::string& file, const Options& opts = {});

// "2026-01-31T09:05:01.250+0800" in the local time zone.
std::string FormatLocalTime(std::chrono::system_clock::time_point t);
// "<dir>/<file>:<line>" from a source path; "" without one.
std::string FormatCaller(const char* file, int line);

}  // namespace parleyd::logger
