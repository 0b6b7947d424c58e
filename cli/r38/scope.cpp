// r38 scope: why a tape does not read. The spread of its half-cycles against the bit decision,
// its speed along the tape and where its damaged blocks lie, as text or as an SVG picture.
#include "audio/scope.h"

#include <getopt.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "cli/common/output_file.h"
#include "cli/r38/catalogue_view.h"
#include "cli/r38/common.h"
#include "cli/r38/options.h"
#include "cli/r38/recording.h"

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

std::string where(const audio::ScopeReport::Damage& d) {
  std::string text = clock_time(d.seconds) + " to " + clock_time(d.end_seconds);
  if (d.sample >= 0) {
    text += ", samples " + std::to_string(d.sample) + " to " + std::to_string(d.end_sample);
  }
  return text;
}

// The phase the tape was read with: a recording's (`tape`, null for an image) is the way up it
// was imported.
Phase phase_read(const ImportedTape* tape, const audio::ScopeReport& r) {
  if (tape) return tape->imported.inverted ? PHASE_REVERSE : PHASE_NORMAL;
  return r.phase;
}

// A file's name and what it is written as, for the report.
std::string file_title(const CatalogueFile& file) {
  const std::string output(file.output_name);
  return "\"" + escape_name(file.file_name.data(), file.name_length) + "\" (" +
         escape_name(reinterpret_cast<const std::uint8_t*>(output.data()), output.size()) + ")";
}

void print_text(const std::string& source, const ImportedTape* tape, const audio::ScopeReport& r,
                const TapeCatalogue& catalogue, bool automatic) {
  if (tape) {
    std::printf("tape       %s (%s, %.0f Hz, %s)\n", source.c_str(), tape->recording.format.c_str(),
                tape->recording.sample_rate, clock_time(r.seconds).c_str());
  } else {
    std::printf("tape       %s (tape image, %s at %.0f baud)\n", source.c_str(),
                clock_time(r.seconds).c_str(), audio::NOMINAL_BAUD);
  }
  std::printf("phase      %s%s\n", phase_name(phase_read(tape, r)), automatic ? " (auto)" : "");
  const SpeedRange s = speed_range(r);
  if (!r.speed.empty()) {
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
  const std::span<const double> lost =
      tape ? std::span<const double>(tape->imported.lost_blocks) : std::span<const double>();
  if (!lost.empty())
    std::printf(", %zu lost (a lead-in and data heard, no block read)", lost.size());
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
  if (!lost.empty()) std::printf("\nlost blocks\n");
  for (const double sample : lost) {
    std::printf("  after the lead-in ending at %s, sample %.0f\n",
                clock_time(sample / tape->recording.sample_rate).c_str(), sample);
  }
}

std::string scope_json(const std::string& source, const ImportedTape* tape,
                       const audio::ScopeReport& r, const TapeCatalogue& catalogue, bool automatic,
                       bool one_line) {
  using nlohmann::ordered_json;
  ordered_json doc;
  doc["version"] = SCOPE_JSON_VERSION;
  doc["tape"] = source;
  doc["kind"] = tape ? "recording" : "image";
  if (tape) {
    doc["format"] = tape->recording.format;
    doc["sample_rate"] = tape->recording.sample_rate;
  } else {
    doc["nominal_baud"] = audio::NOMINAL_BAUD;  // an image's times are given at this speed
  }
  doc["seconds"] = r.seconds;
  doc["phase"] = phase_name(phase_read(tape, r));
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
    if (tape) entry["seconds"] = tape->imported.sample_at(file.offset) / tape->imported.sample_rate;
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
  if (tape) {
    // Blocks a recording was heard to hold that no reading found, by where their lead-in ends.
    ordered_json lost = ordered_json::array();
    for (const double sample : tape->imported.lost_blocks)
      lost.push_back({{"seconds", sample / tape->recording.sample_rate}, {"sample", sample}});
    doc["lost_blocks"] = std::move(lost);
  }
  return doc.dump(one_line ? -1 : 2, ' ', true, ordered_json::error_handler_t::replace) + "\n";
}

std::string xml_escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        // Control characters have no place in XML 1.0.
        out += (static_cast<unsigned char>(c) < 0x20) ? '?' : c;
    }
  }
  return out;
}

