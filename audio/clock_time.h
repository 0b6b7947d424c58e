// Times in a recording as people read them.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

namespace r38::audio {

// A position or length in time as text, the same in every report: h:mm:ss.mmm. (JSON documents
// give seconds as numbers.)
inline std::string clock_time(double seconds) {
  const long long ms = seconds > 0 ? std::llround(seconds * 1000) : 0;
  char text[40];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60,
                ms / 1000 % 60, ms % 1000);
  return text;
}

}  // namespace r38::audio
