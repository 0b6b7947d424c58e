/*
 * Renders a scanned tape's catalogue in two forms: a fixed-width table with notes and totals for
 * people, and a JSON document for scripts. print_catalogue walks the files twice, first to size
 * the name column and then to print rows, then lists stray and damaged blocks, short files, doubts
 * only a recording shows, and totals. write_catalogue_json makes the same walk but hands text to a
 * sink piece by piece. It dumps the head object without its closing brace, adds each array one
 * element at a time through ArrayWriter, and lets the totals close the document. KeptImage keeps a
 * temporary copy of a written image so that -v can scan it again once it is whole.
 */
#include "cli/r38/catalogue_view.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "cli/r38/common.h"
#include "posix/io.h"
#include "posix/temporary_file.h"

namespace r38::cli {

TypeNames type_names(const CatalogueFile& file) {
  // When the type is not known the switch is given -1, which reaches the default label, so the
  // label still carries the stored file_type number.
  switch (file.known_type ? file.file_type : -1) {
    case FILE_BASIC:
      return file.ascii ? TypeNames{"BASIC ASCII", "basic_ascii"}
                        : TypeNames{"BASIC I-code", "basic_icode"};
    case FILE_BASIC_DATA:
      return {"data", "data"};
    case FILE_MACHINE:
      return {"machine", "machine"};
    default:
      return {"unknown " + std::to_string(file.file_type), "unknown"};
  }
}

const char* phase_name(Phase phase) {
  return phase == PHASE_NORMAL ? "normal" : "reverse";
}

const char* file_status(const CatalogueFile& file) {
  if (file.intact()) return "intact";
  return file.uncertain() ? "uncertain" : "incomplete";
}

namespace {

bool is_machine(const CatalogueFile& file) {
  return file.file_type == FILE_MACHINE;
}

// Four upper-case hex digits at least, zero-padded: 0x1A0 gives "01A0"; a larger value simply
// widens.
std::string address_text(bool known, unsigned address) {
  if (!known) return "-";
  char text[16];
  std::snprintf(text, sizeof text, "%04X", address);
  return text;
}

std::string phase_line(const TapeScan& scan) {
  std::string line = std::string("phase: ") + phase_name(scan.phase);
  // Only an automatic choice is explained; when it chose reverse, the line gives both phases'
  // yields so the reader sees why.
  if (scan.automatic) {
    if (scan.phase == PHASE_NORMAL) {
      line += " (auto)";
    } else {
      const PhaseYield& r = scan.reverse_yield;
      const PhaseYield& n = scan.normal_yield;
      line += " (auto: " + std::to_string(r.complete_files) + " complete files and " +
              std::to_string(r.good_blocks) + " good blocks, against " +
              std::to_string(n.complete_files) + " and " + std::to_string(n.good_blocks) +
              " in the normal phase)";
    }
  }
  return line;
}

// What a stray block says was lost.
const char* stray_meaning(const StrayBlock& block) {
  // The order matters: a lost header is checked first, and a header block found inside a file
  // means the end block of the file before it was lost.
  if (block.header_lost()) return "the header of its file was lost";
  if (block.in_file && block.block_type == BLOCK_HEADER) return "the end block before it was lost";
  return "no file holds a block of its type";
}

std::string block_type_text(int block_type) {
  // A negative type marks a block whose type byte could not be read.
  if (block_type < 0) return "damaged";
  char text[16];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(block_type));
  return text;
}

}  // namespace

std::string latin1_to_utf8(const std::uint8_t* bytes, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t c = bytes[i];
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else {
      // Two-byte UTF-8 for 0x80..0xFF: 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return text;
}

std::string hex_bytes(const std::uint8_t* bytes, std::size_t length) {
  static const char DIGITS[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    // High nibble first, so 0x3F gives "3F"; the output is always twice the input length.
    text += DIGITS[bytes[i] >> 4];
    text += DIGITS[bytes[i] & 15];
  }
  return text;
}

std::string escape_name(const std::uint8_t* name, std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t c = name[i];
    // Only the backslash and the double quote get a backslash; other bytes below 0x20 or from 0x7F
    // up become \xHH, so 0x0D gives "\x0D".
    if (c == '\\' || c == '"') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      text += static_cast<char>(c);
    } else {
      // Four characters plus the terminator.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    }
  }
  return text;
}