// A step between time ticks that gives about `ticks` of them over `seconds`: 1, 2 or 5 times a
// power of ten, or on long tapes a round number of minutes.
double time_step(double seconds, double ticks) {
  const double raw = std::max(seconds, 1e-3) / ticks;
  if (seconds >= 120) {
    for (double s : {15.0, 30.0, 60.0, 120.0, 300.0, 600.0, 900.0, 1800.0}) {
      if (s >= raw) return s;
    }
    return 3600 * std::ceil(raw / 3600);
  }
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * magnitude >= raw) return m * magnitude;
  }
  return 10 * magnitude;
}

// A tick's time: seconds with as many decimals as the step needs, or minutes and seconds on
// long tapes.
std::string time_label(double t, double step, bool minutes) {
  char text[32];
  if (minutes) {
    const auto whole = static_cast<long>(std::lround(t));
    if (whole >= 3600) {
      std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60,
                    whole % 60);
    } else {
      std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    }
  } else {
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    std::snprintf(text, sizeof text, "%.*f", decimals, t);
  }
  return text;
}

// A self-contained picture, from the top: the histogram of run lengths on a logarithmic count
// axis, the speed along the tape, and for a recording its level along the tape (where dropouts
// show). Damaged blocks are numbered bands across both time plots, listed below them.
std::string svg(const std::string& source, const audio::ScopeReport& r) {
  constexpr double W = 760, LEFT = 70, RIGHT = 740, BIN = (RIGHT - LEFT) / audio::SCOPE_BINS;
  constexpr double H_TOP = 70, H_BOTTOM = 260;
  constexpr double S_TOP = 330, S_BOTTOM = 430;
  constexpr double L_TOP = 490, L_BOTTOM = 590, LEVEL_FLOOR = -80;
  constexpr std::size_t LISTED = 10;  // damaged blocks listed by name; the text lists them all
  const bool has_level = !r.level.empty();
  const double list_top = (has_level ? L_BOTTOM : S_BOTTOM + 24) + 50;
  const double listed = static_cast<double>(std::min(r.damaged.size(), LISTED + 1));
  const double height = list_top + (r.damaged.empty() ? 0 : 16 * (listed + 1)) + 10;

  std::string out;
  char buf[512];
  const auto add = [&](const char* format, auto... args) {
    std::snprintf(buf, sizeof buf, format, args...);
    out += buf;
  };
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  add("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
      "viewBox=\"0 0 %.0f %.0f\" font-family=\"sans-serif\" font-size=\"11\">\n",
      W, height, W, height);
  out += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  add("<text x=\"%.0f\" y=\"20\" font-size=\"14\">", LEFT);
  out += xml_escaped(source) + "</text>\n";
  add("<text x=\"%.0f\" y=\"38\">%d good blocks, %zu damaged; short half-cycles %.1f counts, "
      "long %.1f</text>\n",
      LEFT, r.good_blocks, r.damaged_total, r.short_half_cycle, r.long_half_cycle);

  // The histogram. Bin i is drawn over [i, i + 1) on the count axis; runs are whole counts.
  std::size_t most = 1;
  for (std::size_t i = 0; i < audio::SCOPE_BINS; ++i) most = std::max({most, r.high[i], r.low[i]});
  const double log_most = std::log10(1.0 + static_cast<double>(most));
  // The tallest bar stops short of the top, leaving room for the markers' labels.
  const auto hy = [&](double n) {
    return H_BOTTOM - (H_BOTTOM - H_TOP - 16) * std::log10(1.0 + n) / log_most;
  };
  const auto hx = [&](double count) { return LEFT + count * BIN; };
  out += "<g id=\"histogram\">\n";
  add("<text x=\"%.0f\" y=\"%.0f\">half-cycles by length (runs, logarithmic)</text>\n", LEFT,
      H_TOP - 14);
  for (double n = 1; n <= static_cast<double>(most); n *= 10) {
    add("<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
        "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">%.0f</text>\n",
        LEFT, hy(n), RIGHT, hy(n), LEFT - 4, hy(n) + 4, n);
  }
  add("<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"black\"/>\n", LEFT, H_BOTTOM,
      RIGHT, H_BOTTOM);
  for (std::size_t i = 0; i < audio::SCOPE_BINS; ++i) {
    const double x = hx(static_cast<double>(i));
    if (r.high[i] > 0) {
      const double y = hy(static_cast<double>(r.high[i]));
      add("<rect class=\"high\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
          "fill=\"#2a6fdb\"><title>%zu counts high: %zu</title></rect>\n",
          x, y, BIN / 2, H_BOTTOM - y, i, r.high[i]);
    }
    if (r.low[i] > 0) {
      const double y = hy(static_cast<double>(r.low[i]));
      add("<rect class=\"low\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
          "fill=\"#e08a1e\"><title>%zu counts low: %zu</title></rect>\n",
          x + BIN / 2, y, BIN / 2, H_BOTTOM - y, i, r.low[i]);
    }
    if (i % 7 == 0) {
      add("<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%zu</text>\n", x + BIN / 2,
          H_BOTTOM + 14, i);
    }
  }
  add("<text x=\"%.0f\" y=\"%.0f\">counts (the last bin holds longer runs)</text>\n", LEFT,
      H_BOTTOM + 28);
  add("<rect x=\"%.0f\" y=\"%.0f\" width=\"10\" height=\"10\" fill=\"#2a6fdb\"/>"
      "<text x=\"%.0f\" y=\"%.0f\">high</text>"
      "<rect x=\"%.0f\" y=\"%.0f\" width=\"10\" height=\"10\" fill=\"#e08a1e\"/>"
      "<text x=\"%.0f\" y=\"%.0f\">low</text>\n",
      RIGHT - 90, H_TOP - 23, RIGHT - 76, H_TOP - 14, RIGHT - 45, H_TOP - 23, RIGHT - 31,
      H_TOP - 14);
  out += "</g>\n";
  const auto marker = [&](const char* id, double count, const char* colour, const char* label,
                          double label_y) {
    const double x = hx(count);
    add("<g id=\"%s\"><line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" stroke=\"%s\" "
        "stroke-dasharray=\"4 3\"/><text x=\"%.1f\" y=\"%.0f\" fill=\"%s\">%s</text></g>\n",
        id, x, H_TOP - 4, x, H_BOTTOM, colour, x + 3, label_y, colour, label);
  };
  if (r.short_half_cycle > 0) {
    // A cluster's centre, in the middle of the bins about it.
    marker("short-cluster", r.short_half_cycle + 0.5, "#555", "short", H_TOP + 10);
    marker("long-cluster", r.long_half_cycle + 0.5, "#555", "long", H_TOP + 10);
  }
  // Runs of 35 counts or more (315 ticks) still stand when the bit is sampled 312 ticks after
  // the rising edge, shorter ones have ended: the line parts the bins there.
  const double decision = std::ceil(audio::DECISION_COUNT);
  char decision_label[32];
  std::snprintf(decision_label, sizeof decision_label, "decision (%.0f)", decision);
  marker("decision", decision, "#c00", decision_label, H_TOP + 10);

  // Time along the tape, shared by the plots below.
  const double seconds = std::max(r.seconds, 1e-6);
  const auto tx = [&](double t) {
    return LEFT + (RIGHT - LEFT) * std::clamp(t / seconds, 0.0, 1.0);
  };
  const double step = time_step(seconds, 8);
  const bool minutes = seconds >= 120;
  const auto time_axis = [&](double top, double bottom) {
    for (double t = 0; t <= seconds + step / 1000; t += step) {
      add("<line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" stroke=\"#ddd\"/>"
          "<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%s</text>\n",
          tx(t), top, tx(t), bottom + 4, tx(t), bottom + 15, time_label(t, step, minutes).c_str());
    }
    add("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%s</text>\n", RIGHT, bottom + 28,
        minutes ? "time along the tape (min:s)" : "time along the tape (s)");
  };
  const auto frame = [&](double top, double bottom) {
    add("<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" "
        "stroke=\"#999\"/>\n",
        LEFT, top, RIGHT - LEFT, bottom - top);
  };
  // Damaged blocks as shaded bands over a plot, numbered over the first.
  const auto damage_bands = [&](double top, double bottom, bool numbered) {
    double last_label = -1e9;
    for (std::size_t i = 0; i < r.damaged.size(); ++i) {
      const auto& d = r.damaged[i];
      const double x = tx(d.seconds);
      const double width = std::max(2.0, tx(d.end_seconds) - x);
      add("<rect class=\"damaged\" x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" height=\"%.0f\" "
          "fill=\"#d00\" fill-opacity=\"0.25\"><title>damaged block %zu: %s</title></rect>\n",
          x, top, width, bottom - top, i + 1, where(d).c_str());
      // Labels that would overlap are left out; the list below has them all.
      if (numbered && x - last_label >= 16) {
        add("<text x=\"%.1f\" y=\"%.0f\" fill=\"#c00\" font-weight=\"bold\" "
            "text-anchor=\"middle\">%zu</text>\n",
            x + width / 2, top - 3, i + 1);
        last_label = x;
      }
    }
  };

  const SpeedRange s = speed_range(r);
  const double low = std::floor(std::min(s.low, 0.97 * s.high)), high = std::ceil(s.high) + 1;
  const auto by = [&](double b) {
    return S_BOTTOM - (S_BOTTOM - S_TOP) * (b - low) / (high - low);
  };
  out += "<g id=\"speed\">\n";
  add("<text x=\"%.0f\" y=\"%.0f\">speed along the tape (baud), %.2f s</text>\n", LEFT, S_TOP - 16,
      r.seconds);
  time_axis(S_TOP, S_BOTTOM);
  frame(S_TOP, S_BOTTOM);
  add("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%.0f</text>"
      "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%.0f</text>\n",
      LEFT - 4, S_TOP + 10, high, LEFT - 4, S_BOTTOM, low);
  if (!r.speed.empty()) {
    out += "<polyline fill=\"none\" stroke=\"#2a6fdb\" points=\"";
    for (const auto& p : r.speed) add("%.1f,%.1f ", tx(p.seconds), by(p.baud));
    out += "\"/>\n";
  }
  damage_bands(S_TOP, S_BOTTOM, true);
  out += "</g>\n";

  if (has_level) {
    const auto ly = [&](double db) {
      return L_TOP + (L_BOTTOM - L_TOP) * std::clamp(db, LEVEL_FLOOR, 0.0) / LEVEL_FLOOR;
    };
    out += "<g id=\"level\">\n";
    add("<text x=\"%.0f\" y=\"%.0f\">level along the tape (dB of full scale): the quietest and "
        "loudest %.0f ms slice; dropouts reach down</text>\n",
        LEFT, L_TOP - 16, 1000 * audio::LEVEL_SLICE_SECONDS);
    time_axis(L_TOP, L_BOTTOM);
    for (double db = 0; db >= LEVEL_FLOOR; db -= 20) {
      add("<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
          "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">%.0f</text>\n",
          LEFT, ly(db), RIGHT, ly(db), LEFT - 4, ly(db) + 4, db);
    }
    frame(L_TOP, L_BOTTOM);
    // The band between the loudest slices (forward) and the quietest (back). Each point spans
    // up to where the next begins.
    const double span = r.level.size() > 1 ? r.level[1].seconds : seconds;
    out += "<polygon fill=\"#7a5cc4\" fill-opacity=\"0.6\" stroke=\"#5a3ca4\" points=\"";
    for (const auto& p : r.level) {
      add("%.1f,%.1f %.1f,%.1f ", tx(p.seconds), ly(p.loudest_db), tx(p.seconds + span),
          ly(p.loudest_db));
    }
    for (auto p = r.level.rbegin(); p != r.level.rend(); ++p) {
      add("%.1f,%.1f %.1f,%.1f ", tx(p->seconds + span), ly(p->quietest_db), tx(p->seconds),
          ly(p->quietest_db));
    }
    out += "\"/>\n";
    damage_bands(L_TOP, L_BOTTOM, false);
    out += "</g>\n";
  } else {
    add("<text x=\"%.0f\" y=\"%.0f\" fill=\"#555\">(a tape image holds no amplitude; the level "
        "along the tape is drawn for recordings)</text>\n",
        LEFT, S_BOTTOM + 48);
  }

  if (!r.damaged.empty()) {
    out += "<g id=\"damaged\">\n";
    add("<text x=\"%.0f\" y=\"%.0f\" font-weight=\"bold\">damaged blocks</text>\n", LEFT, list_top);
    for (std::size_t i = 0; i < r.damaged.size() && i < LISTED; ++i) {
      const auto& d = r.damaged[i];
      add("<text x=\"%.0f\" y=\"%.0f\"><tspan fill=\"#c00\" font-weight=\"bold\">%zu</tspan>"
          "  from %s (type 0x%02X, image offset 0x%llX)</text>\n",
          LEFT, list_top + 16 * static_cast<double>(i + 1), i + 1, where(d).c_str(), d.type & 0xFF,
          static_cast<unsigned long long>(d.offset));
    }
    if (r.damaged_total > LISTED) {
      add("<text x=\"%.0f\" y=\"%.0f\">and %zu more: r38 scope without --svg lists them "
          "all</text>\n",
          LEFT, list_top + 16 * static_cast<double>(LISTED + 1), r.damaged_total - LISTED);
    }
    out += "</g>\n";
  }
  out += "</svg>\n";
  return out;
}

