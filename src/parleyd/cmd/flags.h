// FlagSet parses the flags of one developer subcommand with the usual
// command-line conventions: one or two leading dashes; a value after "=" or
// as the next argument (a boolean takes no next argument, only "=value");
// parsing stops at "--" (consumed), a lone "-" or the first non-flag, and the
// remaining arguments are kept in Rest(). On an unknown flag, a missing or bad
// value, or -h/-help/--help, Parse writes the message (none for help) and the
// usage listing to the error stream and returns an error; the command then
// exits with status 2 (kFlagErrorExit).
//
// Thread safety: a FlagSet is used by one thread.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/error.h"

namespace parleyd::cmd {

inline constexpr int kFlagErrorExit = 2;

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Registers a text flag; *target starts at def.
  void String(const std::string& name, std::string* target, const std::string& def, const std::string& usage);
  // Registers a boolean flag; *target starts at def.
  void Bool(const std::string& name, bool* target, bool def, const std::string& usage);

  // Parses args (the arguments after the command word). Returns success, or
  // ErrHelp() for a help request, or the parse error; in both error cases the
  // message and usage have been written to err.
  base::Error Parse(const std::vector<std::string>& args, std::FILE* err);

  // "Usage of <name>:" and one entry per flag, sorted by name.
  std::string Usage() const;
  const std::vector<std::string>& Rest() const { return rest_; }

  // The error returned for -h / -help.
  static const base::Error& ErrHelp();

 private:
  struct Flag {
    std::string name;
    std::string usage;
    bool is_bool = false;
    std::string* str = nullptr;
    bool* boolean = nullptr;
    std::string def;
  };
  const Flag* find(const std::string& name) const;
  base::Error parseOne(const std::vector<std::string>& args, size_t* i, bool* done);

  std::string name_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace parleyd::cmd
