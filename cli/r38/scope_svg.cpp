// The overview r38 scope draws: from the top, the histogram of run lengths on a logarithmic
// count axis, the speed along the tape, and for a recording its level along the tape (where
// dropouts show). Damaged blocks are numbered bands across both time plots, uncertain ones
// lighter bands, lost ones marks where their lead-in ends; all are counted at the top and listed
// below.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

#include "cli/r38/common.h"
#include "cli/r38/scope_render.h"

namespace r38::cli {

std::string where(const audio::ScopeReport::Damage& d) {
  std::string text = clock_time(d.seconds) + " to " + clock_time(d.end_seconds);
  if (d.sample >= 0) {
    text += ", samples " + std::to_string(d.sample) + " to " + std::to_string(d.end_sample);
  }
  return text;
}

std::string xml_escaped(const std::string& text) {
  // What XML 1.0 cannot hold (control characters, bytes that are no UTF-8, U+FFFE and U+FFFF,
  // surrogates) is shown as U+FFFD, so that a path of any bytes still makes a well-formed page.
  const auto replacement = [](std::string& out) { out += "\xEF\xBF\xBD"; };
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      if (c == '&') {
        out += "&amp;";
      } else if (c == '<') {
        out += "&lt;";
      } else if (c == '>') {
        out += "&gt;";
      } else if (c == '"') {
        out += "&quot;";
      } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
        replacement(out);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, its code point checked whole.
    const int length = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    std::uint32_t point = length == 4 ? c & 0x07 : length == 3 ? c & 0x0F : c & 0x1F;
    bool valid = length > 0 && end - p >= length;
    for (int i = 1; valid && i < length; ++i) {
      valid = (p[i] & 0xC0) == 0x80;
      point = (point << 6) | (p[i] & 0x3F);
    }
    const std::uint32_t least = length == 4 ? 0x10000 : length == 3 ? 0x800 : 0x80;
    const bool allowed = point >= least && point <= 0x10FFFF &&
                         !(point >= 0xD800 && point < 0xE000) && point != 0xFFFE && point != 0xFFFF;
    if (valid && allowed) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
    } else {
      replacement(out);
    }
    // A whole sequence that only names a character XML cannot hold is one replacement.
    p += valid ? length : 1;
  }
  return out;
}

namespace {

constexpr double W = 760, LEFT = 70, RIGHT = 740, BIN = (RIGHT - LEFT) / audio::SCOPE_BINS;
constexpr double H_TOP = 70, H_BOTTOM = 260;
constexpr double S_TOP = 330, S_BOTTOM = 430;
constexpr double L_TOP = 490, L_BOTTOM = 590, LEVEL_FLOOR = -80;
constexpr std::size_t LISTED = 10;  // blocks listed of each kind; the text lists them all
constexpr double LINE = 16;         // the list's line spacing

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

// The speed axis: a range with room above and below the line, so that a steady speed runs
// through the middle rather than along an edge, and a step between ticks of 1, 2 or 5 times a
// power of ten giving three to six of them.
struct SpeedAxis {
  double low, high, step;
};

SpeedAxis speed_axis(const std::vector<audio::ScopeReport::BaudPoint>& speed) {
  if (speed.empty()) return {1100, 1300, 50};
  double low = speed.front().baud, high = low;
  for (const auto& p : speed) {
    low = std::min(low, p.baud);
    high = std::max(high, p.baud);
  }
  // At least 2 % of the speed on either side, and a quarter of the spread.
  const double room = std::max(0.02 * high, 0.25 * (high - low));
  low -= room;
  high += room;
  const double raw = (high - low) / 4;
  const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
  double step = 10 * magnitude;
  for (double m : {1.0, 2.0, 5.0}) {
    if (m * magnitude >= raw) {
      step = m * magnitude;
      break;
    }
  }
  return {std::floor(low / step) * step, std::ceil(high / step) * step, step};
}

// Draws one picture: each part below adds to `out`.
class Picture {
 public:
  Picture(const std::string& source, const audio::ScopeReport& r)
      : source_(source),
        r_(r),
        seconds_(std::max(r.seconds, 1e-6)),
        step_(time_step(seconds_, 8)),
        minutes_(seconds_ >= 120) {}

