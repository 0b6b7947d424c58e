/*
 * Writes each file the extractor finds to an output file of its own and reports it on standard
 * output. The extractor calls file_started, then file_data for each chunk, then file_ended, and
 * input_ended at the end of the tape. One OutputFile is reused for every file. failed_ records any
 * open or close failure without stopping the scan.
 */
#include "cli/r38dec/console_report.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "cli/common/printable.h"

namespace r38 {
namespace {

// Standard output is flushed first so that the report printed so far comes before the error.
void report_error(const char* what, int error) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", what, output_error_text(error));
}

}  // namespace

ConsoleReport::ConsoleReport(bool verbose, int output_dir, const FileIdentity* image)
    : verbose_(verbose),
      output_dir_(output_dir),
      escape_names_(::isatty(STDOUT_FILENO) == 1),
      image_(image) {}

void ConsoleReport::print_name(const char* name, std::size_t length) const {
  // On a terminal the name goes through printable. Otherwise exactly `length` stored bytes are
  // written, whatever they are.
  if (escape_names_) {
    std::fputs(cli::printable(std::string_view(name, length)).c_str(), stdout);
  } else {
    std::fwrite(name, 1, length, stdout);
  }
}

void ConsoleReport::checksum_error(bool, std::uint64_t) {
  std::fputs("Check sum error\n", stdout);
}

bool ConsoleReport::file_started(const FileHeader& header) {
  std::fputs("\nFOUND:\"", stdout);
  print_name(header.output_name, header.name_length);
  std::fputs("\"  ", stdout);
  if (header.known_type) {
    if (verbose_) {
      switch (header.file_type) {
        case FILE_BASIC:
          std::fputs(header.ascii ? "BASIC program(ASCII)" : "BASIC program(I-code)", stdout);
          break;
        case FILE_BASIC_DATA:
          std::fputs("BASIC data file", stdout);
          break;
        default:
          std::fputs("Machine language program", stdout);
          break;
      }
    }
  } else {
    std::printf("Unknown file type (%d)\n", header.file_type);
  }
  if (verbose_) {
    std::fputs("\nOutput filename:\"", stdout);
    // Unlike the FOUND line, this prints the output name only up to its first NUL.
    print_name(header.output_name, std::strlen(header.output_name));
    std::fputs("\"\n", stdout);
  }

  if (const int error = output_.open(header.output_name, output_dir_, 0, image_); error != 0) {
    // The file is skipped: the search for the next header goes on.
    report_error("output file open", error);
    failed_ = true;
    return false;
  }
  return true;
}

void ConsoleReport::file_data(const std::uint8_t* bytes, std::size_t count) {
  output_.write(bytes, count);
}

void ConsoleReport::file_ended(const FileSummary& summary) {
  if (verbose_) {
    std::printf("LENGTH=$%04lx", static_cast<unsigned long>(summary.bytes_written));
    if (summary.file_type == FILE_MACHINE) {
      // END is the last byte loaded: load $1000 with length $0200 gives $11FF. Each value is
      // masked to 16 bits.
      std::printf(" START=$%04X END=$%04X EXEC=$%04x\n", summary.load_address & 0xFFFF,
                  (summary.program_length + summary.load_address - 1) & 0xFFFF,
                  summary.exec_address & 0xFFFF);
    } else {
      std::fputs("\n", stdout);
    }
  }
  close_output();
}

void ConsoleReport::input_ended(const FileSummary*) {
  // A file whose end block never came keeps what was written to it.
  close_output();
}

void ConsoleReport::close_output() {
  // Returns at once when no file is open, such as after a failed open.
  if (!output_.is_open()) return;
  if (const int error = output_.close(); error != 0) {
    report_error("output file write", error);
    failed_ = true;
  }
}

}  // namespace r38
