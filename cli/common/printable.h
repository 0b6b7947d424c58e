// Names that come from a tape or the command line, made safe to show on a terminal.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace r38::cli {

// `bytes` with every byte outside printable ASCII written as \xHH, so that no name can move the
// cursor, set a window title or otherwise talk to the terminal it is shown on.
inline std::string printable(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c < 0x7F) {
      text += byte;
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    }
  }
  return text;
}

}  // namespace r38::cli
