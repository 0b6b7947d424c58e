// r38 merge: several reads of one tape (images or recordings) to one clean image, with what came
// from where and what is still lost.
#include "extract/merge.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/common/output_file.h"
#include "cli/common/printable.h"
#include "cli/r38/catalogue_view.h"
#include "cli/r38/common.h"
#include "cli/r38/options.h"
#include "cli/r38/recording.h"
#include "extract/catalogue.h"
#include "posix/temporary_file.h"

namespace r38::cli {
namespace {

constexpr char COMMAND[] = "merge";

// The version of the JSON document's layout; raised only when a field changes meaning or goes.
constexpr int MERGE_JSON_VERSION = 2;

// The %d takes MAX_PAIR_DIFFERENCES, then the six %s slots take the shared help texts in order:
// phase, JSON and common options, then after "Recordings:" the recording options, older spellings
// and polarity help.
void print_help() {
  std::printf(
      "Usage: r38 merge [OPTION]... READ... -o OUT\n"
      "Merge several reads of one tape (tape images or audio recordings, told apart by\n"
      "content; - is standard input) into one clean image: each block is taken from any\n"
      "read in which it passed its checksum, placed only where its place is certain.\n"
      "Blocks are lined up by the file they belong to (its header block) and their index\n"
      "in it: 0 is the header block, the last the end block. After a damaged block a\n"
      "read may be out of step (the damaged block swallowed the next one, or was noise),\n"
      "so its later blocks are placed only back from its end block, where a read in\n"
      "which every block passed or a program's preamble gives the file's length.\n"
      "\n"
      "A block that passed in two reads with different bytes is a conflict: it is not\n"
      "chosen. Every block no read recovered or placed (damaged, missing, in conflict)\n"
      "is written as a block that fails its checksum, so that r38dec and r38 list see\n"
      "the loss; a file whose end block no read recovered is closed after such a block.\n"
      "Every file a read saw is written; blocks no file explains are written after it,\n"
      "as stray blocks. A block read on a doubtful reading (in a recording) is uncertain\n"
      "unless another read has the same bytes; it is written as read.\n"
      "\n"
      "Where no read has a block good but several reads have damaged copies of it at\n"
      "its place, with the same type and length, they are combined: with three or more\n"
      "copies each byte is the one a strict majority of them read; of two copies that\n"
      "differ in at most %d bytes, the one combination of those bytes that passes the\n"
      "checksum (none when two pass). Only a result that passes the checksum is kept:\n"
      "the block is written so and reported as combined, with its reads; since an 8-bit\n"
      "sum alone vouches for it, it counts as uncertain.\n"
      "\n"
      "  -o, --output=OUT       the image to write (never one of the reads); - is standard\n"
      "                         output (the report then goes to standard error)\n"
      "%s%s%s"
      "Recordings:\n"
      "%s%s%s"
      "\n"
      "--phase applies to every read; -v reports the files of the merged image.\n"
      "\n"
      "Exit status: 0 every file is intact (every block recovered, nothing uncertain)\n"
      "and every block of every read is explained, 1 a block is still lost, uncertain,\n"
      "combined or in conflict, blocks of a read belong to no file, a read shares no\n"
      "file with the others (the image is written all the same), or no read holds a\n"
      "file (nothing is written), 2 a usage error or a file could not be read or\n"
      "written.\n",
      MAX_PAIR_DIFFERENCES, PHASE_HELP, JSON_HELP, COMMON_HELP, RECORDING_OPTIONS_HELP,
      OLDER_SPELLINGS_HELP, POLARITY_HELP);
}

// One input of the merge: its path and scan, plus counts taken from its ReadTape before that tape
// is moved into the list the merge works on; print_reads and the JSON head report these counts.
struct Read {
  std::string path;
  TapeScan scan;
  // Counted before its blocks go to the merge.
  int files = 0;
  int good_blocks = 0;
  int damaged_blocks = 0;
  int uncertain_blocks = 0;
};

// The catalogue's view of a merged file's header, for its name and type.
CatalogueFile describe(const MergedFile& file) {
  // The merged header bytes are copied into a BlockBuffer so that read_header can parse them at
  // offset 0, as it would a block of an image.
  BlockBuffer buffer;
  std::copy(file.header.begin(), file.header.end(), buffer.bytes);
  FileHeader header{};
  read_header(buffer, 0, header);
  // A throwaway catalogue, fed this one header and then ended, derives the name and type the same
  // way a listing does; front() relies on file_started having put that file into it.
  TapeCatalogue catalogue;
  catalogue.file_started(header);
  catalogue.input_ended(nullptr);
  return catalogue.files().front();
}

// Read numbers as people count them, from 1.
std::string read_list(const ShortList<int>& reads) {
  std::string text;
  // Read indexes are stored from 0 and shown from 1, comma-separated: reads {0, 2} give "1, 3".
  for (int r : reads) text += (text.empty() ? "" : ", ") + std::to_string(r + 1);
  return text;
}

// Where an image offset of a read lies: "offset 5120", or a time in a recording.
std::string place_text(const Read& read, std::uint64_t offset) {
  // A recording's image offset is turned into a time through seconds_at and clock_time; an image
  // keeps its byte offset.
  if (read.scan.from_recording) return clock_time(read.scan.seconds_at(offset));
  return "offset " + std::to_string(offset);
}

// Where each damaged copy of a block lies: "read 1 at offset 5120, read 2 at 12.345 s".
std::string damaged_places(const std::vector<Read>& reads, const MergedBlock& block) {
  std::string text;
  // damaged_in and damaged_at are walked together by index k, so the k-th read number goes with
  // the k-th offset; reads is indexed by that read number.
  for (std::size_t k = 0; k < block.damaged_in().size(); ++k) {
    text +=
        (text.empty() ? "read " : ", read ") + std::to_string(block.damaged_in()[k] + 1) + " at " +
        place_text(reads[static_cast<std::size_t>(block.damaged_in()[k])], block.damaged_at()[k]);
  }
  return text;
}

const char* status_key(MergedStatus status) {
  switch (status) {
    case MergedStatus::GOOD:
      return "good";
    case MergedStatus::DAMAGED:
      return "damaged";
    case MergedStatus::MISSING:
      return "missing";
    case MergedStatus::CONFLICT:
      return "conflict";
    case MergedStatus::UNCERTAIN:
      return "uncertain";
    case MergedStatus::COMBINED:
      return "combined";
  }
  // Reached only if the status holds none of the listed values; the key is then empty.
  return "";
}

const char* file_status(const MergedFile& file) {
  // A layout conflict (reads disagreeing on the end block) or any block in conflict outranks
  // complete or incomplete.
  if (file.layout_conflict || file.conflicts() > 0) return "conflict";
  return file.complete() ? "complete" : "incomplete";
}

// Intact, incomplete (something lost or in conflict) or uncertain (all there, but some block
// rests on a reading that is not trusted, or on damaged copies combined).
const char* file_state(const MergedFile& file) {
  // A file that is complete but not intact is uncertain; anything short of complete is incomplete,
  // whatever else holds.
  if (file.intact()) return "intact";
  return file.complete() ? "uncertain" : "incomplete";
}

std::string file_title(const MergedFile& file) {
  const CatalogueFile described = describe(file);
  std::string title = "\"" + escape_name(described.file_name.data(), described.name_length) +
                      "\"  " + type_names(described).text;
  // Saves are counted from 0 and shown from 1, and only when save > 0: save 0 adds nothing, save 1
  // adds "(save 2)".
  if (file.save > 0) title += "  (save " + std::to_string(file.save + 1) + ")";
  return title;
}

std::string after_file_text(const MergedTape& tape, int after_file) {
  // A negative file index means the run lies before any file.
  if (after_file < 0) return "before the first file";
  return "after " + file_title(tape.file(static_cast<std::size_t>(after_file)));
}

// A place of a file: its index, or, where the file's length is unknown and the block was placed
// from the end block back, how far before the end block it lies ("end-2", "end").
std::string place_name(const MergedFile& file, bool in_tail, std::size_t i) {
  if (!in_tail) return std::to_string(i);
  // Tail places count back from the last tail block: with a tail of 4 blocks, i = 3 gives "end"
  // and i = 1 gives "end-2".
  const std::size_t before_end = file.tail.size() - 1 - i;
  return before_end == 0 ? "end" : "end-" + std::to_string(before_end);
}

// Places as ranges: "0-5 7 9-12", and "end-2 to end" for places counted from the end block.
std::string place_ranges(const MergedFile& file, bool in_tail,
                         const std::vector<std::size_t>& indexes) {
  std::string text;
  // Each pass finds the longest run of consecutive indexes starting at i and writes it as one
  // range; the indexes must be ascending. Example: {0, 1, 2, 5, 7, 8} gives "0-2 5 7-8"; in a tail
  // of 5, {2, 3, 4} gives "end-2 to end".
  for (std::size_t i = 0; i < indexes.size();) {
    std::size_t j = i;
    while (j + 1 < indexes.size() && indexes[j + 1] == indexes[j] + 1) ++j;
    if (!text.empty()) text += ' ';
    text += place_name(file, in_tail, indexes[i]);
    if (j > i) text += (in_tail ? " to " : "-") + place_name(file, in_tail, indexes[j]);
    i = j + 1;
  }
  return text;
}

// Counted over the files as they go by.
struct Totals {
  std::size_t files = 0;
  int complete = 0;
  int intact = 0;
  int blocks = 0;
  int lost = 0;
  int conflicts = 0;
  int uncertain = 0;
  int combined = 0;

