/*
 * Turns a file from disk, given by its path, its bytes and settings, into a TapeFile, and writes
 * lists of them into images. The kind comes from the settings or else from the extension. The tape
 * name comes from the settings or else from the base name without its extension, padded to 8
 * bytes. A machine-language program must be given both addresses and must end at or below FFFF.
 * Failures come back as text, with an empty text meaning success.
 */
#include "encode/tape_files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace r38 {
namespace {

// Two 0xFF mark bytes in a BASIC header mean ASCII text; any other pair means I-code.
constexpr std::array<std::uint8_t, 2> ASCII_MARK = {0xFF, 0xFF};
// Both the .IBA kind and the data kind get this pair.
constexpr std::array<std::uint8_t, 2> ICODE_MARK = {0x00, 0x00};

}  // namespace

std::optional<FileKind> kind_from_extension(std::string_view extension) {
  // Only one leading dot is dropped, and the letters are compared in upper case, so "bas" and
  // ".Bas" both give BASIC_ASCII.
  if (extension.starts_with('.')) extension.remove_prefix(1);
  std::string upper(extension);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "BAS") return FileKind::BASIC_ASCII;
  if (upper == "IBA") return FileKind::BASIC_ICODE;
  if (upper == "TXT") return FileKind::BASIC_DATA;
  if (upper == "BIN") return FileKind::MACHINE;
  return std::nullopt;
}

std::string program_length_error(std::uint64_t length) {
  if (length <= MAX_PROGRAM_LENGTH) return {};
  // An empty text means the length fits: 65535 bytes pass and 65536 do not.
  return "a machine-language program holds at most 65535 bytes, this one " + std::to_string(length);
}

std::string make_tape_file(std::string_view path, std::vector<std::uint8_t> data,
                           const FileSettings& settings, TapeFile& file) {
  // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the base
  // name.
  std::string_view base = path.substr(path.find_last_of('/') + 1);
  // A leading dot starts a hidden file's name, not an extension.
  const std::size_t dot = base.find_last_of('.');
  // "prog.tar.bas" gives the stem "prog.tar" and the extension ".bas". ".bas" alone has no
  // extension, and its stem is ".bas".
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_extension ? base.substr(0, dot) : base;
  const std::string_view extension = has_extension ? base.substr(dot) : std::string_view();

  std::optional<FileKind> kind = settings.kind;
  // A kind given in the settings wins over the extension.
  if (!kind) kind = kind_from_extension(extension);
  if (!kind) {
    return extension.empty() ? "no extension to tell its type; give --type"
                             : "unknown extension '" + std::string(extension) + "'; give --type";
  }

  const std::string_view name = settings.name ? std::string_view(*settings.name) : stem;
  if (name.empty()) return "empty tape name";
  // Exactly 8 bytes is accepted and leaves no room for padding.
  if (name.size() > file.name.size()) {
    return "tape name '" + std::string(name) + "' is longer than 8 bytes";
  }
  if (name.find('\0') != std::string_view::npos) return "tape name holds a zero byte";
  // Fill first, then copy: "AB" with pad 0x20 is stored as 'A','B' and six 0x20 bytes.
  file.name.fill(settings.name_pad);
  std::copy(name.begin(), name.end(), file.name.begin());

  // These fields are reset before the switch, so a reused TapeFile keeps no mark or addresses from
  // an earlier file.
  file.ascii_mark = ICODE_MARK;
  file.load_address = 0;
  file.exec_address = 0;
  switch (*kind) {
    case FileKind::BASIC_ASCII:
      file.file_type = FILE_BASIC;
      file.ascii_mark = ASCII_MARK;
      break;
    case FileKind::BASIC_ICODE:
      file.file_type = FILE_BASIC;
      break;
    case FileKind::BASIC_DATA:
      file.file_type = FILE_BASIC_DATA;
      break;
    case FileKind::MACHINE:
      file.file_type = FILE_MACHINE;
      if (!settings.load_address) return "a machine-language program needs --load";
      if (!settings.exec_address) return "a machine-language program needs --exec";
      if (std::string why = program_length_error(data.size()); !why.empty()) return why;
      // The preamble gives the end address in 16 bits: a program that runs past FFFF would
      // have it wrap round to the bottom of memory.
      if (*settings.load_address + data.size() > 0x10000) {
        // For example, 0x80 bytes loaded at FF80 end exactly at FFFF and pass. 0x81 bytes at that
        // address give a sum above 0x10000 and fail.
        char text[96];
        std::snprintf(text, sizeof text,
                      "a machine-language program of %zu bytes loaded at %04X runs past FFFF",
                      data.size(), static_cast<unsigned>(*settings.load_address));
        return text;
      }
      file.load_address = *settings.load_address;
      file.exec_address = *settings.exec_address;
      break;
  }
  // The data is moved in only after every check has passed.
  file.data = std::move(data);
  return {};
}

std::vector<std::uint8_t> encode_tape(const std::vector<TapeFile>& files, Phase phase) {
  TapeEncoder encoder(phase);
  for (const TapeFile& file : files) encode_file(encoder, file);
  // The encoder is fresh, so take() returns the whole image: magic, first word and every file.
  return encoder.take();
}

}  // namespace r38
