// Where the run's temporary files go: $TMPDIR when it names a directory, /tmp when it is unset or
// empty, and nowhere when it names no directory (a catalogue then stays in memory).
#include "posix/temporary_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "extract/record_spool.h"

namespace r38 {
namespace {

namespace fs = std::filesystem;

// Sets TMPDIR (nullopt: unsets it) for as long as it lives.
class TmpdirAs {
 public:
  explicit TmpdirAs(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    if (value) {
      ::setenv("TMPDIR", value->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ~TmpdirAs() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

// How many of this process's descriptors lead to files in `directory` (an unnamed file reads
// as "DIR/#123 (deleted)", an unlinked one as "DIR/NAME (deleted)").
int descriptors_in(const fs::path& directory) {
  int count = 0;
  for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(fd.path(), error);
    if (!error && target.parent_path() == directory) ++count;
  }
  return count;
}

TEST(TemporaryFile, GoesWhereTmpdirSays) {
  const fs::path own = fs::path(::testing::TempDir()) / "r38-tmpdir-test";
  fs::create_directories(own);
  struct Case {
    std::optional<std::string> tmpdir;
    fs::path expected;
  };
  for (const Case& c : {Case{own.string(), own}, Case{"", "/tmp"}, Case{std::nullopt, "/tmp"}}) {
    SCOPED_TRACE(c.tmpdir ? "TMPDIR=" + *c.tmpdir : "TMPDIR unset");
    const TmpdirAs tmpdir(c.tmpdir);
    EXPECT_EQ(posix::temporary_directory(), c.expected.string());
    const int before = descriptors_in(c.expected);
    // A catalogue that spills past its batch holds its file open in the directory.
    RecordSpool<int> spool(2);
    for (int i = 0; i < 5; ++i) spool.push_back(i);
    EXPECT_LT(spool.held().size(), 5u);
    EXPECT_EQ(descriptors_in(c.expected), before + 1);
    int next = 0;
    EXPECT_TRUE(spool.for_each([&](int record) { EXPECT_EQ(record, next++); }));
    EXPECT_EQ(next, 5);
    // Nothing is left behind by name.
    if (c.expected == own) {
      EXPECT_TRUE(fs::is_empty(own));
    }
  }
  fs::remove_all(own);
}

TEST(TemporaryFile, NoDirectoryKeepsTheRecordsInMemory) {
  const TmpdirAs tmpdir(std::string("/nonexistent/r38-no-such-directory"));
  EXPECT_LT(posix::temporary_file(), 0);
  RecordSpool<int> spool(2);
  for (int i = 0; i < 5; ++i) spool.push_back(i);
  EXPECT_EQ(spool.held().size(), 5u);
  int next = 0;
  EXPECT_TRUE(spool.for_each([&](int record) { EXPECT_EQ(record, next++); }));
  EXPECT_EQ(next, 5);
}

}  // namespace
}  // namespace r38