  void add(const MergedFile& file) {
    ++files;
    complete += file.complete() ? 1 : 0;
    intact += file.intact() ? 1 : 0;
    // Blocks placed from the header on and those counted back from the end block both count.
    blocks += static_cast<int>(file.blocks.size() + file.tail.size());
    lost += file.lost_blocks();
    // A layout conflict counts as one conflict on top of the file's block conflicts.
    conflicts += file.conflicts() + (file.layout_conflict ? 1 : 0);
    uncertain += file.uncertain_blocks();
    combined += file.combined_blocks();
  }
};

std::string file_summary(const MergedFile& file) {
  std::string text;
  // A known length gives the block count, with the byte length when the preamble gave it; an
  // unknown one tells how many blocks were placed from each end.
  if (file.length_known()) {
    text = std::to_string(file.blocks.size()) + " blocks";
    if (file.length == LengthSource::PREAMBLE)
      text += " (from its preamble: " + std::to_string(file.preamble_length) + " bytes)";
  } else {
    text = "length unknown: " + std::to_string(file.blocks.size()) + " blocks from the header on";
    if (!file.tail.empty())
      text += ", " + std::to_string(file.tail.size()) + " counted back from the end block";
  }
  if (const int lost = file.lost_blocks(); lost > 0) text += ", " + std::to_string(lost) + " lost";
  if (const int uncertain = file.uncertain_blocks(); uncertain > 0)
    text += ", " + std::to_string(uncertain) + " uncertain";
  if (const int combined = file.combined_blocks(); combined > 0)
    text += ", " + std::to_string(combined) + " combined";
  return text + ": " + file_state(file);
}

void print_blocks(const std::vector<Read>& reads, const MergedFile& file, bool in_tail,
                  std::FILE* out) {
  // Reports either the blocks placed from the header on or the tail counted back from the end
  // block, as `in_tail` picks; place names follow that choice.
  const std::vector<MergedBlock>& blocks = in_tail ? file.tail : file.blocks;
  std::vector<std::vector<std::size_t>> from(reads.size());
  // Passed blocks with a source are grouped by the read they came from; i rises, so each list is
  // ascending as place_ranges needs.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    // A negative source means no read supplied the block, and it would index outside `from`.
    if (blocks[i].passed() && blocks[i].source >= 0)
      from[static_cast<std::size_t>(blocks[i].source)].push_back(i);
  }
  for (std::size_t r = 0; r < reads.size(); ++r) {
    if (!from[r].empty())
      std::fprintf(out, "  from read %zu: %s\n", r + 1,
                   place_ranges(file, in_tail, from[r]).c_str());
  }
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const MergedBlock& block = blocks[i];
    const std::string name = place_name(file, in_tail, i);
    switch (block.status) {
      case MergedStatus::GOOD:
        // Good blocks were already listed under the read they came from.
        break;
      case MergedStatus::DAMAGED:
        std::fprintf(out, "  block %s lost: damaged in %s\n", name.c_str(),
                     damaged_places(reads, block).c_str());
        break;
      case MergedStatus::MISSING:
        std::fprintf(out, "  block %s lost: no read has it where its place is certain\n",
                     name.c_str());
        break;
      case MergedStatus::CONFLICT:
        std::fprintf(out, "  block %s conflict: passed with different bytes in read %s\n",
                     name.c_str(), read_list(block.good_in).c_str());
        break;
      case MergedStatus::UNCERTAIN:
        std::fprintf(out,
                     "  block %s uncertain: passed in read %d only, whose reading of it is not "
                     "trusted; written as read\n",
                     name.c_str(), block.source + 1);
        break;
      case MergedStatus::COMBINED:
        std::fprintf(out,
                     "  block %s combined from its damaged copies (%s): %s; only its 8-bit "
                     "checksum vouches for it\n",
                     name.c_str(), damaged_places(reads, block).c_str(),
                     block.damaged_in().size() > 2
                         ? "each byte as most of them read it"
                         : "the one combination of the bytes in which they differ that passes");
        break;
    }
  }
}

