// What every r38 subcommand shares: exit statuses, error messages, option values.
#pragma once

#include <getopt.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "audio/clock_time.h"

namespace r38::cli {

// Exit statuses of r38, the same for every subcommand.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_DAMAGED = 1;  // the tape holds damaged or incomplete files
inline constexpr int EXIT_ERROR = 2;    // a usage error, or input or output failed

// The status of a run over several inputs: the worst of theirs.
inline int worst_status(int a, int b) {
  return a > b ? a : b;
}

// Why a tape or recording in which not a single block was found ends with EXIT_DAMAGED.
inline constexpr char NO_TAPE_SIGNAL[] =
    "no tape signal found: not a single block, good or damaged";

// "r38: <what>: <why>" on standard error, bytes of `what` outside printable ASCII as \xHH.
void report(std::string_view what, std::string_view why);
// The same, followed by a hint to the subcommand's --help; returns EXIT_ERROR.
int usage_error(std::string_view command, std::string_view why);

// What a subcommand's handler of one option returns to parse_options: the option was taken, it
// is none of the subcommand's, or (any status from 0 up) the run ends with that status, the
// handler having reported why.
inline constexpr int OPTION_TAKEN = -1;
inline constexpr int OPTION_UNKNOWN = -2;
using OptionHandler = std::function<int(int code, const char* value)>;

// The one option loop of every subcommand: getopt_long over `argv` with the subcommand's
// `short_options` (which begin with ':', after a '-' where file names are handed over in place)
// and `long_options`, each option handed to `take`. -h and --help print `help`; an option
// `take` does not know is a usage error. Returns OPTION_TAKEN when every option was taken
// (optind then stands on the first operand), or the status to end the run with.
int parse_options(std::string_view command, int argc, char** argv, const char* short_options,
                  const option* long_options, void (*help)(), const OptionHandler& take);

// What was wrong with the option getopt_long just refused (it returned `c`, ':' or '?'), for
// usage_error. The option parsers run with opterr = 0 and a leading ':' in their short options.
std::string option_problem(int c, char** argv);

// Flushes standard output; reports a failure and returns false when it could not be written.
bool stdout_ok();

// With several inputs, what comes before each one's text: its name on a line of its own, as
// ls heads each directory, and a blank line between one input and the next.
void print_input_heading(std::string_view name, bool first);

// With --json over several tapes (JSON Lines): the line of a tape that could not be read, with
// the document's `version`, the tape under `key` and `error` saying why, so that a report over
// many tapes counts it too.
void print_json_error_line(int version, const char* key, const std::string& tape,
                           std::string_view why);

// The name of what a run over several inputs makes of `input`: its file name without folders
// and extension ("stdin" for -), followed by `suffix`. A name an earlier input of the run took
// (it is in `taken`, where the new one is added) gets -1, -2 and so on before the suffix.
std::string name_after_input(const std::string& input, const std::string& suffix,
                             std::set<std::string>& taken);

// `count` and its noun, singular for one: "1 file", "2 files".
std::string counted(long long count, std::string_view one, std::string_view many);

// A position or length in time as text, the same in every subcommand (see audio/clock_time.h).
using audio::clock_time;

// A 16-bit address or number: hexadecimal as 0x1000 or $1000, otherwise decimal.
std::optional<unsigned> parse_number(std::string_view text, unsigned max = 0xFFFF);

}  // namespace r38::cli
