#include "parleyd/cmd/flags.h"

#include <algorithm>

#include "base/text.h"

namespace parleyd::cmd {

const base::Error& FlagSet::ErrHelp() {
  static const base::Error* e = new base::Error(base::Error::New("flag: help requested"));
  return *e;
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& def, const std::string& usage) {
  *target = def;
  flags_.push_back(Flag{name, usage, false, target, nullptr, def});
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, const std::string& usage) {
  *target = def;
  flags_.push_back(Flag{name, usage, true, nullptr, target, def ? "true" : "false"});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

// Boolean spellings accepted after "=".
bool ParseBoolText(const std::string& s, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (s == t) return (*out = true), true;
  }
  for (const char* f : kFalse) {
    if (s == f) return (*out = false), true;
  }
  return false;
}

}  // namespace

base::Error FlagSet::parseOne(const std::vector<std::string>& args, size_t* i, bool* done) {
  const std::string& s = args[*i];
  if (s.size() < 2 || s[0] != '-') {
    *done = true;  // a non-flag (or "-" alone) ends the flags
    return {};
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++*i;
      *done = true;
      return {};
    }
  }
  std::string name = s.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return base::Error::New("bad flag syntax: " + s);
  }
  ++*i;
  bool has_value = false;
  std::string value;
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }
  const Flag* f = find(name);
  if (f == nullptr) {
    if (name == "help" || name == "h") return ErrHelp();
    return base::Error::New("flag provided but not defined: -" + name);
  }
  if (f->is_bool) {
    bool v = true;
    if (has_value && !ParseBoolText(value, &v)) {
      return base::Error::New("invalid boolean value " + base::Quote(value) + " for -" + name + ": parse error");
    }
    *f->boolean = v;
    return {};
  }
  if (!has_value) {
    if (*i >= args.size()) return base::Error::New("flag needs an argument: -" + name);
    value = args[*i];
    ++*i;
  }
  *f->str = value;
  return {};
}

base::Error FlagSet::Parse(const std::vector<std::string>& args, std::FILE* err) {
  rest_.clear();
  size_t i = 0;
  bool done = false;
  while (i < args.size() && !done) {
    base::Error e = parseOne(args, &i, &done);
    if (e) {
      if (!e.Is(ErrHelp())) std::fprintf(err, "%s\n", e.message().c_str());
      std::fputs(Usage().c_str(), err);
      return e;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (!f->is_bool) line += " string";
    // A short entry keeps its description on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->usage;
    if (!f->is_bool && !f->def.empty()) line += " (default " + base::Quote(f->def) + ")";
    if (f->is_bool && f->def == "true") line += " (default true)";
    out += line + "\n";
  }
  return out;
}

}  // namespace parleyd::cmd