// The report comes in three parts: the reads, each file as it is merged, and what follows the
// last file.
void print_reads(const std::vector<Read>& reads, const MergedTape& tape, std::FILE* out) {
  for (std::size_t r = 0; r < reads.size(); ++r) {
    const Read& read = reads[r];
    // One line per read with its kind, phase and the counts taken before the merge; uncertain
    // blocks are mentioned only when there are some.
    std::fprintf(out, "read %zu: %s (%s, phase %s): %s, %s, %d damaged", r + 1,
                 printable(read.path).c_str(), read.scan.from_recording ? "recording" : "image",
                 phase_name(read.scan.phase), counted(read.files, "file", "files").c_str(),
                 counted(read.good_blocks, "good block", "good blocks").c_str(),
                 read.damaged_blocks);
    if (read.uncertain_blocks > 0) std::fprintf(out, ", %d uncertain", read.uncertain_blocks);
    std::fputs("\n", out);
  }
  // A read that shares no file with the others is only flagged here; its blocks still go into the
  // image.
  for (int r : tape.unshared_reads()) {
    std::fprintf(
        out, "read %d shares no file with the other reads: is it a read of another tape?\n", r + 1);
  }
}

void print_file(const std::vector<Read>& reads, const MergedFile& file, std::FILE* out) {
  std::fprintf(out, "%s: %s\n", file_title(file).c_str(), file_summary(file).c_str());
  if (file.layout_conflict) {
    std::string where;
    // Reads with a negative end index gave no end block of their own and are left out of the list.
    for (std::size_t r = 0; r < file.end_index_by_read.size(); ++r) {
      if (file.end_index_by_read[r] < 0) continue;
      where += (where.empty() ? "" : ", ") + std::string("read ") + std::to_string(r + 1) + " at " +
               std::to_string(file.end_index_by_read[r]);
    }
    std::fprintf(out,
                 "  conflict: reads in which every block passed disagree on its length (end "
                 "block %s)\n",
                 where.c_str());
  }
  print_blocks(reads, file, false, out);
  // With the length unknown, the first list ends at index blocks.size() - 1 and the tail is
  // printed after it, counted back from the end block.
  if (!file.length_known()) {
    std::fprintf(out, "  blocks after %zu lost: how many lie there is not certain\n",
                 file.blocks.size() - 1);
    print_blocks(reads, file, true, out);
    if (file.tail.empty()) std::fputs("  end block lost: no read placed one with certainty\n", out);
  }
  // Each misaligned read lost its later blocks to an uncertain place after a damaged one.
  for (int r : file.misaligned) {
    std::fprintf(out,
                 "  read %d: its blocks after a damaged one are not used: their place is not "
                 "certain\n",
                 r + 1);
  }
}

