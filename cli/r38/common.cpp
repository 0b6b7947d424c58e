#include "cli/r38/common.h"

#include <getopt.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/common/printable.h"

namespace r38::cli {

void report(std::string_view what, std::string_view why) {
  std::fflush(stdout);
  // `what` names a file, perhaps after a name stored on the tape: never raw bytes to a terminal.
  const std::string name = printable(what);
  std::fprintf(stderr, "r38: %s: %.*s\n", name.c_str(), static_cast<int>(why.size()), why.data());
}

int usage_error(std::string_view command, std::string_view why) {
  report(command, why);
  std::fprintf(stderr, "Try 'r38 %.*s --help' for more information.\n",
               static_cast<int>(command.size()), command.data());
  return EXIT_ERROR;
}

std::string option_problem(int c, char** argv) {
  std::string option = argv[optind - 1];
  if (optopt != 0 && !option.starts_with("--")) option = std::string("-") + char(optopt);
  if (const auto equals = option.find('='); equals != std::string::npos) option.resize(equals);
  if (c == ':') return "option '" + option + "' needs a value";
  return "unknown option '" + option + "'";
}

int parse_options(std::string_view command, int argc, char** argv, const char* short_options,
                  const option* long_options, void (*help)(), const OptionHandler& take) {
  // The subcommands run many times in one process (the tests, the fuzz targets): 0 starts
  // getopt afresh, forgetting even where an earlier parse stopped inside a group of short
  // options, which 1 would not.
  optind = 0;
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1;) {
    if (c == 'h') {
      help();
      return 0;
    }
    const int taken = take(c, optarg);
    if (taken == OPTION_UNKNOWN) return usage_error(command, option_problem(c, argv));
    if (taken != OPTION_TAKEN) return taken;
  }
  return OPTION_TAKEN;
}

bool stdout_ok() {
  // A write that failed inside printf or fputs leaves its reason in errno and nothing in the
  // buffer, so the flush itself may fail without one: the earlier reason is the real one.
  const int earlier = errno;
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  static bool reported = false;
  if (!reported) {
    report("standard output", std::strerror(errno ? errno : earlier ? earlier : EIO));
    reported = true;
  }
  return false;
}

void print_input_heading(std::string_view name, bool first) {
  std::printf("%s%s:\n", first ? "" : "\n", printable(name).c_str());
}

std::string counted(long long count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

void print_json_error_line(int version, const char* key, const std::string& tape,
                           std::string_view why) {
  nlohmann::ordered_json line;
  line["version"] = version;
  line[key] = tape;
  line["error"] = std::string(why);
  const std::string text =
      line.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  std::fputs(text.c_str(), stdout);
}

std::string name_after_input(const std::string& input, const std::string& suffix,
                             std::set<std::string>& taken) {
  std::string base =
      input == "-" ? "stdin" : std::filesystem::path(input).filename().stem().string();
  if (base.empty() || base == "." || base == "..") base = "tape";
  std::string name = base + suffix;
  for (int n = 1; taken.contains(name); ++n) name = base + "-" + std::to_string(n) + suffix;
  taken.insert(name);
  return name;
}

std::optional<unsigned> parse_number(std::string_view text, unsigned max) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  } else if (text.starts_with("$")) {
    text.remove_prefix(1);
    base = 16;
  }
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > max) {
    return std::nullopt;
  }
  return value;
}

}  // namespace r38::cli
