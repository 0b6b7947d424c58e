// The one way the r38 subcommands write an output file named on their command line.
//
// A regular file, or a name not yet taken, is written to a temporary file in the same directory
// (one without a name where the file system allows) and renamed into place once it is whole: a
// run that fails or is interrupted, even by SIGKILL, leaves what had the name as it was and no
// half-written file behind. A file replaced keeps its permissions, and its owner and group
// where the run may set them. A symbolic link to a regular file keeps
// being a link: the file it leads to is the one replaced. Anything else (a device, a FIFO, a link
// to one) is written straight through, as it stands; a FIFO that nobody reads is refused rather
// than waited for. An output that is one of the run's inputs
// is refused before anything is written.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "extract/unfinished_files.h"

namespace r38::cli {

class SafeOutput {
 public:
  SafeOutput() = default;
  SafeOutput(const SafeOutput&) = delete;
  SafeOutput& operator=(const SafeOutput&) = delete;
  ~SafeOutput() { abandon(); }

  // Opens `path` for writing; with `dash_is_stdout`, "-" stands for standard output, which
  // must not be a terminal unless the output is `text`. So does a path naming the regular file
  // standard output already writes to. `inputs` are the files the run reads. Returns an empty
  // string or why the output cannot be made.
  std::string open(const std::string& path, const std::vector<std::string>& inputs,
                   bool dash_is_stdout = false, bool text = false);
  // The open output's descriptor, -1 when none is open.
  int fd() const { return fd_; }
  // A descriptor of its own that reads what was written, from where the output begins, when the
  // output is a regular file (the caller closes it); -1 for anything else (standard output, a
  // device, a FIFO), which cannot be read back.
  int read_back() const;

  // Writes all the bytes. Returns an empty string or why not.
  std::string write(const void* bytes, std::size_t count);
  // Closes the output and puts it in place. Returns an empty string or why it failed (nothing
  // is put in place then).
  std::string commit();
  // Closes the output and removes what was written of it, where it is a temporary file.
  void abandon();

 private:
  int fd_ = -1;
  bool standard_output_ = false;
  int dir_fd_ = -1;         // the directory of the temporary file
  std::string final_name_;  // its name there once renamed
  UnfinishedFile temporary_;
};

// Whether `output` is one of `inputs`: the same path, or the same file under another name.
bool is_one_of(const std::string& output, const std::vector<std::string>& inputs);

// Makes SIGINT, SIGTERM and SIGHUP remove every unfinished output file before they end the
// process as they would have (a signal the process was started to ignore stays ignored).
void remove_unfinished_files_on_signals();

}  // namespace r38::cli