void print_end(const std::vector<Read>& reads, const MergedTape& tape, const Totals& totals,
               const std::string& output, std::FILE* out) {
  // Each run of blocks no file explains is described either as lying inside a file it could not be
  // placed in, or after a file (or before the first one).
  for (const UnexplainedRun& run : tape.unexplained()) {
    const std::string where =
        run.within
            ? "within " + file_title(tape.file(static_cast<std::size_t>(run.after_file))) +
                  " could not be placed in it"
            : after_file_text(tape, run.after_file) + " belong to no file any read identified";
    std::fprintf(out, "read %d: %d good and %d damaged blocks from %s %s%s\n", run.read + 1,
                 run.good, run.damaged,
                 place_text(reads[static_cast<std::size_t>(run.read)], run.offset).c_str(),
                 where.c_str(), run.written ? "; written to the image there" : "");
  }
  // The combined count appears only when some block was combined, so the usual line stays short.
  const std::string combined =
      totals.combined > 0 ? ", " + std::to_string(totals.combined) + " combined" : "";
  std::fprintf(
      out, "%s (%d intact), %s, %d uncertain%s, %s, written to %s\n",
      counted(static_cast<long long>(totals.files), "file", "files").c_str(), totals.intact,
      counted(totals.lost, "block lost", "blocks lost").c_str(), totals.uncertain, combined.c_str(),
      counted(totals.conflicts, "conflict", "conflicts").c_str(), printable(output).c_str());
}

// The document's read numbers, counted from 1 as in the text.
template <typename List>
nlohmann::ordered_json read_numbers(const List& list) {
  // Works for any list of int read indexes, turning each into its number counted from 1.
  nlohmann::ordered_json numbered = nlohmann::ordered_json::array();
  for (int r : list) numbered.push_back(r + 1);
  return numbered;
}

