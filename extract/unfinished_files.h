// Files a run has created but not finished: a temporary file that is to be renamed into place,
// or a new file still being written. Each is entered in a small process-wide table while it is
// unfinished, so that a run ended by a signal can remove them (remove_unfinished_files, from the
// program's signal handler) instead of leaving half-written files behind.
#pragma once

#include <sys/types.h>

#include <string>

namespace r38 {

class UnfinishedFile {
 public:
  UnfinishedFile() = default;
  UnfinishedFile(const UnfinishedFile&) = delete;
  UnfinishedFile& operator=(const UnfinishedFile&) = delete;
  // A file still unfinished then is removed.
  ~UnfinishedFile() { remove(); }

  // Creates `name` in the directory `dir_fd`; it must not exist yet (nor a link of that name).
  // Returns the descriptor, open for writing, or minus the errno.
  int create(int dir_fd, const std::string& name, mode_t mode = 0666);
  // Creates a new file in `dir_fd` to become `final_name` once whole. Where the file system can,
  // it has no name at all until then (O_TMPFILE), so that nothing whatever ends the process,
  // SIGKILL included, leaves it behind; elsewhere its name is the final name, ".tmp-" and six
  // random characters. Returns the descriptor or minus the errno.
  int create_temporary(int dir_fd, const std::string& final_name, mode_t mode = 0666);

  // Renames the file to `final_name` in its directory, replacing what had that name, and
  // finishes it (a file without a name is given its temporary name first). The caller may have
  // closed its descriptor. Returns 0 or the errno (the file is removed then).
  int rename_to(const std::string& final_name);
  // Finishes the file where it is.
  void keep();
  // Removes the file, when one is unfinished.
  void remove();

  bool active() const { return dir_fd_ >= 0; }
  // Whether the file has had no name so far.
  bool nameless() const { return nameless_fd_ >= 0; }
  const std::string& name() const { return name_; }

 private:
  int open_tracked(int dir_fd, const std::string& name, mode_t mode);
  int give_name();
  void forget();

  int dir_fd_ = -1;
  // A file without a name: a descriptor of its own keeps it until it is linked, and the stem of
  // the temporary name it gets then.
  int nameless_fd_ = -1;
  std::string stem_;
  int slot_ = -1;  // in the table, or -1 when it was full
  std::string name_;
};

// Removes every unfinished file. Safe to call from a signal handler.
void remove_unfinished_files();

}  // namespace r38
