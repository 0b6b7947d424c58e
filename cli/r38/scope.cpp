// r38 scope: why a tape does not read. The spread of its half-cycles against the bit decision,
// its speed along the tape and where its damaged blocks lie, as text, JSON, an SVG picture
// (scope_svg.cpp) or a page that looks closely at every bad spot (scope_html.cpp).
#include "audio/scope.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/common/output_file.h"
#include "cli/common/printable.h"
#include "cli/r38/catalogue_view.h"
#include "cli/r38/common.h"
#include "cli/r38/options.h"
#include "cli/r38/recording.h"
#include "cli/r38/scope_render.h"
#include "input/tape.h"
#include "input/tape_scan.h"

namespace r38::cli {
namespace {

constexpr char COMMAND[] = "scope";

void print_help() {
  std::printf(
      "Usage: r38 scope [OPTION]... TAPE...\n"
      "Show why a tape reads badly: the lengths of its half-cycles against the point\n"
      "where bits are decided, its speed along the tape, and where each damaged block\n"
      "begins and ends (as h:mm:ss.mmm, and in samples for a recording) so that the spot\n"
      "can be mended. It also says which files the blocks make are intact, incomplete or\n"
      "uncertain (a block of a recording passed its checksum, but its reading is not\n"
      "trusted).\n"
      "TAPE is a tape image or an audio recording; - is standard input. Several tapes are\n"
      "reported one after another (with --json, one document per line).\n\n"
      "      --svg=FILE         draw it as a picture (SVG) instead of the text; one tape\n"
      "                         only; - is standard output\n"
      "      --html=FILE        write one self-contained page instead of the text: the\n"
      "                         picture, the list of bad spots and, for a recording, a\n"
      "                         panel for each damaged, lost, uncertain or repaired block\n"
      "                         (the first 16) with the signal, the slicer's thresholds,\n"
      "                         every half-cycle, bit and byte, and the first byte that\n"
      "                         went wrong; one tape only; - is standard output. The\n"
      "                         recording is read a second time for the panels (from a\n"
      "                         pipe, it is kept in $TMPDIR meanwhile)\n"
      "      --panel=WHERE      one more panel on the page: a time along the tape (seconds,\n"
      "                         or h:mm:ss.mmm as the report gives it) or block:N, the Nth\n"
      "                         block read; may be given again\n"
      "%s%s%s"
      "Recordings:\n"
      "%s%s%s\n"
      "Exit status: 0 when every block read well and belongs to an intact file, 1 when a\n"
      "block was damaged, uncertain or lost, a file is not intact, a good block belongs to\n"
      "no file (a header was lost) or no block was found at all, 2 on errors; with several\n"
      "tapes, the worst of theirs.\n",
      PHASE_HELP, JSON_HELP, COMMON_HELP, RECORDING_OPTIONS_HELP, OLDER_SPELLINGS_HELP,
      POLARITY_HELP);
}

// The version of the --json document's layout; raised only when a field changes meaning or goes.
constexpr int SCOPE_JSON_VERSION = 2;

struct SpeedRange {
  double low = 0, high = 0, first = 0, last = 0;
};

SpeedRange speed_range(const audio::ScopeReport& r) {
  SpeedRange s;
  if (r.speed.empty()) return s;
  s.low = s.high = r.speed.front().baud;
  for (const auto& p : r.speed) {
    s.low = std::min(s.low, p.baud);
    s.high = std::max(s.high, p.baud);
  }
  s.first = r.speed.front().baud;
  s.last = r.speed.back().baud;
  return s;
}

// A file's name and what it is written as, for the report.
std::string file_title(const CatalogueFile& file) {
  const std::string output(file.output_name);
  return "\"" + escape_name(file.file_name.data(), file.name_length) + "\" (" +
         escape_name(reinterpret_cast<const std::uint8_t*>(output.data()), output.size()) + ")";
}

void print_text(const std::string& source, const audio::ScopeReport& r,
                const TapeCatalogue& catalogue, bool automatic) {
  if (r.recording) {
    std::printf("tape       %s (%s, %.0f Hz, %s)\n", printable(source).c_str(), r.format.c_str(),
                r.sample_rate, clock_time(r.seconds).c_str());
  } else {
    std::printf("tape       %s (tape image, %s at %.0f baud)\n", printable(source).c_str(),
                clock_time(r.seconds).c_str(), audio::NOMINAL_BAUD);
  }
  std::printf("phase      %s%s\n", phase_name(r.phase), automatic ? " (auto)" : "");
  const SpeedRange s = speed_range(r);
  // Without a single block, what the half-cycles suggest is no tape's speed (noise has one).
  if (r.good_blocks == 0 && r.damaged_total == 0 && r.uncertain_total == 0) {
    std::puts("speed      none: no block was read");
  } else if (!r.speed.empty()) {
    double drift = 100 * (s.last - s.first) / s.first;
    if (std::abs(drift) < 0.05) drift = 0;  // no "-0.0"
    std::printf("speed      %.0f baud at the start, %.0f at the end (%+.1f %%), %.0f to %.0f\n",
                s.first, s.last, drift, s.low, s.high);
  }
  // The bit is sampled 312 ticks after the rising edge, within the 35th count: runs of 35
  // counts or more still stand then, shorter ones have ended.
  const double decision = std::ceil(audio::DECISION_COUNT);
  std::printf("clusters   short %.1f counts, long %.1f counts; bits are decided at count %.0f\n",
              r.short_half_cycle, r.long_half_cycle, decision);
  std::printf("blocks     %d good, %zu damaged", r.good_blocks, r.damaged_total);
  if (r.uncertain_total > 0) std::printf(", %zu uncertain", r.uncertain_total);
  // Only a recording can show a block lost: its lead-in and data were heard.
  if (!r.lost.empty())
    std::printf(", %zu lost (a lead-in and data heard, no block read)", r.lost.size());
  std::printf("\n");
  const long files = catalogue.file_count();
  const long intact = catalogue.intact_files();
  const long uncertain = catalogue.uncertain_files();
  std::printf("files      %ld: %ld intact, %ld incomplete, %ld uncertain\n", files, intact,
              files - intact - uncertain, uncertain);
  if (const long headerless = catalogue.headerless_block_count(); headerless > 0) {
    std::printf("           a header was lost: %ld good %s outside any file\n", headerless,
                headerless == 1 ? "block lies" : "blocks lie");
  }

  std::printf("\nhalf-cycles by length in counts\n  counts  %-32s %-32s\n", "high", "low");
  // Two counts a row.
  const auto pair = [](const std::vector<std::size_t>& bins, std::size_t i) {
    return bins[i] + (i + 1 < bins.size() ? bins[i + 1] : 0);
  };
  std::size_t most = 1;
  for (std::size_t i = 1; i < audio::SCOPE_BINS; i += 2)
    most = std::max({most, pair(r.high, i), pair(r.low, i)});
  constexpr int WIDTH = 30;
  const auto bar = [&](std::size_t n) {
    const int len = static_cast<int>(std::lround(static_cast<double>(n) * WIDTH / most));
    return std::string(static_cast<std::size_t>(len), '#') +
           std::string(static_cast<std::size_t>(WIDTH - len), ' ');
  };
  for (std::size_t i = 1; i < audio::SCOPE_BINS; i += 2) {
    const std::size_t high = pair(r.high, i);
    const std::size_t low = pair(r.low, i);
    const bool last = i + 2 >= audio::SCOPE_BINS;
    std::string mark;
    const auto in_row = [&](double count) { return count >= i && (last || count < i + 2); };
    if (in_row(r.short_half_cycle)) mark += " <- short";
    if (in_row(r.long_half_cycle)) mark += " <- long";
    if (in_row(decision)) mark += " <- decision";
    char label[16];
    std::snprintf(label, sizeof label, last ? "%zu+" : "%zu-%zu", i, i + 1);
    std::printf("  %-6s |%s| |%s|%s\n", label, bar(high).c_str(), bar(low).c_str(), mark.c_str());
  }
  // The blocks kept of a kind, each where it begins and ends, and how many more there were.
  const auto list_blocks = [](const char* title,
                              const std::vector<audio::ScopeReport::Damage>& kept,
                              std::size_t total) {
    if (!kept.empty()) std::printf("\n%s\n", title);
    for (const auto& d : kept) {
      std::printf("  from %s (type 0x%02X, image offset 0x%llX)\n", where(d).c_str(), d.type & 0xFF,
                  static_cast<unsigned long long>(d.offset));
    }
    if (total > kept.size()) {
      std::printf("  and %zu more, not listed: only the first %zu are kept\n", total - kept.size(),
                  kept.size());
    }
  };
  list_blocks("damaged blocks", r.damaged, r.damaged_total);
  list_blocks("uncertain blocks (their checksum passed, but their reading is not trusted)",
              r.uncertain, r.uncertain_total);
  if (intact < files) std::printf("\nfiles not intact\n");
  catalogue.for_each_file([&](const CatalogueFile& file) {
    if (file.intact()) return;
    std::printf("  %s: %s\n", file_title(file).c_str(), file_status(file));
  });
  if (!r.lost.empty()) std::printf("\nlost blocks\n");
  for (const auto& lost : r.lost) {
    std::printf("  after the lead-in ending at %s, sample %.0f\n", clock_time(lost.seconds).c_str(),
                lost.sample);
  }
}

std::string scope_json(const std::string& source, const audio::ScopeReport& r,
                       const TapeCatalogue& catalogue, const std::vector<double>& file_seconds,
                       bool automatic, bool one_line) {
  using nlohmann::ordered_json;
  ordered_json doc;
  doc["version"] = SCOPE_JSON_VERSION;
  doc["tape"] = source;
  doc["kind"] = r.recording ? "recording" : "image";
  if (r.recording) {
    doc["format"] = r.format;
    doc["sample_rate"] = r.sample_rate;
  } else {
    doc["nominal_baud"] = audio::NOMINAL_BAUD;  // an image's times are given at this speed
  }
  doc["seconds"] = r.seconds;
  doc["phase"] = phase_name(r.phase);
  doc["phase_automatic"] = automatic;
  doc["clusters"] = {{"short", r.short_half_cycle},
                     {"long", r.long_half_cycle},
                     {"decision", audio::DECISION_COUNT}};
  doc["histogram"] = {{"high", r.high}, {"low", r.low}};
  ordered_json speed = ordered_json::array();
  for (const auto& p : r.speed) speed.push_back({{"seconds", p.seconds}, {"baud", p.baud}});
  doc["speed"] = std::move(speed);
  doc["good_blocks"] = r.good_blocks;
  // Where each block kept of a kind begins and ends.
  const auto places = [](const std::vector<audio::ScopeReport::Damage>& kept) {
    ordered_json list = ordered_json::array();
    for (const auto& d : kept) {
      list.push_back({{"offset", d.offset},
                      {"type", d.type & 0xFF},
                      {"seconds", d.seconds},
                      {"end_seconds", d.end_seconds}});
      if (d.sample >= 0) {
        list.back()["sample"] = d.sample;
        list.back()["end_sample"] = d.end_sample;
      }
    }
    return list;
  };
  doc["damaged_blocks"] = places(r.damaged);
  // Beyond the first SCOPE_DAMAGED_KEPT, damaged blocks are counted, not listed.
  if (r.damaged_total > r.damaged.size()) {
    doc["damaged_blocks_not_listed"] = r.damaged_total - r.damaged.size();
  }
  // A recording's blocks that passed their checksum on too little evidence.
  doc["uncertain_blocks"] = places(r.uncertain);
  if (r.uncertain_total > r.uncertain.size()) {
    doc["uncertain_blocks_not_listed"] = r.uncertain_total - r.uncertain.size();
  }
  // Every file, as far as SCOPE_DAMAGED_KEPT of them, and what became of it.
  ordered_json files = ordered_json::array();
  catalogue.for_each_file([&](const CatalogueFile& file) {
    if (files.size() == audio::SCOPE_DAMAGED_KEPT) return;
    const std::string output(file.output_name);
    ordered_json entry = {
        {"name", latin1_to_utf8(file.file_name.data(), file.name_length)},
        {"output_name",
         latin1_to_utf8(reinterpret_cast<const std::uint8_t*>(output.data()), output.size())},
        {"status", file_status(file)},
        {"intact", file.intact()},
        {"offset", file.offset},
    };
    if (r.recording) entry["seconds"] = file_seconds[files.size()];
    files.push_back(std::move(entry));
  });
  const long file_count = catalogue.file_count();
  const auto files_listed = static_cast<long>(files.size());
  doc["files"] = std::move(files);
  if (file_count > files_listed) doc["files_not_listed"] = file_count - files_listed;
  doc["file_totals"] = {
      {"files", file_count},
      {"intact", catalogue.intact_files()},
      {"incomplete", file_count - catalogue.intact_files() - catalogue.uncertain_files()},
      {"uncertain", catalogue.uncertain_files()},
      {"headerless_blocks", catalogue.headerless_block_count()},
      {"stray_blocks", catalogue.stray_block_count()}};
  if (r.recording) {
    // Blocks a recording was heard to hold that no reading found, by where their lead-in ends.
    ordered_json lost = ordered_json::array();
    for (const auto& l : r.lost) lost.push_back({{"seconds", l.seconds}, {"sample", l.sample}});
    doc["lost_blocks"] = std::move(lost);
    // Good blocks that only a reading with other settings read.
    doc["repaired_blocks"] = places(r.repaired);
    if (r.repaired_total > r.repaired.size()) {
      doc["repaired_blocks_not_listed"] = r.repaired_total - r.repaired.size();
    }
  }
  return doc.dump(one_line ? -1 : 2, ' ', true, ordered_json::error_handler_t::replace) + "\n";
}

// What scope draws besides its text or JSON: the overview picture, the page, and the stretches
// asked to be looked at on the page.
struct Pictures {
  std::string svg_path;
  std::string html_path;
  std::vector<std::string> panels;  // the values of --panel
};

// A value of --panel: "block:N" for the Nth block read (from 1), or a time along the tape, in
// seconds or as h:mm:ss.mmm (the hours and minutes may be left out).
std::optional<double> panel_time(std::string_view text) {
  double seconds = 0;
  for (;;) {
    const std::size_t colon = text.find(':');
    const auto part = parse_decimal(text.substr(0, colon), 0, colon == text.npos ? 1e9 : 1e6);
    if (!part) return std::nullopt;
    seconds = 60 * seconds + *part;
    if (colon == text.npos) return seconds;
    text.remove_prefix(colon + 1);
  }
}

bool valid_panel(const std::string& value) {
  if (value.starts_with("block:")) {
    const auto n = parse_decimal(std::string_view(value).substr(6), 1, 1e9);
    return n && *n == std::floor(*n);
  }
  return panel_time(value).has_value();
}

// Bad spots given a panel each, beyond which they are only listed; a page of many panels of
// whole blocks would grow too large to open.
constexpr std::size_t PANELS_KEPT = 16;
// How much of the recording a time asked for shows.
constexpr double ASKED_SECONDS = 0.4;

// What to look at closely in a recording: every bad spot of the report (as far as PANELS_KEPT),
// then every stretch asked for.
// Sets `why` when a stretch asked for lies beyond the tape.
std::vector<audio::PanelRequest> panel_requests(const audio::ScopeReport& r,
                                                const audio::ImportResult& imported,
                                                const std::vector<std::string>& asked,
                                                std::string& why) {
  std::vector<audio::PanelRequest> requests;
  const double rate = r.sample_rate;
  const auto blocks = [&](audio::PanelKind kind, const char* name,
                          const std::vector<audio::ScopeReport::Damage>& kept) {
    for (std::size_t i = 0; i < kept.size(); ++i) {
      requests.push_back({kind, std::string(name) + " block " + std::to_string(i + 1), kept[i].why,
                          static_cast<double>(kept[i].sample),
                          static_cast<double>(kept[i].end_sample), kept[i].how});
    }
  };
  blocks(audio::PanelKind::DAMAGED, "damaged", r.damaged);
  for (std::size_t i = 0; i < r.lost.size(); ++i) {
    // The block lost would begin where its lead-in ends, and ends before the next one read.
    const double from = r.lost[i].sample;
    const std::size_t next = imported.blocks.partition_point(
        [&](const audio::BlockRead& b) { return b.sample <= from; });
    const double to =
        std::min(next == imported.blocks.size() ? 1e300 : imported.blocks[next].sample,
                 from + audio::PANEL_MOST_SECONDS * rate);
    requests.push_back({audio::PanelKind::LOST, "lost block " + std::to_string(i + 1),
                        "a lead-in and data were heard here, but no block was read", from, to});
  }
  blocks(audio::PanelKind::UNCERTAIN, "uncertain", r.uncertain);
  blocks(audio::PanelKind::REPAIRED, "repaired", r.repaired);
  // The bad spots in tape order.
  std::stable_sort(requests.begin(), requests.end(),
                   [](const audio::PanelRequest& a, const audio::PanelRequest& b) {
                     return a.block_from < b.block_from;
                   });
  if (requests.size() > PANELS_KEPT) requests.resize(PANELS_KEPT);
  for (const std::string& value : asked) {
    if (value.starts_with("block:")) {
      const auto n =
          static_cast<std::size_t>(*parse_decimal(std::string_view(value).substr(6), 1, 1e9));
      if (n > imported.blocks.size()) {
        why = "--panel " + value + ": the tape holds " + std::to_string(imported.blocks.size()) +
              " blocks";
        return requests;
      }
      const audio::BlockRead& b = imported.blocks[n - 1];
      requests.push_back({audio::PanelKind::ASKED, "block " + std::to_string(n),
                          b.damaged     ? "damaged"
                          : b.uncertain ? "uncertain: " + audio::doubt_text(b, imported.sample_rate)
                                        : "good",
                          b.sample, std::min(b.end_sample, static_cast<double>(imported.samples)),
                          b.read_by});
    } else {
      const double at = *panel_time(value) * rate;
      if (at >= static_cast<double>(imported.samples)) {
        why = "--panel " + value + ": the recording ends at " + clock_time(r.seconds);
        return requests;
      }
      requests.push_back({audio::PanelKind::ASKED, "at " + clock_time(at / rate), "", at,
                          at + ASKED_SECONDS * rate});
    }
  }
  return requests;
}

// Writes `text` to `path` ("-": standard output) safely; false when it could not be.
bool write_picture(const std::string& path, const std::string& source, const std::string& text) {
  SafeOutput file;
  std::string why = file.open(path, {source}, true, true);
  if (why.empty()) why = file.write(text.data(), text.size());
  if (why.empty()) why = file.commit();
  if (!why.empty()) report(path == "-" ? "standard output" : path, why);
  return why.empty();
}

int scope_one(const std::string& source, const RecordingOptions& options, PhaseChoice phase,
              Verbosity verbosity, bool json, bool several, const Pictures& pictures) {
  // An image is read from its file in passes, never whole; a recording is imported first.
  input::Tape tape;
  Progress progress("reading", verbosity == Verbosity::QUIET);
  input::TapeOptions reading = tape_options(phase, options, progress);
  reading.recording.import.track_level = true;
  // The page looks at stretches of a recording again after its import.
  reading.keep_recording = !pictures.html_path.empty();
  std::string why = tape.open(source, reading).why;
  const bool automatic = phase == PhaseChoice::AUTO;
  const bool from_recording = tape.from_recording();
  audio::ScopeReport r;
  if (why.empty() && !from_recording) {
    why = tape.weigh_phase();
    if (why.empty()) why = audio::scope_image(tape.passes(), tape.phase(), false, r);
  } else if (why.empty()) {
    why = audio::scope_recording(tape.imported()->imported, tape.passes(), r);
    r.format = tape.imported()->recording.format;
  }
  const int again = from_recording ? tape.take_recording() : -1;
  if (why.empty() && again >= 0) {
    // Looks closer at the bad spots, reading the recording once more.
    const audio::ImportResult& imported = tape.imported()->imported;
    audio::RecordingReader recording;
    why = recording.open(again, {}, options.channel);
    if (why.empty()) {
      audio::PanelContext context{r.sample_rate, reading.recording.import.slicer, imported.inverted,
                                  imported.short_half_cycle, imported.speed};
      const std::vector<audio::PanelRequest> requests =
          panel_requests(r, imported, pictures.panels, why);
      if (why.empty()) why = audio::look_closer(recording.source(), context, requests, r.panels);
    }
  }
  if (again >= 0) ::close(again);
  if (!why.empty()) {
    report(source, why);
    if (json && several) print_json_error_line(SCOPE_JSON_VERSION, "tape", source, why);
    return EXIT_ERROR;
  }
  // The files the blocks make, by the rules list and extract follow: whether each is intact, and
  // whether good blocks lie where no file explains them.
  TapeCatalogue catalogue(CatalogueMemory::BOUNDED);
  if (const TapeScan scan = input::scan_tape(tape, catalogue); !scan.error.empty()) {
    report(source, scan.error);
    return EXIT_ERROR;
  }
  // Where each file listed begins in a recording.
  std::vector<double> file_seconds;
  if (from_recording) {
    catalogue.for_each_file([&](const CatalogueFile& file) {
      if (file_seconds.size() == audio::SCOPE_DAMAGED_KEPT) return;
      const audio::ImportResult& imported = tape.imported()->imported;
      file_seconds.push_back(imported.sample_at(file.offset) / imported.sample_rate);
    });
  }
  const bool stdout_taken = json || pictures.svg_path == "-" || pictures.html_path == "-";
  if (verbosity == Verbosity::VERBOSE) print_file_lines(verbose_stream(stdout_taken), catalogue);
  if (json) {
    std::fputs(scope_json(source, r, catalogue, file_seconds, automatic, several).c_str(), stdout);
  } else if (pictures.svg_path.empty() && pictures.html_path.empty() &&
             verbosity != Verbosity::QUIET) {
    print_text(source, r, catalogue, automatic);
  }
  if (!pictures.svg_path.empty() && !write_picture(pictures.svg_path, source, svg(source, r))) {
    return EXIT_ERROR;
  }
  if (!pictures.html_path.empty() && !write_picture(pictures.html_path, source, html(source, r))) {
    return EXIT_ERROR;
  }
  if (!stdout_ok()) return EXIT_ERROR;
  if (r.good_blocks == 0 && r.damaged_total == 0) {
    report_no_tape_signal(source, from_recording ? tape.imported()->louder_channel : -1);
    return EXIT_DAMAGED;
  }
  return r.damaged_total == 0 && r.uncertain_total == 0 && r.lost.empty() &&
                 catalogue.all_accounted_for()
             ? EXIT_OK
             : EXIT_DAMAGED;
}

}  // namespace

int run_scope(int argc, char** argv) {
  static const option LONG_OPTIONS[] = {
      {"svg", required_argument, nullptr, OPT_SVG},
      {"html", required_argument, nullptr, OPT_HTML},
      {"panel", required_argument, nullptr, OPT_PANEL},
      PHASE_OPTION,
      JSON_OPTION,
      QUIET_OPTION,
      VERBOSE_OPTION,
      HELP_OPTION,
      CHANNEL_OPTION,
      HYSTERESIS_OPTION,
      REPAIR_OPTION,
      POLARITY_OPTION,
      END_OF_OPTIONS,
  };
  ReadOptions read;
  Pictures pictures;
  if (const int status = parse_options(
          COMMAND, argc, argv, ":p:qvh", LONG_OPTIONS, print_help,
          [&](int c, const char* value) {
            switch (c) {
              case OPT_SVG:
                pictures.svg_path = value;
                return OPTION_TAKEN;
              case OPT_HTML:
                pictures.html_path = value;
                return OPTION_TAKEN;
              case OPT_PANEL:
                if (!valid_panel(value)) {
                  return usage_error(COMMAND, std::string("--panel takes a time along the tape or "
                                                          "block:N, not '") +
                                                  value + "'");
                }
                pictures.panels.push_back(value);
                return OPTION_TAKEN;
              default:
                return read_option(COMMAND, c, value, read);
            }
          });
      status != OPTION_TAKEN) {
    return status;
  }
  const auto& [phase, verbosity, json, options] = read;
  if (optind == argc) return usage_error(COMMAND, "name a tape image or recording");
  const std::string& svg_path = pictures.svg_path;
  const std::string& html_path = pictures.html_path;
  if (!svg_path.empty() && argc - optind > 1) {
    return usage_error(COMMAND, "--svg draws one tape: name one tape image or recording");
  }
  if (!html_path.empty() && argc - optind > 1) {
    return usage_error(COMMAND, "--html shows one tape: name one tape image or recording");
  }
  if (!pictures.panels.empty() && html_path.empty()) {
    return usage_error(COMMAND, "--panel adds to the page: give --html too");
  }
  if (svg_path == "-" && json) {
    return usage_error(COMMAND, "--svg - and --json would both write to standard output");
  }
  if (html_path == "-" && (json || svg_path == "-")) {
    return usage_error(COMMAND, "--html - and another output would both write to standard output");
  }
  // Several tapes are reported one after another (with --json, one document per line); an
  // unreadable one does not stop the rest.
  const bool several = argc - optind > 1;
  int status = EXIT_OK;
  for (int i = optind; i < argc; ++i) {
    const std::string source = argv[i];
    if (several && !json && verbosity != Verbosity::QUIET) print_input_heading(source, i == optind);
    status =
        worst_status(status, scope_one(source, options, phase, verbosity, json, several, pictures));
  }
  return status;
}

}  // namespace r38::cli
