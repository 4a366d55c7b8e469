// Command-line option parsing.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "imagelib.h"
#include "printable.h"
#include "startup.h"

namespace {

// The options every program has, spelled like the table's own: any
// unambiguous prefix of either works, and either can be the value of an
// option that takes one.
constexpr std::int32_t kOptionHelp = -1;
constexpr std::int32_t kOptionVersion = -2;
const OptionEntry kBuiltins[] = {{'h', "help", kOptionHelp, nullptr, 0},
                                 {'V', "version", kOptionVersion, nullptr, 0},
                                 {0, nullptr, kOptionEnd, nullptr, 0}};

// Finds the entry that `name` (without dashes or value) stands for, in the
// table or among the built-in options: a short name, a whole long name, or
// a prefix of exactly one long name.
const OptionEntry* FindOption(const OptionEntry* table, std::string_view name, const char* arg) {
  const OptionEntry* tables[] = {table, kBuiltins};
  if (name.size() == 1) {
    for (const OptionEntry* t : tables) {
      for (const OptionEntry* e = t; e->kind != kOptionEnd; ++e) {
        if (e->short_name != 0 && e->short_name == name[0]) return e;
      }
    }
  }
  const OptionEntry* match = nullptr;
  int matches = 0;
  for (const OptionEntry* t : tables) {
    for (const OptionEntry* e = t; e->kind != kOptionEnd; ++e) {
      if (e->long_name == nullptr) continue;
      const std::string_view long_name = e->long_name;
      if (long_name == name) return e;
      if (!name.empty() && long_name.substr(0, name.size()) == name) {
        match = e;
        ++matches;
      }
    }
  }
  if (matches > 1)
    pm_error("ambiguous option '%s' (try '%s --help')", Printable(arg).c_str(), pm_progname());
  if (matches == 0)
    pm_error("unknown option '%s' (try '%s --help')", Printable(arg).c_str(), pm_progname());
  return match;
}

}  // namespace

void optParseOptions(int* argc, char** argv, OptionEntry* table, int /*flags*/) {
  const int count = *argc;
  int kept = count > 0 ? 1 : 0;
  bool options_ended = false;
  for (int i = 1; i < count; ++i) {
    char* arg = argv[i];
    if (options_ended || arg[0] != '-' || arg[1] == '\0') {
      argv[kept++] = arg;
      continue;
    }
    if (std::strcmp(arg, "--") == 0) {
      options_ended = true;
      continue;
    }
    const char* name = arg + (arg[1] == '-' ? 2 : 1);
    const char* equals = std::strchr(name, '=');
    const std::string_view key(
        name, equals != nullptr ? static_cast<std::size_t>(equals - name) : std::strlen(name));
    const OptionEntry* option = FindOption(table, key, arg);
    if (option->kind == kOptionHelp || option->kind == kOptionVersion ||
        option->kind == kOptionFlag) {
      if (equals != nullptr) {
        pm_error("option '%s' takes no value (try '%s --help')", Printable(arg).c_str(),
                 pm_progname());
      }
      if (option->kind == kOptionFlag) {
        *static_cast<int*>(option->destination) = 1;
        continue;
      }
      if (option->kind == kOptionHelp) PrintUsageAndExit();
      PrintVersionAndExit();
    }
    if (option->kind != kOptionString) {
      pm_error("option '%s' has an unsupported kind %d", Printable(arg).c_str(),
               static_cast<int>(option->kind));
    }
    const char* value = nullptr;
    if (equals != nullptr) {
      value = equals + 1;
    } else if (i + 1 < count) {
      value = argv[++i];
    } else {
      pm_error("option '%s' needs a value (try '%s --help')", Printable(arg).c_str(),
               pm_progname());
    }
    *static_cast<const char**>(option->destination) = value;
  }
  if (kept < count) argv[kept] = nullptr;
  *argc = kept;
}
