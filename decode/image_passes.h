// A tape image that can be read from its first byte as often as a command needs: choosing the
// phase, then reading with it, without holding the image.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "decode/image_reader.h"

namespace r38 {

// One pass over the image: a reader standing on its first byte, magic included.
using ImagePass = std::function<void(ImageReader&)>;
// Runs `pass` over a fresh reader each time it is called. Returns an empty string or why the
// image could not be opened or read to its end (a pass still sees what came before a failure).
using ImagePasses = std::function<std::string(const ImagePass& pass)>;

// The passes over bytes held in memory, which must outlive them.
inline ImagePasses image_in_memory(std::span<const std::uint8_t> image) {
  return [image](const ImagePass& pass) {
    ImageReader reader(image.data(), image.size());
    pass(reader);
    return std::string();
  };
}

// After a pass: empty, or the reason of the reader's failed read.
inline std::string read_failure(const ImageReader& reader) {
  return reader.read_error() != 0 ? std::strerror(reader.read_error()) : std::string();
}

}  // namespace r38
