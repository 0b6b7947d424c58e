// Writes every file on a tape to a directory of its own choosing, under the names the converter
// gives them, optionally keeping files that are already there.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "extract/extractor.h"
#include "extract/output_files.h"
#include "extract/unfinished_files.h"

namespace r38 {

class DirectoryWriter : public ExtractorEvents {
 public:
  // `dir_fd` is an open directory (or AT_FDCWD), owned by the caller. With `no_clobber`, an
  // existing file is kept and the new one is named NAME-1.EXT, NAME-2.EXT and so on. `image`,
  // when given, is the file being read: it is never replaced.
  //
  // Nothing is written through a symbolic link in the directory. Each file is written to a
  // temporary file beside its name and renamed into place when it is finished, so an existing
  // file stays as it was until then (a FIFO or a device of that name is written straight
  // through instead); under `no_clobber` the new name is written at once. A file that fails to
  // be written is removed again, as is an unfinished one when remove_unfinished_files() is
  // called (from a signal handler).
  DirectoryWriter(int dir_fd, bool no_clobber, std::optional<FileIdentity> image = std::nullopt)
      : dir_fd_(dir_fd), no_clobber_(no_clobber), image_(image) {}

  void checksum_error(bool, std::uint64_t) override {}
  bool file_started(const FileHeader& header) override;
  void file_data(const std::uint8_t* bytes, std::size_t count) override;
  void file_ended(const FileSummary&) override { close_output(); }
  void input_ended(const FileSummary*) override { close_output(); }

  // What became of each file the writer was offered, in tape order, refused ones included.
  struct Output {
    std::string name;              // the name it was (or was to be) written under
    const char* failed = nullptr;  // "create" or "write" when that failed, otherwise null
    int error = 0;                 // errno, or a code of output_error_text
  };
  const std::vector<Output>& outputs() const { return outputs_; }

 private:
  int open_output(const std::string& name);
  void close_output();

  int dir_fd_;
  bool no_clobber_;
  std::optional<FileIdentity> image_;
  OutputFile output_;
  UnfinishedFile unfinished_;  // the temporary or new file being written, if any
  std::string final_name_;     // what the temporary file is renamed to, when it is one
  std::unordered_map<std::string, int> next_number_;  // per output name, under no_clobber
  std::vector<Output> outputs_;
};

}  // namespace r38
