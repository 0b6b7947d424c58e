// r38 build: files to a tape image that the converter turns back into the same files.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/common/input_file.h"
#include "cli/common/output_file.h"
#include "cli/r38/catalogue_view.h"
#include "cli/r38/common.h"
#include "cli/r38/options.h"
#include "decode/image_reader.h"
#include "encode/tape_files.h"
#include "input/tape_scan.h"

namespace r38::cli {
namespace {

void print_build_help() {
  std::printf(
      "Usage: r38 build -o OUT [OPTION]... FILE...\n"
      "Write a tape image holding the files in the order given.\n"
      "\n"
      "The tape name is the file's base name without its extension, at most 8 bytes. The\n"
      "extension, in any letter case, gives the type: .BAS BASIC program as ASCII text,\n"
      ".IBA BASIC program as I-code, .TXT BASIC data file, .BIN machine-language program.\n"
      "\n"
      "  -o, --output=OUT       the image to write; '-' writes to standard output\n"
      "  -N, --name=NAME        the tape name, when one file is given\n"
      "  -t, --type=TYPE        bas, iba, txt or bin (or auto: from the extension again)\n"
      "  -l, --load=ADDR        load address of machine-language programs\n"
      "  -e, --exec=ADDR        execution address of machine-language programs\n"
      "      --pad-blanks       pad names to 8 bytes with blanks instead of zero bytes\n"
      "%s%s"
      "%s"
      "  -n NAME                the same as -N\n"
      "%s"
      "\n"
      "--type, --load and --exec apply to the files after them on the command line, until\n"
      "the next one. Addresses are hexadecimal as 0x1000 or $1000, otherwise decimal.\n"
      "The image is written to a temporary file and renamed into place when complete; a\n"
      "device or a FIFO is written straight through (one that nobody reads is not waited\n"
      "for). OUT may not be one of the FILEs.\n"
      "-v reports each file as it reads back from the image (on standard error with -o -).\n"
      "\n"
      "Exit status: 0 the image was written, 2 a usage error or a file could not be read\n"
      "or written (nothing is written then).\n",
      PHASE_WRITE_HELP, COMMON_HELP, OLDER_SPELLINGS_HELP, POLARITY_HELP);
}

struct InputFile {
  std::string path;
  FileSettings settings;
};

}  // namespace

int run_build(int argc, char** argv) {
  static const option OPTIONS[] = {
      OUTPUT_OPTION,
      {"name", required_argument, nullptr, 'N'},
      {"type", required_argument, nullptr, 't'},
      {"load", required_argument, nullptr, 'l'},
      {"exec", required_argument, nullptr, 'e'},
      {"pad-blanks", no_argument, nullptr, OPT_PAD_BLANKS},
      PHASE_OPTION,
      QUIET_OPTION,
      VERBOSE_OPTION,
      HELP_OPTION,
      POLARITY_OPTION,
      END_OF_OPTIONS,
  };
  std::string output;
  std::optional<std::string> name;
  Phase phase = PHASE_NORMAL;
  bool pad_blanks = false;
  Verbosity verbosity = Verbosity::NORMAL;
  FileSettings current;  // --type, --load and --exec as they stand at this point of the line
  std::vector<InputFile> inputs;
  // The leading '-' of the short options hands over file names in place, so that options apply
  // to what follows.
  const OptionHandler take = [&](int c, const char* arg) {
    switch (c) {
      case 1:
        inputs.push_back({arg, current});
        break;
      case 'o':
        output = arg;
        break;
      case 'N':
      case 'n':  // the older spelling
        name = arg;
        break;
      case 't':
        if (std::string_view(arg) == "auto") {
          current.kind.reset();
        } else if (auto kind = kind_from_extension(arg)) {
          current.kind = kind;
        } else {
          return usage_error("build", "--type must be bas, iba, txt, bin or auto");
        }
        break;
      case 'l':
      case 'e':
        if (auto address = parse_number(arg)) {
          (c == 'l' ? current.load_address : current.exec_address) =
              static_cast<std::uint16_t>(*address);
        } else {
          return usage_error("build", std::string(c == 'l' ? "--load" : "--exec") +
                                          " needs an address from 0 to 0xFFFF, not '" + arg + "'");
        }
        break;
      case OPT_PAD_BLANKS:
        pad_blanks = true;
        break;
      case 'p':
      case OPT_POLARITY: {
        std::string why;
        if (const auto choice = phase_option(c, arg, false, why)) {
          phase = *choice == PhaseChoice::REVERSE ? PHASE_REVERSE : PHASE_NORMAL;
        } else {
          return usage_error("build", why);
        }
        break;
      }
      case 'q':
        verbosity = Verbosity::QUIET;
        break;
      case 'v':
        verbosity = Verbosity::VERBOSE;
        break;
      default:
        return OPTION_UNKNOWN;
    }
    return OPTION_TAKEN;
  };
  if (const int status = parse_options("build", argc, argv, "-:o:N:n:t:l:e:p:qvh", OPTIONS,
                                       print_build_help, take);
      status != OPTION_TAKEN) {
    return status;
  }
  if (output.empty()) return usage_error("build", "no output named (-o OUT, or -o - for stdout)");
  if (inputs.empty()) return usage_error("build", "no files named");
  if (name && inputs.size() > 1) return usage_error("build", "--name needs exactly one file");

  // The output is made first, so that it is refused before anything is read when it cannot
  // be made or is one of the files.
  std::vector<std::string> input_paths;
  for (const InputFile& input : inputs) input_paths.push_back(input.path);
  SafeOutput file;
  if (const std::string why = file.open(output, input_paths, true); !why.empty()) {
    report(output == "-" ? "standard output" : output, why);
    return EXIT_ERROR;
  }
  // Every file is checked and opened before anything is written. A machine-language program
  // (at most 65535 bytes) is read whole; any other file is read as it is encoded, a block at a
  // time, so that neither it nor the image is ever held whole.
  // A regular file is opened to check it and opened again when its turn comes, so that any
  // number of them can be named; a pipe or a FIFO can be opened only once and stays open.
  constexpr int REOPEN = -2;
  struct Opened {
    TapeFile file;
    int fd = -1;  // the data still to be read, or REOPEN; -1 when `file.data` holds it
  };
  std::vector<Opened> files;
  const auto close_all = [&] {
    for (Opened& f : files) {
      if (f.fd >= 0) ::close(f.fd);
    }
  };
  for (InputFile& input : inputs) {
    input.settings.name = name;
    input.settings.name_pad = pad_blanks ? ' ' : 0;
    Opened& opened = files.emplace_back();
    std::string why = make_tape_file(input.path, {}, input.settings, opened.file);
    if (why.empty() && opened.file.file_type == FILE_MACHINE) {
      // Read no further than a program can be long, however long the file.
      std::uint64_t length = 0;
      std::vector<std::uint8_t> data = read_file_up_to(input.path, MAX_PROGRAM_LENGTH, length, why);
      if (why.empty()) why = program_length_error(length);
      if (why.empty())
        why = make_tape_file(input.path, std::move(data), input.settings, opened.file);
    } else if (why.empty()) {
      opened.fd = ::open(input.path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st {};
      if (opened.fd < 0) {
        why = std::strerror(errno);
      } else if (::fstat(opened.fd, &st) == 0 && S_ISREG(st.st_mode)) {
        ::close(opened.fd);
        opened.fd = REOPEN;
      }
    }
    if (!why.empty()) {
      report(input.path, why);
      close_all();
      return EXIT_ERROR;
    }
  }

  // The image goes out in pieces of about this size as it is encoded. -v decodes the image made,
  // which it keeps for that in a temporary file (the output may be a pipe).
  constexpr std::size_t PIECE = 512 * 1024;
  std::string why;
  KeptImage kept(verbosity == Verbosity::VERBOSE);
  if (!kept.error().empty()) {
    report("temporary file", kept.error());
    close_all();
    return EXIT_ERROR;
  }
  TapeEncoder encoder(phase);
  const auto write_out = [&](std::size_t at_least) {
    if (encoder.image().size() < at_least || !why.empty()) return;
    const std::vector<std::uint8_t> piece = encoder.take();
    why = kept.write(piece);
    if (why.empty()) why = file.write(piece.data(), piece.size());
  };
  for (std::size_t i = 0; i < files.size() && why.empty(); ++i) {
    Opened& opened = files[i];
    if (opened.fd == -1) {
      encode_file(encoder, opened.file);
      write_out(PIECE);
      continue;
    }
    if (opened.fd == REOPEN) opened.fd = ::open(inputs[i].path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened.fd < 0) {
      report(inputs[i].path, std::strerror(errno));
      close_all();
      return EXIT_ERROR;
    }
    encode_file_start(encoder, opened.file);
    ImageReader data(opened.fd);
    for (std::size_t n;
         why.empty() && (n = data.peek(static_cast<std::size_t>(MAX_BLOCK_DATA))) > 0;
         data.skip(n)) {
      encoder.block(BLOCK_DATA, {data.data(), n});
      write_out(PIECE);
    }
    if (data.read_error() != 0) {
      report(inputs[i].path, std::strerror(data.read_error()));
      close_all();
      return EXIT_ERROR;
    }
    encode_file_end(encoder);
  }
  close_all();
  write_out(0);
  if (why.empty()) why = file.commit();
  if (!why.empty()) {
    report(output == "-" ? "standard output" : output, why);
    return EXIT_ERROR;
  }
  // Only once the image is in place: a reader of these lines that goes away early (| head)
  // must not cost the image.
  kept.print_file_lines(verbose_stream(output == "-"), phase);
  return EXIT_OK;
}

}  // namespace r38::cli