int scope_one(const std::string& source, const RecordingOptions& options, PhaseChoice phase,
              Verbosity verbosity, bool json, bool several, const std::string& svg_path) {
  // An image is read from its file in passes, never whole; a recording is imported first.
  input::Tape tape;
  Progress progress("importing", verbosity == Verbosity::QUIET);
  input::TapeOptions reading = tape_options(phase, options, progress);
  reading.recording.import.track_level = true;
  std::string why = tape.open(source, reading).why;
  const bool automatic = phase == PhaseChoice::AUTO;
  const bool from_recording = tape.from_recording();
  audio::ScopeReport r;
  if (why.empty() && !from_recording) {
    why = tape.weigh_phase();
    if (why.empty()) why = audio::scope_image(tape.passes(), tape.phase(), false, r);
  } else if (why.empty()) {
    why = audio::scope_recording(tape.imported()->imported, tape.passes(), r);
  }
  if (!why.empty()) {
    report(source, why);
    return EXIT_ERROR;
  }
  // The files the blocks make, by the rules list and extract follow: whether each is intact, and
  // whether good blocks lie where no file explains them.
  TapeCatalogue catalogue(CatalogueMemory::BOUNDED);
  if (const TapeScan scan = input::scan_tape(tape, catalogue); !scan.error.empty()) {
    report(source, scan.error);
    return EXIT_ERROR;
  }
  if (verbosity == Verbosity::VERBOSE) {
    print_file_lines(verbose_stream(json || svg_path == "-"), catalogue);
  }
  const ImportedTape* recorded = tape.imported();
  if (json) {
    std::fputs(scope_json(source, recorded, r, catalogue, automatic, several).c_str(), stdout);
  } else if (svg_path.empty() && verbosity != Verbosity::QUIET) {
    print_text(source, recorded, r, catalogue, automatic);
  }
  if (!svg_path.empty()) {
    const std::string picture = svg(source, r);
    SafeOutput file;
    std::string why = file.open(svg_path, {source}, true, true);
    if (why.empty()) why = file.write(picture.data(), picture.size());
    if (why.empty()) why = file.commit();
    if (!why.empty()) {
      report(svg_path == "-" ? "standard output" : svg_path, why);
      return EXIT_ERROR;
    }
  }
  if (!stdout_ok()) return EXIT_ERROR;
  if (r.good_blocks == 0 && r.damaged_total == 0) {
    report(source, NO_TAPE_SIGNAL);
    return EXIT_DAMAGED;
  }
  const bool lost = from_recording && !recorded->imported.lost_blocks.empty();
  return r.damaged_total == 0 && r.uncertain_total == 0 && !lost && catalogue.all_accounted_for()
             ? EXIT_OK
             : EXIT_DAMAGED;
}

}  // namespace