namespace {

// An image offset as the table shows it: the offset itself for an image, the time at which it
// lies for a recording. `worded` puts the unit in words ("offset 120").
std::string position(const TapeScan& scan, std::uint64_t offset, bool worded) {
  // A recording shows its clock time, so the offset is turned into seconds first.
  if (scan.from_recording) return clock_time(scan.seconds_at(offset));
  char text[48];
  std::snprintf(text, sizeof text, worded ? "offset %llu" : "%llu",
                static_cast<unsigned long long>(offset));
  return text;
}

}  // namespace

void print_catalogue(std::FILE* out, const TapeCatalogue& catalogue, const TapeScan& scan,
                     const std::vector<std::string>* written) {
  std::fprintf(out, "%s\n", phase_line(scan).c_str());
  // The files are walked twice, once for the width of the name column and once to print them,
  // so that however many there are none is held but the one printed.
  const auto quoted_name = [](const CatalogueFile& file) {
    // Built by appending: GCC 12 warns falsely about "\"" + std::string at -O3.
    std::string quoted(1, '"');
    quoted += escape_name(file.file_name.data(), file.name_length);
    quoted += '"';
    return quoted;
  };
  // Starts at 4, the width of the "NAME" heading, so the heading always fits.
  std::size_t name_width = 4;
  catalogue.for_each_file([&](const CatalogueFile& file) {
    name_width = std::max(name_width, quoted_name(file).size());
  });
  const int width = static_cast<int>(name_width);
  // 11 fits h:mm:ss.mmm; 8 is the width given to an offset.
  const int position_width = scan.from_recording ? 11 : 8;  // h:mm:ss.mmm or an offset
  // With no files there are no rows, so the heading is left out.
  if (catalogue.file_count() > 0) {
    std::fprintf(out, "%-*s  %-12s  %6s  %-4s  %-4s  %-4s  %6s  %6s  %-10s  %*s%s\n", width, "NAME",
                 "TYPE", "SIZE", "LOAD", "END", "EXEC", "BLOCKS", "ERRORS", "STATUS",
                 position_width, scan.from_recording ? "TIME" : "OFFSET",
                 written ? "  WRITTEN TO" : "");
  }
  std::size_t i = 0;
  catalogue.for_each_file([&](const CatalogueFile& file) {
    // Addresses are shown only for machine-language files: load and end when a preamble was read,
    // exec when a trailer was; any other case prints "-".
    const bool machine = is_machine(file);
    std::fprintf(out, "%-*s  %-12s  %6ld  %-4s  %-4s  %-4s  %6d  %6d  %-10s  %*s", width,
                 quoted_name(file).c_str(), type_names(file).text.c_str(), file.size,
                 address_text(machine && file.has_preamble, file.load_address).c_str(),
                 address_text(machine && file.has_preamble, file.end_address).c_str(),
                 address_text(machine && file.has_trailer, file.exec_address).c_str(),
                 file.data_blocks, file.checksum_errors, file_status(file), position_width,
                 position(scan, file.offset, false).c_str());
    // Targets pair with rows by position in tape order; rows past the end of `written` show no
    // target.
    if (written != nullptr && i < written->size()) {
      const std::string& name = (*written)[i];
      std::fprintf(
          out, "  %s",
          escape_name(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()).c_str());
    }
    std::fputc('\n', out);
    ++i;
  });
  catalogue.for_each_stray_block([&](const StrayBlock& block) {
    std::fprintf(out, "stray block at %s: type %s, %d bytes, %s (%s)\n",
                 position(scan, block.offset, true).c_str(),
                 block_type_text(block.block_type).c_str(), block.length,
                 block.in_file ? "inside a file" : "outside files", stray_meaning(block));
  });
  catalogue.for_each_damaged_block([&](std::uint64_t offset) {
    std::fprintf(out, "damaged block at %s, outside files\n", position(scan, offset, true).c_str());
  });
  catalogue.for_each_file([&](const CatalogueFile& file) {
    // Only files whose size differs from what their preamble gives are listed.
    if (!file.length_disagrees()) return;
    std::fprintf(out, "short file %s: %ld bytes, but its preamble gives %ld\n",
                 quoted_name(file).c_str(), file.size, file.preamble_length);
  });
  if (scan.from_recording) {
    for (const audio::BlockRead& block : scan.imported.blocks) {
      // Only blocks that are uncertain and not damaged are reported here.
      if (!block.uncertain || block.damaged) continue;
      // A repair is named, with the decisions it turned.
      const std::string why = block.changed > 0
                                  ? audio::doubt_text(block, scan.imported.sample_rate)
                                  : std::string("its reading is not trusted");
      std::fprintf(out, "uncertain block at %s: its checksum passed, but %s\n",
                   position(scan, block.offset, true).c_str(), why.c_str());
    }
    for (const double sample : scan.imported.lost_blocks) {
      // A sample index becomes seconds: sample 88200 at 44100 Hz is 2 s.
      std::fprintf(out, "lost block after the lead-in ending at %s: heard, but not read\n",
                   clock_time(sample / scan.imported.sample_rate).c_str());
    }
  }
  if (const long headerless = catalogue.headerless_block_count(); headerless > 0) {
    std::fprintf(out, "a header was lost: %ld good %s outside any file\n", headerless,
                 headerless == 1 ? "block lies" : "blocks lie");
  }
  const long files = catalogue.file_count();
  const long intact = catalogue.intact_files();
  const long uncertain = catalogue.uncertain_files();
  // Incomplete is derived: 5 files with 3 intact and 1 uncertain gives 1 incomplete.
  std::fprintf(out, "%s (%ld intact, %ld incomplete, %ld uncertain), %s, %s, %s",
               counted(files, "file", "files").c_str(), intact, files - intact - uncertain,
               uncertain, counted(catalogue.bytes(), "byte", "bytes").c_str(),
               counted(catalogue.checksum_errors(), "checksum error", "checksum errors").c_str(),
               counted(catalogue.stray_block_count(), "stray block", "stray blocks").c_str());
  // Uncertain and lost block counts exist only for recordings, so an image's total line omits
  // them.
  if (scan.from_recording) {
    std::fprintf(
        out, ", %s, %s",
        counted(catalogue.uncertain_block_count(), "uncertain block", "uncertain blocks").c_str(),
        counted(catalogue.lost_block_count(), "lost block", "lost blocks").c_str());
  }
  std::fputc('\n', out);
}