  std::string draw(bool declaration) {
    const bool has_level = !r_.level.empty();
    list_top_ = (has_level ? L_BOTTOM : S_BOTTOM + 24) + 50;
    double height = list_top_;
    for (const std::size_t n : {r_.damaged.size(), r_.uncertain.size(), r_.lost.size()}) {
      if (n > 0) height += LINE * (static_cast<double>(std::min(n, LISTED + 1)) + 2);
    }
    height += 10;
    if (declaration) out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    // A page's parser knows an svg element without being told its namespace; a file's does not.
    add("<svg%s width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
        "font-family=\"sans-serif\" font-size=\"11\">\n",
        declaration ? " xmlns=\"http://www.w3.org/2000/svg\"" : "", W, height, W, height);
    out_ += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    title();
    histogram();
    speed();
    if (has_level) {
      level();
    } else {
      add("<text x=\"%.0f\" y=\"%.0f\" fill=\"#555\">(a tape image holds no amplitude; the level "
          "along the tape is drawn for recordings)</text>\n",
          LEFT, S_BOTTOM + 48);
    }
    lists();
    out_ += "</svg>\n";
    return std::move(out_);
  }

 private:
  template <typename... Args>
  void add(const char* format, Args... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, format, args...);
    out_ += buf;
  }

  double tx(double t) const { return LEFT + (RIGHT - LEFT) * std::clamp(t / seconds_, 0.0, 1.0); }

  void title() {
    add("<text x=\"%.0f\" y=\"20\" font-size=\"14\">", LEFT);
    out_ += xml_escaped(source_) + "</text>\n";
    add("<text x=\"%.0f\" y=\"38\">%d good blocks, %zu damaged", LEFT, r_.good_blocks,
        r_.damaged_total);
    if (r_.uncertain_total > 0) add(", %zu uncertain", r_.uncertain_total);
    if (!r_.lost.empty()) add(", %zu lost", r_.lost.size());
    add("; short half-cycles %.1f counts, long %.1f</text>\n", r_.short_half_cycle,
        r_.long_half_cycle);
  }

  // Bin i is drawn over [i, i + 1) on the count axis; runs are whole counts.
  double hx(double count) const { return LEFT + count * BIN; }