nlohmann::ordered_json blocks_json(const std::vector<Read>& reads,
                                   const std::vector<MergedBlock>& blocks, bool in_tail) {
  using nlohmann::ordered_json;
  ordered_json entries = ordered_json::array();
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const MergedBlock& block = blocks[i];
    ordered_json entry;
    if (in_tail) {
      // before_end counts back from the last tail block, 0 being the end block, matching
      // place_name's "end" and "end-N".
      entry["before_end"] = blocks.size() - 1 - i;
    } else {
      entry["index"] = i;
    }
    entry["status"] = status_key(block.status);
    // The read is null when no read supplied the block, as with a lost block.
    entry["read"] = block.source < 0 ? ordered_json(nullptr) : ordered_json(block.source + 1);
    entry["good_in"] = read_numbers(block.good_in);
    entry["damaged_in"] = read_numbers(block.damaged_in());
    // uncertain_in and damaged_at appear only when non-empty, while good_in and damaged_in are
    // always present, possibly as empty arrays.
    if (!block.uncertain_in().empty()) entry["uncertain_in"] = read_numbers(block.uncertain_in());
    if (!block.damaged_at().empty()) {
      ordered_json where = ordered_json::array();
      for (std::size_t k = 0; k < block.damaged_at().size(); ++k) {
        const Read& read = reads[static_cast<std::size_t>(block.damaged_in()[k])];
        where.push_back({{"read", block.damaged_in()[k] + 1}, {"offset", block.damaged_at()[k]}});
        if (read.scan.from_recording) {
          where.back()["seconds"] = read.scan.seconds_at(block.damaged_at()[k]);
        }
      }
      entry["damaged_at"] = std::move(where);
    }
    if (block.status == MergedStatus::CONFLICT)
      entry["variant"] = std::vector<int>(block.variant().begin(), block.variant().end());
    if (block.status == MergedStatus::COMBINED) {
      entry["combined_from"] = read_numbers(block.damaged_in());
      // The method follows the copy count: "majority" for three or more, "pair" for two.
      entry["combined_by"] = block.damaged_in().size() > 2 ? "majority" : "pair";
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// `value` laid out as the document's dump lays it out `depth` levels in: every line after the
// first indented by two spaces a level (a string's line breaks are escaped, so every '\n' is
// one of the layout's).
std::string json_at(const nlohmann::ordered_json& value, int depth) {
  // Indented by 2 with ensure_ascii set, so non-ASCII characters are escaped; the replace handler
  // substitutes invalid UTF-8 rather than throwing.
  const std::string text =
      value.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
  std::string laid;
  laid.reserve(text.size());
  for (const char c : text) {
    laid += c;
    // After each layout break, 2 * depth spaces are added: at depth 2, "{\n  \"a\": 1\n}" becomes
    // "{\n      \"a\": 1\n    }", lining up with an entry placed four spaces in.
    if (c == '\n') laid.append(2 * static_cast<std::size_t>(depth), ' ');
  }
  return laid;
}

using TextSink = std::function<void(const std::string&)>;

// A member of the document holding an array of `count` entries, put one at a time as they are
// made, so that the document is never held whole.
class JsonArray {
 public:
  // Writes ",\n  \"key\": [" on construction, so earlier members must already be out; with count 0
  // it writes "[]" at once and add is never expected.
  JsonArray(const TextSink& put, const char* key, std::size_t count) : put_(put), count_(count) {
    put_(std::string(",\n  \"") + key + "\": " + (count == 0 ? "[]" : "["));
  }
  // The closing "\n  ]" goes out only when the count-th entry is added, so add must be called
  // exactly `count` times for the document to be well formed.
  void add(const nlohmann::ordered_json& entry) {
    put_((added_++ == 0 ? "\n    " : ",\n    ") + json_at(entry, 2));
    if (added_ == count_) put_("\n  ]");
  }

 private:
  // Only a reference is held, so the sink passed in must outlive the array.
  const TextSink& put_;
  std::size_t count_;
  std::size_t added_ = 0;
};

// The document up to its array of files, which follows (JsonArray).
void put_json_head(const TextSink& put, const std::vector<Read>& reads, const MergedTape& tape,
                   const std::string& output) {
  using nlohmann::ordered_json;
  // Holds only the members before the files array: version, output, per-read counts and the
  // unshared reads.
  ordered_json head;
  head["version"] = MERGE_JSON_VERSION;
  head["output"] = output;
  ordered_json read_entries = ordered_json::array();
  for (std::size_t r = 0; r < reads.size(); ++r) {
    read_entries.push_back({
        {"read", r + 1},
        {"path", reads[r].path},
        {"recording", reads[r].scan.from_recording},
        {"phase", phase_name(reads[r].scan.phase)},
        {"files", reads[r].files},
        {"good_blocks", reads[r].good_blocks},
        {"damaged_blocks", reads[r].damaged_blocks},
        {"uncertain_blocks", reads[r].uncertain_blocks},
    });
  }
  head["reads"] = std::move(read_entries);
  head["unshared_reads"] = read_numbers(tape.unshared_reads());
  // The members so far, without the closing brace: the rest follow one at a time.
  std::string text = json_at(head, 0);
  text.erase(text.rfind('\n'));
  put(text);
}

nlohmann::ordered_json file_json(const std::vector<Read>& reads, const MergedFile& file) {
  using nlohmann::ordered_json;
  // end_block_by_read stays null unless the reads disagree on the file's length; then it lists,
  // per read that gave one, the end index it saw.
  ordered_json end_by_read = nullptr;
  if (file.layout_conflict) {
    end_by_read = ordered_json::array();
    for (std::size_t r = 0; r < file.end_index_by_read.size(); ++r) {
      if (file.end_index_by_read[r] >= 0) {
        end_by_read.push_back({{"read", r + 1}, {"index", file.end_index_by_read[r]}});
      }
    }
  }
  // Any length source other than a whole read or a preamble gives a null length_from.
  const char* length_from = file.length == LengthSource::WHOLE_READ ? "whole read"
                            : file.length == LengthSource::PREAMBLE ? "preamble"
                                                                    : nullptr;
  // The name fields from file_name_json come first; update() then appends the merge's members
  // after them.
  ordered_json entry = file_name_json(describe(file));
  entry.update(ordered_json{
      {"save", file.save + 1},
      {"status", file_status(file)},
      {"intact", file.intact()},
      {"state", file_state(file)},
      {"end_block", file.end_block()},
      {"length_known", file.length_known()},
      {"length_from", length_from ? ordered_json(length_from) : ordered_json(nullptr)},
      {"lost_blocks", file.lost_blocks()},
      {"uncertain_blocks", file.uncertain_blocks()},
      {"combined_blocks", file.combined_blocks()},
      {"conflicts", file.conflicts()},
      {"header_in", read_numbers(file.reads)},
      {"misaligned_reads", read_numbers(file.misaligned)},
      {"end_block_by_read", std::move(end_by_read)},
      {"blocks", blocks_json(reads, file.blocks, false)},
      {"tail", blocks_json(reads, file.tail, true)},
  });
  return entry;
}

// The document after its array of files.
void put_json_end(const TextSink& put, const std::vector<Read>& reads, const MergedTape& tape,
                  const Totals& totals) {
  using nlohmann::ordered_json;
  // The unplaced runs follow the files array, and the totals close the document after them.
  JsonArray unplaced(put, "unplaced_blocks", tape.unexplained().size());
  for (const UnexplainedRun& run : tape.unexplained()) {
    ordered_json entry = {
        {"read", run.read + 1},
        {"after_file", run.after_file < 0 ? ordered_json(nullptr) : ordered_json(run.after_file)},
        {"good", run.good},
        {"damaged", run.damaged},
        {"within_file", run.within},
        {"offset", run.offset},
        {"written", run.written},
    };
    if (reads[static_cast<std::size_t>(run.read)].scan.from_recording) {
      entry["seconds"] = reads[static_cast<std::size_t>(run.read)].scan.seconds_at(run.offset);
    }
    unplaced.add(entry);
  }
  const ordered_json totals_entry = {
      {"files", totals.files},
      {"complete", totals.complete},
      {"blocks", totals.blocks},
      {"lost_blocks", totals.lost},
      {"conflicts", totals.conflicts},
      {"unplaced_runs", tape.unexplained().size()},
      {"intact", totals.intact},
      {"uncertain_blocks", totals.uncertain},
      {"combined_blocks", totals.combined},
  };
  // Totals at depth 1 line up with the document's other members; the closing brace and final
  // newline end the JSON.
  put(",\n  \"totals\": " + json_at(totals_entry, 1) + "\n}\n");
}

// The report, made file by file as the image is, and kept aside until the image is whole: in a
// temporary file, or in memory where none can be made.
class ReportSpool {
 public:
  // Keeps nothing unless `keep`.
  explicit ReportSpool(bool keep) {
    // Without `keep` the stream stays null, and copy_to then has nothing to copy.
    if (!keep) return;
    file_ = posix::temporary_stream();
    if (file_ == nullptr) {
      // errno is saved before open_memstream, which may change it; the temporary file's reason is
      // the one reported if both fail.
      const int error = errno;
      file_ = open_memstream(&memory_, &memory_size_);
      if (file_ == nullptr) error_ = std::strerror(error);
    }
  }
  ReportSpool(const ReportSpool&) = delete;
  ReportSpool& operator=(const ReportSpool&) = delete;
  ~ReportSpool() {
    // Closing a memory stream comes before freeing its buffer; free of a null buffer does nothing.
    if (file_ != nullptr) std::fclose(file_);
    std::free(memory_);
  }
  // Why nothing could be made to keep the report in, or an empty string.
  std::string error() const { return error_; }
  std::FILE* stream() const { return file_; }
  // Copies what was kept to `out`; false when it could not be kept or read back whole.
  bool copy_to(std::FILE* out) {
    // Nothing was kept, so there is nothing to copy and it counts as success.
    if (file_ == nullptr) return true;
    // The flush writes out buffered text and, for a memory stream, brings memory_ and memory_size_
    // up to date before they are read.
    if (std::fflush(file_) != 0 || std::ferror(file_) != 0) return false;
    if (memory_ != nullptr) {
      std::fwrite(memory_, 1, memory_size_, out);
      return true;
    }
    // A temporary file is rewound and copied in 64 KiB pieces until fread returns nothing; a read
    // error then makes the copy fail.
    std::rewind(file_);
    char buffer[64 * 1024];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      std::fwrite(buffer, 1, got, out);
    return std::ferror(file_) == 0;
  }

 private:
  std::FILE* file_ = nullptr;
  char* memory_ = nullptr;  // where the file is in memory
  std::size_t memory_size_ = 0;
  std::string error_;
};

// A recording's import knows more than its image: which blocks passed on a reading it does not
// trust, and where a lead-in led to no block at all.
void take_import_findings(const TapeScan& scan, ReadTape& tape) {
  // An image read has no import findings, so its blocks keep what read_tape_blocks gave them.
  if (!scan.from_recording) return;
  tape.measure_gaps = false;
  const audio::BlockList& found = scan.imported.blocks;
  std::vector<double> starts;
  for (ReadBlock& block : tape.blocks) {
    // partition_point finds the first imported block at or past this block's offset, which assumes
    // the imported list is ordered by offset; only an exact offset match counts as known.
    const std::size_t at =
        found.partition_point([&](const audio::BlockRead& b) { return b.offset < block.offset; });
    const audio::BlockRead read = at < found.size() ? found.get(at) : audio::BlockRead{};
    const bool known = at < found.size() && read.offset == block.offset;
    // Only a good block matched to an import entry takes that entry's uncertainty.
    block.uncertain = block.good && known && read.uncertain;
    // An unmatched block gets its start sample from sample_at, so starts has one entry per block,
    // in block order.
    starts.push_back(known ? read.sample : scan.imported.sample_at(block.offset));
  }
  // Each lead-in that led to no block marks the first block starting after it: with starts {100,
  // 900, 2000}, a loss at 950 marks the block at 2000; a loss after the last block marks nothing.
  for (double lost : scan.imported.lost_blocks) {
    const auto next = std::upper_bound(starts.begin(), starts.end(), lost);
    if (next != starts.end())
      tape.blocks[static_cast<std::size_t>(next - starts.begin())].lost_before = true;
  }
}

}  // namespace

int run_merge(int argc, char** argv) {
  static const option OPTIONS[] = {
      OUTPUT_OPTION,  PHASE_OPTION,    JSON_OPTION,    QUIET_OPTION,
      VERBOSE_OPTION, HELP_OPTION,     CHANNEL_OPTION, HYSTERESIS_OPTION,
      REPAIR_OPTION,  POLARITY_OPTION, END_OF_OPTIONS,
  };
  ReadOptions read;
  std::string output;
  // -o is taken here; every other option goes to read_option, which fills the shared ReadOptions.
  if (const int status = parse_options(COMMAND, argc, argv, ":o:p:qvh", OPTIONS, print_help,
                                       [&](int c, const char* value) {
                                         if (c != 'o') return read_option(COMMAND, c, value, read);
                                         output = value;
                                         return OPTION_TAKEN;
                                       });
      status != OPTION_TAKEN) {
    return status;
  }
  const auto& [phase, verbosity, json, recording] = read;
  if (optind == argc) return usage_error(COMMAND, "no read named");
  if (output.empty()) return usage_error(COMMAND, "name the image to write with -o");
  const std::vector<std::string> paths(argv + optind, argv + argc);
  // Both the image and the JSON document would go to standard output, so the pair is refused.
  if (output == "-" && json) {
    return usage_error(COMMAND, "-o - and --json would both write to standard output");
  }
  // The output may not be one of the read paths; "-" as output is standard output and never
  // clashes with a read.
  if (output != "-" && is_one_of(output, paths)) {
    report(output, "is one of the reads; name another output");
    return EXIT_ERROR;
  }

  std::vector<Read> reads;
  std::vector<ReadTape> tapes;  // the blocks of each read, which the merge refers to
  for (const std::string& path : paths) {
    Read& read = reads.emplace_back();
    read.path = path;
    Progress progress("reading", verbosity == Verbosity::QUIET);
    ReadTape tape;
    // scan_tape_with hands the opened source to the callback, which reads every block of this read
    // into `tape`.
    read.scan = input::scan_tape_with(
        path, tape_options(phase, recording, progress),
        [&](input::TapeSource& source) { tape = read_tape_blocks(source.decoder()); });
    if (!read.scan.error.empty()) {
      report(path, read.scan.error);
      // Unlike list, one unreadable read stops the whole merge before anything is written.
      return EXIT_ERROR;
    }
    take_import_findings(read.scan, tape);
    // Counted before the move below empties `tape`.
    read.files = tape.file_count();
    read.good_blocks = tape.good_blocks();
    read.damaged_blocks = tape.damaged_blocks();
    read.uncertain_blocks = tape.uncertain_blocks();
    tapes.push_back(std::move(tape));
  }
  const MergedTape merged(tapes);
  // With no file found in any read, no output is opened and the status is 1.
  if (merged.file_count() == 0) {
    report(COMMAND, "no read holds a file whose header block passed its checksum; nothing written");
    return EXIT_DAMAGED;
  }
  // The image goes out in pieces as it is encoded, each file placed in turn and its part of the
  // report made then, kept aside until the image is whole; -v lists the files of the image made,
  // which it keeps for that in a temporary file.
  SafeOutput file;
  // The image is kept aside only with -v, so its files can be listed once it is whole.
  KeptImage kept(verbosity == Verbosity::VERBOSE);
  if (!kept.error().empty()) {
    report("temporary file", kept.error());
    return EXIT_ERROR;
  }
  const bool text_report = !json && verbosity != Verbosity::QUIET;
  // The spool keeps the JSON document or the text report; with -q and no --json nothing is kept
  // and nothing is written to it.
  ReportSpool spool(json || text_report);
  if (!spool.error().empty()) {
    report("temporary file", spool.error());
    return EXIT_ERROR;
  }
  // All report text goes to the spool until the image is committed.
  const TextSink put = [&](const std::string& text) { std::fputs(text.c_str(), spool.stream()); };
  std::optional<JsonArray> json_files;
  if (json) {
    put_json_head(put, reads, merged, output);
    // The files array closes only after file_count() entries, so the per-file callback below must
    // see each merged file once.
    json_files.emplace(put, "files", merged.file_count());
  } else if (text_report) {
    print_reads(reads, merged, spool.stream());
  }
  Totals totals;
  std::string why = file.open(output, paths, true);
  if (why.empty()) {
    encode_merged(
        merged,
        [&](std::span<const std::uint8_t> piece) {
          // Each piece goes to the kept copy first, then to the output; the first failure is kept
          // in `why` and returning false ends the encoding.
          why = kept.write(piece);
          if (why.empty()) why = file.write(piece.data(), piece.size());
          return why.empty();
        },
        [&, json = json](std::size_t, const MergedFile& merged_file) {
          // Totals grow in encoding order, one file at a time, in step with the report.
          totals.add(merged_file);
          if (json) {
            json_files->add(file_json(reads, merged_file));
          } else if (text_report) {
            print_file(reads, merged_file, spool.stream());
          }
        });
  }
  // Commit only when every piece was written; on any failure the report is dropped and the status
  // is 2.
  if (why.empty()) why = file.commit();
  if (!why.empty()) {
    report(output, why);
    return EXIT_ERROR;
  }
  kept.print_file_lines(verbose_stream(json || output == "-"), PHASE_NORMAL);
  // With the image on standard output (-o -), the text report goes to standard error.
  std::FILE* out = json ? stdout : verbose_stream(output == "-");
  // The spooled head and files must go out before the end part, which is written straight to the
  // same stream.
  if (!spool.copy_to(out)) {
    report("temporary file", "the report kept in it could not be read back");
    return EXIT_ERROR;
  }
  if (json) {
    put_json_end([&](const std::string& text) { std::fputs(text.c_str(), stdout); }, reads, merged,
                 totals);
  } else if (text_report) {
    print_end(reads, merged, totals, output, out);
  }
  // A failed write to standard output outranks the merge's own verdict.
  if (!stdout_ok()) return EXIT_ERROR;
  // A written image still gives 1 unless every read's blocks are explained, every read shares a
  // file and each file is intact: 3 files with 2 intact give EXIT_DAMAGED.
  const bool intact = merged.unexplained().empty() && merged.unshared_reads().empty() &&
                      totals.intact == static_cast<int>(totals.files);
  return intact ? EXIT_OK : EXIT_DAMAGED;
}

}  // namespace r38::cli
