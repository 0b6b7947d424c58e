// The command line of the r38 subcommands: one vocabulary, so that an option means the same
// thing wherever it appears. A new subcommand takes its options from here.
//
//   -o, --output=FILE     the file a subcommand makes (build, import, export)
//   -C, --directory=DIR   where extract writes its files, and import the images it names
//                         after recordings
//   -n, --no-clobber      keep existing files (extract, import)
//       --tape-directories  each tape's files in a directory of their own in DIR, one tape or
//                         many (extract)
//   -N, --name=NAME       the tape name (build; -n is its older spelling there)
//   -p, --phase=MODE      which way up the tape's levels are read or written: normal, reverse
//                         or auto where a tape is read (--polarity and inverted are older
//                         spellings of --phase and reverse)
//   -q, --quiet           errors only
//   -v, --verbose         also one line per file: output name, tape name, type, length and
//                         the addresses of machine-language programs
//       --json            one JSON document, with a version field, instead of the text
//       --channel=N       how a recording is read (every subcommand that reads a tape)
//       --hysteresis=F
//       --repair
//   -h, --help
//
// Options with a short form have their letter as getopt_long code. The others take theirs from
// LongOption, one enumeration for every subcommand, so that two options can never share a code.
#pragma once

#include <getopt.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "extract/phase_choice.h"

namespace r38::cli {

enum LongOption : int {
  OPT_JSON = 0x100,  // above every character a short option can be
  OPT_CHANNEL,
  OPT_HYSTERESIS,
  OPT_POLARITY,
  OPT_PAD_BLANKS,
  OPT_RATE,
  OPT_BAUD,
  OPT_SHAPE,
  OPT_BITS,
  OPT_SVG,
  OPT_FORMAT,
  OPT_HTML,
  OPT_PANEL,
  OPT_TAPE_DIRECTORIES,
  OPT_REPAIR,
};

inline constexpr option OUTPUT_OPTION{"output", required_argument, nullptr, 'o'};
inline constexpr option DIRECTORY_OPTION{"directory", required_argument, nullptr, 'C'};
inline constexpr option NO_CLOBBER_OPTION{"no-clobber", no_argument, nullptr, 'n'};
inline constexpr option PHASE_OPTION{"phase", required_argument, nullptr, 'p'};
inline constexpr option POLARITY_OPTION{"polarity", required_argument, nullptr, OPT_POLARITY};
inline constexpr option QUIET_OPTION{"quiet", no_argument, nullptr, 'q'};
inline constexpr option VERBOSE_OPTION{"verbose", no_argument, nullptr, 'v'};
inline constexpr option HELP_OPTION{"help", no_argument, nullptr, 'h'};
inline constexpr option JSON_OPTION{"json", no_argument, nullptr, OPT_JSON};
inline constexpr option CHANNEL_OPTION{"channel", required_argument, nullptr, OPT_CHANNEL};
inline constexpr option HYSTERESIS_OPTION{"hysteresis", required_argument, nullptr, OPT_HYSTERESIS};
inline constexpr option REPAIR_OPTION{"repair", no_argument, nullptr, OPT_REPAIR};
inline constexpr option END_OF_OPTIONS{nullptr, 0, nullptr, 0};

// -q and -v; the last one given counts.
enum class Verbosity { QUIET, NORMAL, VERBOSE };

// Where -v's lines go: standard output, unless it carries a document or data (--json, -o -).
std::FILE* verbose_stream(bool stdout_taken);

// The value of -p/--phase or --polarity (`code` says which was given): normal, reverse, or
// inverted (the older spelling of reverse), and auto where `automatic` allows it. Nothing, and
// the message in `why`, for anything else.
std::optional<PhaseChoice> phase_option(int code, std::string_view value, bool automatic,
                                        std::string& why);

// Lines of --help, aligned alike in every subcommand.
inline constexpr char PHASE_HELP[] =
    "  -p, --phase=MODE       normal, reverse, or auto (the default): the way up that finds\n"
    "                         more complete files, then more good blocks; normal on a tie\n";
inline constexpr char PHASE_WRITE_HELP[] =
    "  -p, --phase=MODE       normal (the default) or reverse: every level upside down\n";
inline constexpr char JSON_HELP[] =
    "      --json             print one JSON document instead of the text\n";
inline constexpr char COMMON_HELP[] =
    "  -q, --quiet            print errors only\n"
    "  -v, --verbose          also print one line per file: output name, tape name, type,\n"
    "                         length and machine-language addresses\n"
    "  -h, --help             show this help and exit\n";
inline constexpr char OLDER_SPELLINGS_HELP[] = "Older spellings, still accepted:\n";
inline constexpr char POLARITY_HELP[] =
    "      --polarity=MODE    the same as --phase; inverted is the same as reverse\n";

}  // namespace r38::cli