  void histogram() {
    std::size_t most = 1;
    for (std::size_t i = 0; i < audio::SCOPE_BINS; ++i)
      most = std::max({most, r_.high[i], r_.low[i]});
    const double log_most = std::log10(1.0 + static_cast<double>(most));
    // The tallest bar stops short of the top, leaving room for the markers' labels.
    const auto hy = [&](double n) {
      return H_BOTTOM - (H_BOTTOM - H_TOP - 16) * std::log10(1.0 + n) / log_most;
    };
    out_ += "<g id=\"histogram\">\n";
    add("<text x=\"%.0f\" y=\"%.0f\">half-cycles by length (runs, logarithmic)</text>\n", LEFT,
        H_TOP - 14);
    for (double n = 1; n <= static_cast<double>(most); n *= 10) {
      add("<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"#ddd\"/>"
          "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">%.0f</text>\n",
          LEFT, hy(n), RIGHT, hy(n), LEFT - 4, hy(n) + 4, n);
    }
    add("<line x1=\"%.0f\" y1=\"%.0f\" x2=\"%.0f\" y2=\"%.0f\" stroke=\"black\"/>\n", LEFT,
        H_BOTTOM, RIGHT, H_BOTTOM);
    for (std::size_t i = 0; i < audio::SCOPE_BINS; ++i) {
      const double x = hx(static_cast<double>(i));
      if (r_.high[i] > 0) {
        const double y = hy(static_cast<double>(r_.high[i]));
        add("<rect class=\"high\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
            "fill=\"#2a6fdb\"><title>%zu counts high: %zu</title></rect>\n",
            x, y, BIN / 2, H_BOTTOM - y, i, r_.high[i]);
      }
      if (r_.low[i] > 0) {
        const double y = hy(static_cast<double>(r_.low[i]));
        add("<rect class=\"low\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" "
            "fill=\"#e08a1e\"><title>%zu counts low: %zu</title></rect>\n",
            x + BIN / 2, y, BIN / 2, H_BOTTOM - y, i, r_.low[i]);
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
    out_ += "</g>\n";
    if (r_.short_half_cycle > 0) {
      // A cluster's centre, in the middle of the bins about it.
      marker("short-cluster", r_.short_half_cycle + 0.5, "#555", "short");
      marker("long-cluster", r_.long_half_cycle + 0.5, "#555", "long");
    }
    // Runs of 35 counts or more (315 ticks) still stand when the bit is sampled 312 ticks after
    // the rising edge, shorter ones have ended: the line parts the bins there.
    const double decision = std::ceil(audio::DECISION_COUNT);
    char label[32];
    std::snprintf(label, sizeof label, "decision (%.0f)", decision);
    marker("decision", decision, "#c00", label);
  }

  void marker(const char* id, double count, const char* colour, const char* label) {
    const double x = hx(count);
    add("<g id=\"%s\"><line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" stroke=\"%s\" "
        "stroke-dasharray=\"4 3\"/><text x=\"%.1f\" y=\"%.0f\" fill=\"%s\">%s</text></g>\n",
        id, x, H_TOP - 4, x, H_BOTTOM, colour, x + 3, H_TOP + 10, colour, label);
  }

  // Time along the tape, shared by the plots.
  void time_axis(double top, double bottom) {
    for (double t = 0; t <= seconds_ + step_ / 1000; t += step_) {
      add("<line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" stroke=\"#ddd\"/>"
          "<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%s</text>\n",
          tx(t), top, tx(t), bottom + 4, tx(t), bottom + 15,
          time_label(t, step_, minutes_).c_str());
    }
    add("<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"end\">%s</text>\n", RIGHT, bottom + 28,
        minutes_ ? "time along the tape (min:s)" : "time along the tape (s)");
  }

  void frame(double top, double bottom) {
    add("<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" "
        "stroke=\"#999\"/>\n",
        LEFT, top, RIGHT - LEFT, bottom - top);
  }

  // The bad spots over a plot: damaged blocks as red bands, numbered over the first plot,
  // uncertain ones as amber bands and lost ones as marks where their lead-in ends.
  void bad_spots(double top, double bottom, bool numbered) {
    double last_label = -1e9;
    for (std::size_t i = 0; i < r_.damaged.size(); ++i) {
      const auto& d = r_.damaged[i];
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
    for (std::size_t i = 0; i < r_.uncertain.size(); ++i) {
      const auto& d = r_.uncertain[i];
      const double x = tx(d.seconds);
      add("<rect class=\"uncertain\" x=\"%.1f\" y=\"%.0f\" width=\"%.1f\" height=\"%.0f\" "
          "fill=\"#e0a000\" fill-opacity=\"0.3\"><title>uncertain block %zu: %s</title></rect>\n",
          x, top, std::max(2.0, tx(d.end_seconds) - x), bottom - top, i + 1, where(d).c_str());
    }
    for (std::size_t i = 0; i < r_.lost.size(); ++i) {
      const double x = tx(r_.lost[i].seconds);
      add("<line class=\"lost\" x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" stroke=\"#222\" "
          "stroke-width=\"2\" stroke-dasharray=\"3 2\"><title>lost block %zu: after the lead-in "
          "ending at %s</title></line>\n",
          x, top, x, bottom, i + 1, clock_time(r_.lost[i].seconds).c_str());
    }
  }

  void speed() {
    const SpeedAxis axis = speed_axis(r_.speed);
    const auto by = [&](double b) {
      return S_BOTTOM - (S_BOTTOM - S_TOP) * (b - axis.low) / (axis.high - axis.low);
    };
    out_ += "<g id=\"speed\">\n";
    add("<text x=\"%.0f\" y=\"%.0f\">speed along the tape (baud), %.2f s</text>\n", LEFT,
        S_TOP - 16, r_.seconds);
    time_axis(S_TOP, S_BOTTOM);
    for (double b = axis.low; b <= axis.high + axis.step / 1000; b += axis.step) {
      add("<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"#eee\"/>"
          "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">%.0f</text>\n",
          LEFT, by(b), RIGHT, by(b), LEFT - 4, by(b) + 4, b);
    }
    frame(S_TOP, S_BOTTOM);
    // Where the points lie further apart than a few times their usual spacing, nothing was
    // measured between them (silence, the gaps between files): the line stops there.
    std::vector<double> spacing;
    for (std::size_t i = 1; i < r_.speed.size(); ++i)
      spacing.push_back(r_.speed[i].seconds - r_.speed[i - 1].seconds);
    double gap = 1e300;
    if (!spacing.empty()) {
      std::nth_element(spacing.begin(), spacing.begin() + spacing.size() / 2, spacing.end());
      gap = std::max(4 * spacing[spacing.size() / 2], 1.0);
    }
    for (std::size_t i = 0; i < r_.speed.size();) {
      std::size_t end = i + 1;
      while (end < r_.speed.size() && r_.speed[end].seconds - r_.speed[end - 1].seconds <= gap)
        ++end;
      out_ += "<polyline class=\"measured\" fill=\"none\" stroke=\"#2a6fdb\" points=\"";
      for (std::size_t k = i; k < end; ++k)
        add("%.1f,%.1f ", tx(r_.speed[k].seconds), by(r_.speed[k].baud));
      // A point alone is drawn as a short stroke.
      if (end == i + 1) add("%.1f,%.1f ", tx(r_.speed[i].seconds) + 1, by(r_.speed[i].baud));
      out_ += "\"/>\n";
      i = end;
    }
    bad_spots(S_TOP, S_BOTTOM, true);
    out_ += "</g>\n";
  }

  void level() {
    const auto ly = [&](double db) {
      return L_TOP + (L_BOTTOM - L_TOP) * std::clamp(db, LEVEL_FLOOR, 0.0) / LEVEL_FLOOR;
    };
    out_ += "<g id=\"level\">\n";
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
    const auto& level = r_.level;
    const double span = level.size() > 1 ? level[1].seconds : seconds_;
    out_ += "<polygon fill=\"#7a5cc4\" fill-opacity=\"0.6\" stroke=\"#5a3ca4\" points=\"";
    for (const auto& p : level) {
      add("%.1f,%.1f %.1f,%.1f ", tx(p.seconds), ly(p.loudest_db), tx(p.seconds + span),
          ly(p.loudest_db));
    }
    for (auto p = level.rbegin(); p != level.rend(); ++p) {
      add("%.1f,%.1f %.1f,%.1f ", tx(p->seconds + span), ly(p->quietest_db), tx(p->seconds),
          ly(p->quietest_db));
    }
    out_ += "\"/>\n";
    bad_spots(L_TOP, L_BOTTOM, false);
    out_ += "</g>\n";
  }

  // The blocks of each kind, as far as LISTED of them, below the plots.
  void lists() {
    double y = list_top_;
    const auto heading = [&](const char* id, const char* title) {
      add("<g id=\"%s\">\n<text x=\"%.0f\" y=\"%.0f\" font-weight=\"bold\">%s</text>\n", id, LEFT,
          y, title);
    };
    const auto more = [&](std::size_t listed, std::size_t total) {
      if (total > listed) {
        y += LINE;
        add("<text x=\"%.0f\" y=\"%.0f\">and %zu more: r38 scope without --svg lists them "
            "all</text>\n",
            LEFT, y, total - listed);
      }
      out_ += "</g>\n";
      y += 2 * LINE;
    };
    const auto blocks = [&](const char* id, const char* title, const char* colour,
                            const std::vector<audio::ScopeReport::Damage>& kept,
                            std::size_t total) {
      if (kept.empty()) return;
      heading(id, title);
      std::size_t i = 0;
      for (; i < kept.size() && i < LISTED; ++i) {
        const auto& d = kept[i];
        y += LINE;
        add("<text x=\"%.0f\" y=\"%.0f\"><tspan fill=\"%s\" font-weight=\"bold\">%zu</tspan>"
            "  from %s (type 0x%02X, image offset 0x%llX)</text>\n",
            LEFT, y, colour, i + 1, where(d).c_str(), d.type & 0xFF,
            static_cast<unsigned long long>(d.offset));
      }
      more(i, total);
    };
    blocks("damaged", "damaged blocks", "#c00", r_.damaged, r_.damaged_total);
    blocks("uncertain",
           "uncertain blocks (their checksum passed, but their reading is not "
           "trusted)",
           "#a07000", r_.uncertain, r_.uncertain_total);
    if (!r_.lost.empty()) {
      heading("lost", "lost blocks (a lead-in and data heard, no block read)");
      std::size_t i = 0;
      for (; i < r_.lost.size() && i < LISTED; ++i) {
        y += LINE;
        add("<text x=\"%.0f\" y=\"%.0f\"><tspan font-weight=\"bold\">%zu</tspan>  after the "
            "lead-in ending at %s, sample %.0f</text>\n",
            LEFT, y, i + 1, clock_time(r_.lost[i].seconds).c_str(), r_.lost[i].sample);
      }
      more(i, r_.lost.size());
    }
  }

  const std::string& source_;
  const audio::ScopeReport& r_;
  const double seconds_;
  const double step_;
  const bool minutes_;
  double list_top_ = 0;
  std::string out_;
};

}  // namespace

std::string svg(const std::string& source, const audio::ScopeReport& r) {
  return Picture(source, r).draw(true);
}

std::string svg_element(const std::string& source, const audio::ScopeReport& r) {
  return Picture(source, r).draw(false);
}

}  // namespace r38::cli