void print_file_lines(std::FILE* out, const TapeCatalogue& catalogue,
                      const std::vector<std::string>* written) {
  std::size_t i = 0;
  catalogue.for_each_file([&](const CatalogueFile& file) {
    const std::string output =
        written != nullptr && i < written->size() ? (*written)[i] : std::string(file.output_name);
    std::string line =
        escape_name(reinterpret_cast<const std::uint8_t*>(output.data()), output.size());
    line += ": \"";
    line += escape_name(file.file_name.data(), file.name_length);
    line += "\", " + type_names(file).text + ", " + counted(file.size, "byte", "bytes");
    if (is_machine(file) && file.has_preamble) {
      line += ", start " + address_text(true, file.load_address) + ", end " +
              address_text(true, file.end_address);
    }
    if (is_machine(file) && file.has_trailer) {
      line += ", exec " + address_text(true, file.exec_address);
    }
    if (file.checksum_errors > 0)
      line += ", " + counted(file.checksum_errors, "checksum error", "checksum errors");
    if (file.lost_blocks > 0) line += ", " + counted(file.lost_blocks, "block lost", "blocks lost");
    if (file.uncertain_blocks > 0)
      line += ", " + counted(file.uncertain_blocks, "uncertain block", "uncertain blocks");
    if (!file.complete) line += ", incomplete";
    std::fprintf(out, "%s\n", line.c_str());
    ++i;
  });
}

KeptImage::KeptImage(bool keep) {
  // Without `keep`, fd_ stays -1, and write and print_file_lines do nothing.
  if (!keep) return;
  fd_ = posix::temporary_file();
  // The reason is kept for error(); fd_ stays negative, so later pieces are skipped silently.
  if (fd_ < 0) error_ = std::strerror(errno);
}

KeptImage::~KeptImage() {
  if (fd_ >= 0) ::close(fd_);
}

std::string KeptImage::write(std::span<const std::uint8_t> piece) {
  // An empty string means success, both when nothing is kept and when the piece was written.
  if (fd_ < 0) return "";
  if (const int error = posix::write_all(fd_, piece.data(), piece.size()); error != 0)
    return std::string("temporary file: ") + std::strerror(error);
  return "";
}

