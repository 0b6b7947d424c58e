// The pictures r38 scope draws from its report: the overview as SVG, and the page that adds a
// close look at every bad spot. Both read the report alone.
#pragma once

#include <string>

#include "audio/scope.h"

namespace r38::cli {

// Where a block lies: h:mm:ss.mmm to h:mm:ss.mmm, and in samples for a recording.
std::string where(const audio::ScopeReport::Damage& d);
// `text` with the characters XML and HTML give a meaning escaped, and control characters, which
// XML 1.0 does not allow, as '?'.
std::string xml_escaped(const std::string& text);

// A self-contained SVG picture: the histogram of run lengths, the speed along the tape and a
// recording's level, with the damaged, uncertain and lost blocks marked and listed.
std::string svg(const std::string& source, const audio::ScopeReport& r);
// The same picture without the XML declaration, for a page to hold.
std::string svg_element(const std::string& source, const audio::ScopeReport& r);

// A self-contained HTML page: the overview, the list of bad spots, and a panel for each of
// r.panels.
std::string html(const std::string& source, const audio::ScopeReport& r);

}  // namespace r38::cli
