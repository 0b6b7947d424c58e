// How r38 shows a tape's catalogue: a table for people, a JSON document for scripts.
#pragma once

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "extract/catalogue.h"
#include "input/tape_scan.h"

namespace r38::cli {

// How a tape was read, as every report shows it.
using input::TapeScan;

// "normal" or "reverse".
const char* phase_name(Phase phase);

// The stored name up to its first zero byte, printable ASCII as it stands; a backslash, a
// double quote and every other byte are escaped (\\, \", \xHH).
std::string escape_name(const std::uint8_t* name, std::size_t length);

// The type as the table shows it and as the JSON document names it.
struct TypeNames {
  std::string text;
  const char* key;
};
TypeNames type_names(const CatalogueFile& file);

// "intact", "uncertain" (nothing lost, but a block of it is uncertain) or "incomplete".
const char* file_status(const CatalogueFile& file);

// Each byte as the code point of the same value, so that a JSON reader gets every byte back.
std::string latin1_to_utf8(const std::uint8_t* bytes, std::size_t length);
// Each byte as two upper-case hexadecimal digits.
std::string hex_bytes(const std::uint8_t* bytes, std::size_t length);

// The fields every JSON report gives first for a file: its name (as text and as the stored
// bytes), the name it is written to, and its type.
nlohmann::ordered_json file_name_json(const CatalogueFile& file);

// The version of the JSON document's layout; raised only when a field changes meaning or goes.
inline constexpr int CATALOGUE_JSON_VERSION = 1;

// The phase line, one row per file, the stray and damaged blocks and the total. With
// `written`, each row also names the file it was written to, or why it was not (in tape order).
void print_catalogue(std::FILE* out, const TapeCatalogue& catalogue, const TapeScan& scan,
                     const std::vector<std::string>* written = nullptr);

// -v's report, the same in every subcommand: one line per file with the name it is (or would
// be) written under, the stored name, type, length, a machine-language program's start, end and
// execution addresses, and what is wrong with it. `written` replaces the output names.
void print_file_lines(std::FILE* out, const TapeCatalogue& catalogue,
                      const std::vector<std::string>* written = nullptr);

// A copy of an image, kept as it is written out in pieces, for -v to list the files of the
// image made once it is in place: the output itself may be a pipe, which cannot be read back.
class KeptImage {
 public:
  // Keeps nothing unless `keep`.
  explicit KeptImage(bool keep);
  KeptImage(const KeptImage&) = delete;
  KeptImage& operator=(const KeptImage&) = delete;
  ~KeptImage();
  // Why no temporary file could be made for the copy, or an empty string.
  std::string error() const { return error_; }
  // Keeps a piece. Returns an empty string or why not.
  std::string write(std::span<const std::uint8_t> piece);
  // -v's lines (print_file_lines) for the image kept, read with `phase`; nothing when none is.
  void print_file_lines(std::FILE* out, Phase phase);

 private:
  int fd_ = -1;
  std::string error_;
};

// The same as one JSON document, with a final line break, handed to `put` a piece at a time as
// the catalogue is walked, so that a catalogue kept BOUNDED is never held whole. `one_line`
// writes it on a single line (JSON Lines, for several tapes in one run).
using CatalogueTextSink = std::function<void(const std::string&)>;
void write_catalogue_json(const CatalogueTextSink& put, const std::string& image,
                          const TapeCatalogue& catalogue, const TapeScan& scan,
                          bool one_line = false);
// The same document whole.
std::string catalogue_json(const std::string& image, const TapeCatalogue& catalogue,
                           const TapeScan& scan, bool one_line = false);

}  // namespace r38::cli