void KeptImage::print_file_lines(std::FILE* out, Phase phase) {
  if (fd_ < 0) return;
  // Taking the descriptor leaves fd_ at -1, so a second call prints nothing.
  const int fd = std::exchange(fd_, -1);
  // The writes left the offset at the end; the scan must read from the start. If the rewind fails,
  // nothing is printed.
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return;
  }
  // BOUNDED memory, as in the streaming JSON path, so a long image is not held whole.
  TapeCatalogue catalogue(CatalogueMemory::BOUNDED);
  input::scan_image(fd, phase, catalogue);
  cli::print_file_lines(out, catalogue);
}

using nlohmann::ordered_json;

ordered_json file_name_json(const CatalogueFile& file) {
  const std::string output_name(file.output_name);
  // name_hex covers the whole stored name array, not only name_length bytes, so every stored byte
  // can be recovered.
  return {
      {"name", latin1_to_utf8(file.file_name.data(), file.name_length)},
      {"name_hex", hex_bytes(file.file_name.data(), file.file_name.size())},
      {"output_name", latin1_to_utf8(reinterpret_cast<const std::uint8_t*>(output_name.data()),
                                     output_name.size())},
      {"type", type_names(file).key},
      {"type_code", file.file_type},
  };
}

namespace {

// A value as it stands in the document at `depth` levels of nesting: the dump of a whole
// document with its lines indented to that depth. A path that is not UTF-8 gets replacement
// characters rather than failing the listing.
std::string nested(const ordered_json& value, int depth, bool one_line) {
  // Compact (indent -1), non-ASCII escaped, and bytes that are not UTF-8 replaced rather than
  // throwing.
  if (one_line) return value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
  const std::string text = value.dump(2, ' ', true, ordered_json::error_handler_t::replace);
  // Each line after the first gets 2*depth spaces; depth 2 gives four, where an array element sits
  // in the whole document.
  const std::string indent(static_cast<std::size_t>(2 * depth), ' ');
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

// Writes a JSON array of the document's top level one element at a time, formatted as the dump
// of the whole document would have it.
class ArrayWriter {
 public:
  ArrayWriter(const CatalogueTextSink& put, const char* key, bool one_line)
      : put_(put), one_line_(one_line) {
    // The leading comma follows the head or the array before it, both left open; the pretty form
    // indents the key two spaces.
    put_(one_line_ ? std::string(",\"") + key + "\":[" : std::string(",\n  \"") + key + "\": [");
  }
  void add(const ordered_json& element) {
    if (one_line_) {
      put_((first_ ? "" : ",") + nested(element, 2, true));
    } else {
      // Each element begins on its own line, four spaces in, after a comma for all but the first.
      put_((first_ ? "\n    " : ",\n    ") + nested(element, 2, false));
    }
    first_ = false;
  }
  // An empty array closes right after "[" as "[]", matching how a whole dump prints one; a
  // non-empty pretty array closes on its own line.
  void close() { put_(first_ || one_line_ ? "]" : "\n  ]"); }

 private:
  // Only a reference is held: the sink must outlive the writer.
  const CatalogueTextSink& put_;
  bool one_line_;
  bool first_ = true;
};

}  // namespace

void write_catalogue_json(const CatalogueTextSink& put, const std::string& image,
                          const TapeCatalogue& catalogue, const TapeScan& scan, bool one_line) {
  ordered_json head;
  head["version"] = CATALOGUE_JSON_VERSION;
  head["image"] = image;
  head["phase"] = phase_name(scan.phase);
  head["phase_automatic"] = scan.automatic;
  std::string text = nested(head, 0, one_line);
  // The pretty dump ends in "\n}" and the compact one in "}", so 2 or 1 characters are cut and the
  // arrays can follow.
  text.erase(text.size() - (one_line ? 1 : 2));  // the closing "}": the document goes on
  put(text);

  ArrayWriter files(put, "files", one_line);
  catalogue.for_each_file([&](const CatalogueFile& file) {
    const bool machine = is_machine(file);
    // An address that is not known becomes null instead of a number.
    auto address = [](bool known, unsigned value) {
      return known ? ordered_json(value) : ordered_json(nullptr);
    };
    ordered_json entry = file_name_json(file);
    entry.update(ordered_json{
        {"size", file.size},
        {"load_address", address(machine && file.has_preamble, file.load_address)},
        {"end_address", address(machine && file.has_preamble, file.end_address)},
        {"exec_address", address(machine && file.has_trailer, file.exec_address)},
        {"data_blocks", file.data_blocks},
        {"checksum_errors", file.checksum_errors},
        {"complete", file.complete},
        {"preamble_length",
         file.preamble_length >= 0 ? ordered_json(file.preamble_length) : ordered_json(nullptr)},
        {"offset", file.offset},
    });
    // Seconds appear only for recordings, as in the table.
    if (scan.from_recording) entry["seconds"] = scan.seconds_at(file.offset);
    entry["intact"] = file.intact();
    // intact and status come after the fields from file_name_json and the update, keeping
    // ordered_json's key order stable.
    entry["status"] = file_status(file);
    entry["uncertain_blocks"] = file.uncertain_blocks;
    entry["lost_blocks"] = file.lost_blocks;
    files.add(entry);
  });
  files.close();
  ArrayWriter stray(put, "stray_blocks", one_line);
  catalogue.for_each_stray_block([&](const StrayBlock& block) {
    ordered_json entry = {
        {"offset", block.offset},
        {"type", block.block_type < 0 ? ordered_json(nullptr) : ordered_json(block.block_type)},
        {"length", block.length},
        {"in_file", block.in_file},
    };
    if (scan.from_recording) entry["seconds"] = scan.seconds_at(block.offset);
    entry["header_lost"] = block.header_lost();
    stray.add(entry);
  });
  stray.close();
  ArrayWriter damaged(put, "damaged_blocks", one_line);
  catalogue.for_each_damaged_block([&](std::uint64_t offset) {
    ordered_json entry = {{"offset", offset}};
    if (scan.from_recording) entry["seconds"] = scan.seconds_at(offset);
    damaged.add(entry);
  });
  damaged.close();
  if (scan.from_recording) {
    // What only the recording shows: blocks whose reading is not trusted, and blocks heard but
    // not read, by where their lead-in ends.
    ArrayWriter uncertain(put, "uncertain_blocks", one_line);
    for (const audio::BlockRead& block : scan.imported.blocks) {
      if (block.uncertain && !block.damaged)
        uncertain.add({{"offset", block.offset}, {"seconds", scan.seconds_at(block.offset)}});
    }
    uncertain.close();
    ArrayWriter lost(put, "lost_blocks", one_line);
    for (const double sample : scan.imported.lost_blocks)
      lost.add({{"seconds", sample / scan.imported.sample_rate}, {"sample", sample}});
    lost.close();
  }
  // Here incomplete is files minus complete files, a different split from the table's intact,
  // incomplete and uncertain.
  const long file_count = catalogue.file_count();
  const ordered_json totals = {
      {"files", file_count},
      {"complete", catalogue.complete_files()},
      {"incomplete", file_count - catalogue.complete_files()},
      {"bytes", catalogue.bytes()},
      {"checksum_errors", catalogue.checksum_errors()},
      {"stray_blocks", static_cast<std::size_t>(catalogue.stray_block_count())},
      {"damaged_blocks", static_cast<std::size_t>(catalogue.damaged_block_count())},
      {"intact", catalogue.intact_files()},
      {"uncertain", catalogue.uncertain_files()},
      {"headerless_blocks", catalogue.headerless_block_count()},
      {"uncertain_blocks", catalogue.uncertain_block_count()},
      {"lost_blocks", catalogue.lost_block_count()},
  };
  if (one_line) {
    // Depth 1 indents the totals' inner lines by two spaces; the final "}" closes the head object
    // left open, and the line break ends the document.
    put(",\"totals\":" + nested(totals, 1, true) + "}\n");
  } else {
    put(",\n  \"totals\": " + nested(totals, 1, false) + "\n}\n");
  }
}

std::string catalogue_json(const std::string& image, const TapeCatalogue& catalogue,
                           const TapeScan& scan, bool one_line) {
  std::string doc;
  // Every piece is appended in order, so the string equals what a streaming sink would have
  // received.
  write_catalogue_json([&](const std::string& text) { doc += text; }, image, catalogue, scan,
                       one_line);
  return doc;
}

}  // namespace r38::cli