int run_scope(int argc, char** argv) {
  static const option LONG_OPTIONS[] = {
      {"svg", required_argument, nullptr, OPT_SVG},
      PHASE_OPTION,
      JSON_OPTION,
      QUIET_OPTION,
      VERBOSE_OPTION,
      HELP_OPTION,
      CHANNEL_OPTION,
      HYSTERESIS_OPTION,
      POLARITY_OPTION,
      END_OF_OPTIONS,
  };
  ReadOptions read;
  std::string svg_path;
  if (const int status = parse_options(COMMAND, argc, argv, ":p:qvh", LONG_OPTIONS, print_help,
                                       [&](int c, const char* value) {
                                         if (c != OPT_SVG)
                                           return read_option(COMMAND, c, value, read);
                                         svg_path = value;
                                         return OPTION_TAKEN;
                                       });
      status != OPTION_TAKEN) {
    return status;
  }
  const auto& [phase, verbosity, json, options] = read;
  if (optind == argc) return usage_error(COMMAND, "name a tape image or recording");
  if (!svg_path.empty() && argc - optind > 1) {
    return usage_error(COMMAND, "--svg draws one tape: name one tape image or recording");
  }
  if (svg_path == "-" && json) {
    return usage_error(COMMAND, "--svg - and --json would both write to standard output");
  }
  // Several tapes are reported one after another (with --json, one document per line); an
  // unreadable one does not stop the rest.
  const bool several = argc - optind > 1;
  int status = EXIT_OK;
  for (int i = optind; i < argc; ++i) {
    const std::string source = argv[i];
    if (several && !json && verbosity != Verbosity::QUIET) print_input_heading(source, i == optind);
    status =
        worst_status(status, scope_one(source, options, phase, verbosity, json, several, svg_path));
  }
  return status;
}

}  // namespace r38::cli
