/*
 * Resolves the values of the phase options to a PhaseChoice, and picks the stream that verbose
 * lines go to.
 */
#include "cli/r38/options.h"

namespace r38::cli {

std::FILE* verbose_stream(bool stdout_taken) {
  return stdout_taken ? stderr : stdout;
}

std::optional<PhaseChoice> phase_option(int code, std::string_view value, bool automatic,
                                        std::string& why) {
  if (value == "normal") return PhaseChoice::NORMAL;
  if (value == "reverse" || value == "inverted") return PhaseChoice::REVERSE;
  if (automatic && value == "auto") return PhaseChoice::AUTO;
  // Any code other than OPT_POLARITY, 'p' included, gets --phase in the message; the rejected
  // value itself is not quoted.
  why = code == OPT_POLARITY ? "--polarity" : "--phase";
  why += automatic ? " takes normal, reverse or auto" : " takes normal or reverse";
  return std::nullopt;
}

}  // namespace r38::cli
