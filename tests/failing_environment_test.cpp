// The converter in a hostile environment: links planted under output names, directories that
// cannot be written, disks that fill up, images that fail to read, standard output closed or
// full. Every case: a message on standard error, a non-zero status, and every byte already
// written elsewhere intact. And r38's writers before devices, FIFOs, links, their own inputs
// and interrupts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/r38dec/modes.h"
#include "support/run_program.h"
#include "support/tape_builder.h"

namespace r38 {
namespace {

using namespace test;
namespace fs = std::filesystem;

const std::string DANGLING = "output file open: Symbolic link to no file, not followed\n";

std::vector<std::uint8_t> three_files() {
  TapeBuilder tape;
  tape.file(basic_file("FIRST", "1\r\n"))
      .file(basic_file("HELLO", "10 PRINT\r\n"))
      .file(basic_file("LAST", "3\r\n"));
  return tape.bytes();
}

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(R38decLinks, ANewFileIsNeverCreatedThroughALink) {
  struct Case {
    const char* what;
    std::string target;  // where HELLO.BAS points, relative to the output directory
  };
  const std::vector<Case> cases = {
      {"a link to a missing file in another directory", "../outside/HELLO.BAS"},
      {"a link to a missing directory", "../nowhere/HELLO.BAS"},
      {"a link to itself", "HELLO.BAS"},
      {"a chain of links ending nowhere", "CHAIN"},
  };
  for (const auto& c : cases) {
    TempDir root;
    fs::create_directory(root / "out");
    fs::create_directory(root / "outside");
    const fs::path out = root / "out";
    write_file(root / "tape.r38", three_files());
    fs::create_symlink(c.target, out / "HELLO.BAS");
    fs::create_symlink("../outside/CHAINED", out / "CHAIN");
    const RunResult r = run_r38dec({"../tape.r38"}, out);
    EXPECT_EQ(r.status, 2) << c.what;
    EXPECT_EQ(r.err, DANGLING) << c.what;
    EXPECT_EQ(r.out, "\nFOUND:\"FIRST\"  \nFOUND:\"HELLO\"  \nFOUND:\"LAST\"  ") << c.what;
    EXPECT_TRUE(fs::is_empty(root / "outside")) << c.what;
    EXPECT_FALSE(fs::exists(root / "nowhere")) << c.what;
    EXPECT_TRUE(fs::is_symlink(out / "HELLO.BAS")) << c.what;
    EXPECT_EQ(read_text(out / "FIRST.BAS"), "1\r\n") << c.what;
    EXPECT_EQ(read_text(out / "LAST.BAS"), "3\r\n") << c.what;
  }
}

TEST(R38decLinks, TheDumpFileIsNeverCreatedThroughALink) {
  TempDir root;
  fs::create_directory(root / "out");
  TapeBuilder tape;
  tape.frames({1, 2, 3});
  write_file(root / "tape.r38", tape.bytes());
  fs::create_symlink("../FULLDUMP.BIN", root / "out" / "FULLDUMP.BIN");
  const RunResult r = run_r38dec({"../tape.r38", "-d"}, root / "out");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, DANGLING);
  EXPECT_FALSE(fs::exists(root / "FULLDUMP.BIN"));
}

TEST(R38decLinks, ExistingFilesAreEmptiedAndReplacedWhereverALinkLeads) {
  // A link to an existing file is the user's own redirection (to /dev/null, say): it is
  // followed, as is a regular file of the name, and what it held is replaced, not appended to.
  TempDir dir;
  write_file(dir / "tape.r38", three_files());
  write_file(dir / "FIRST.BAS", bytes_of("an older and much longer FIRST"));
  write_file(dir / "kept.txt", bytes_of("an older and much longer HELLO"));
  fs::create_symlink("kept.txt", dir / "HELLO.BAS");
  fs::create_symlink("/dev/null", dir / "LAST.BAS");
  const RunResult r = run_r38dec({"tape.r38"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_text(dir / "FIRST.BAS"), "1\r\n");
  EXPECT_EQ(read_text(dir / "kept.txt"), "10 PRINT\r\n");
  EXPECT_TRUE(fs::is_symlink(dir / "LAST.BAS"));
}

// A FIFO under an output name would hold the run up until somebody read it, which may be never.
TEST(R38decSpecialFiles, AFifoUnderAnOutputNameIsRefusedWithoutWaiting) {
  for (const bool extract : {false, true}) {
    TempDir root;
    fs::create_directory(root / "out");
    write_file(root / "tape.r38", three_files());
    ASSERT_EQ(::mkfifo((root / "out" / "HELLO.BAS").c_str(), 0600), 0);
    const RunResult r = extract ? run_r38({"extract", "-q", "../tape.r38"}, root / "out")
                                : run_r38dec({"../tape.r38"}, root / "out");
    EXPECT_NE(r.status, 0) << extract;
    EXPECT_NE(r.err.find("No such device or address"), std::string::npos) << r.err;
    EXPECT_EQ(read_text(root / "out" / "FIRST.BAS"), "1\r\n") << extract;
    EXPECT_EQ(read_text(root / "out" / "LAST.BAS"), "3\r\n") << extract;
    EXPECT_TRUE(fs::is_fifo(root / "out" / "HELLO.BAS")) << extract;
  }
}

// A small tmpfs of its own, mounted for one test; the test is skipped where mounting is not
// allowed. Read-only and full disks bind root too, unlike permission bits.
class TinyDisk {
 public:
  TinyDisk(const fs::path& where, const std::string& options) : path_(where) {
    fs::create_directory(path_);
    mounted_ = ::mount("r38test", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~TinyDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  TinyDisk(const TinyDisk&) = delete;
  TinyDisk& operator=(const TinyDisk&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path path_;
  bool mounted_ = false;
};

TEST(R38decDisk, AReadOnlyDirectoryRefusesEveryFile) {
  TempDir root;
  write_file(root / "tape.r38", three_files());
  TinyDisk disk(root / "out", "ro,size=16k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a read-only tmpfs here (needs root)";
  const RunResult r = run_r38dec({"../tape.r38"}, root / "out");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "output file open: Read-only file system\n"
            "output file open: Read-only file system\n"
            "output file open: Read-only file system\n");
  EXPECT_EQ(r.out, "\nFOUND:\"FIRST\"  \nFOUND:\"HELLO\"  \nFOUND:\"LAST\"  ");
}

TEST(R38decDisk, ADiskThatFillsUpMidFileKeepsEverythingWrittenBefore) {
  const std::vector<std::uint8_t> big = pattern_bytes(20000);
  TapeBuilder tape;
  tape.file(basic_file("FIRST", "1\r\n")).file(data_file("BIG", big)).file(basic_file("LAST", "3"));
  TempDir root;
  write_file(root / "tape.r38", tape.bytes());
  TinyDisk disk(root / "out", "size=16k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
  const RunResult r = run_r38dec({"../tape.r38"}, root / "out");
  EXPECT_EQ(r.status, 2);
  // BIG fills the disk, and LAST finds it full.
  EXPECT_EQ(r.err,
            "output file write: No space left on device\n"
            "output file write: No space left on device\n");
  EXPECT_EQ(read_text(root / "out" / "FIRST.BAS"), "1\r\n");
  const std::vector<std::uint8_t> kept = read_file(root / "out" / "BIG.TXT");
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), big.size());
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), big.begin())) << "a prefix of the data";
}

TEST(R38decImageRead, AnImageThatFailsAtOnceIsAReadError) {
  // Reading a process's own memory from offset 0 fails with an I/O error: nothing is mapped
  // there.
  TempDir dir;
  fs::create_symlink("/proc/self/mem", dir / "tape.r38");
  const RunResult r = run_r38dec({"tape.r38"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Source file read: Input/output error\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(R38decImageRead, AnImageThatFailsMidReadKeepsTheFilesBefore) {
  // A terminal's controlling side delivers what was written to the other side, then fails with
  // an I/O error once that side has closed: an image whose device dies half-way.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);

  TapeBuilder tape;
  tape.file(basic_file("FIRST", "1\r\n"));
  // The second file is cut off inside its data block.
  tape.good_block(BLOCK_HEADER, {'C', 'U', 'T', 0, 0, 0, 0, 0, FILE_BASIC, 0, 0})
      .good_block(BLOCK_DATA, {'x', 'y'});
  std::vector<std::uint8_t> image = tape.bytes();
  image.resize(image.size() - 40);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < image.size()) {
      const ssize_t n = ::write(slave, image.data() + done, image.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::tcdrain(slave);
    ::close(slave);
  });

  TempDir dir;
  const int out = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(out, 0);
  ImageReader reader(master);
  RunSettings settings;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const int status = decode_image(reader, settings, out);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string report = testing::internal::GetCapturedStdout();
  writer.join();
  ::close(out);
  ::close(master);

  EXPECT_EQ(status, EXIT_FAILURE_IO);
  EXPECT_EQ(err, "Source file read: Input/output error\n");
  EXPECT_EQ(report, "\nFOUND:\"FIRST\"  \nFOUND:\"CUT\"  ");
  EXPECT_EQ(read_text(dir / "FIRST.BAS"), "1\r\n");
  EXPECT_TRUE(fs::exists(dir / "CUT.IBA"));
}

// A file whose blocks are mostly damaged: its "Check sum error" lines fill the report's buffer
// several times over while its output file is open.
TapeBuilder noisy_file() {
  TapeBuilder tape;
  tape.good_block(BLOCK_HEADER, {'N', 'O', 'I', 'S', 'Y', 0, 0, 0, FILE_BASIC, 0xFF, 0xFF})
      .good_block(BLOCK_DATA, bytes_of("10 REM\r\n"));
  for (int i = 0; i < 1000; ++i) tape.block_with_checksum(BLOCK_DATA, {}, 0x55);
  tape.good_block(BLOCK_END, {}).file(basic_file("AFTER", "20 END\r\n"));
  return tape;
}

TEST(R38decStandardOutput, ClosedOrFullIsAnErrorAndNeverReachesTheFiles) {
  struct Case {
    const char* what;
    std::string stdout_path;
    std::vector<int> closed;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"full", "/dev/full", {}, "Standard output write: No space left on device\n"},
      {"closed", "", {1}, "Standard output write: Bad file descriptor\n"},
      // With standard input closed as well, the image and the output files would get
      // descriptors 0 and 1, and the report would be written into the open file.
      {"closed with standard input", "", {0, 1}, "Standard output write: Bad file descriptor\n"},
  };
  TempDir source;
  write_file(source / "tape.r38", noisy_file().bytes());
  for (const auto& c : cases) {
    TempDir dir;
    fs::copy_file(source / "tape.r38", dir / "tape.r38");
    const RunResult r =
        run_program(R38DEC_PATH, {"tape.r38", "-v"}, dir.path(), c.stdout_path, c.closed);
    EXPECT_EQ(r.status, 2) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(read_text(dir / "NOISY.BAS"), "10 REM\r\n") << c.what;
    EXPECT_EQ(read_text(dir / "AFTER.BAS"), "20 END\r\n") << c.what;
    EXPECT_EQ(entries(dir.path()), 3u) << c.what;
  }
  // Without -v and without files there is nothing to report, and nothing fails.
  TempDir dir;
  write_file(dir / "tape.r38", image_with({}));
  EXPECT_EQ(run_program(R38DEC_PATH, {"tape.r38"}, dir.path(), "", {1}).status, 0);
}

// The files of each r38 writer's inputs, in a directory of their own: a tape image, a recording
// of it and a program.
struct WriterInputs {
  TempDir dir;
  WriterInputs() {
    write_file(dir / "t.r38", TapeBuilder().file(basic_file("HELLO", "10 PRINT\r\n")).bytes());
    write_file(dir / "HELLO.BAS", bytes_of("10 PRINT\r\n"));
    EXPECT_EQ(run_r38({"export", "-q", "t.r38", "-o", "t.wav"}, dir.path()).status, 0);
  }
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      found.insert(entry.path().filename().string());
    }
    return found;
  }
};

// Each r38 subcommand that writes a file, writing to `out`.
struct Writer {
  const char* name;
  std::vector<std::string> (*args)(const std::string& out);
};
const Writer WRITERS[] = {
    {"build",
     [](const std::string& out) {
       return std::vector<std::string>{"build", "-o", out, "HELLO.BAS"};
     }},
    {"import",
     [](const std::string& out) {
       return std::vector<std::string>{"import", "-q", "t.wav", "-o", out};
     }},
    {"export",
     [](const std::string& out) {
       return std::vector<std::string>{"export", "-q", "t.r38", "-o", out};
     }},
    {"merge",
     [](const std::string& out) {
       return std::vector<std::string>{"merge", "t.r38", "-o", out};
     }},
    {"scope",
     [](const std::string& out) {
       return std::vector<std::string>{"scope", "-q", "--svg", out, "t.r38"};
     }},
};

// A device, a FIFO or a link to one under the output name is written to as it stands, never
// replaced by a regular file; a link to a regular file stays a link, and the file it leads to
// gets the output.
TEST(R38Writers, DevicesFifosAndLinksStayWhatTheyAre) {
  for (const Writer& writer : WRITERS) {
    SCOPED_TRACE(writer.name);
    {
      WriterInputs in;
      fs::create_symlink("/dev/null", in.dir / "out.au");
      EXPECT_EQ(run_r38(writer.args("out.au"), in.dir.path()).status, 0);
      EXPECT_EQ(fs::read_symlink(in.dir / "out.au"), "/dev/null");
      EXPECT_EQ(in.names().size(), 4u);
    }
    {
      WriterInputs in;
      if (::mknod((in.dir / "out.au").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
        EXPECT_EQ(run_r38(writer.args("out.au"), in.dir.path()).status, 0);
        EXPECT_TRUE(fs::is_character_file(in.dir / "out.au"));
        EXPECT_EQ(in.names().size(), 4u);
      }
    }
    {
      // A FIFO that nobody reads is not waited for.
      WriterInputs in;
      ASSERT_EQ(::mkfifo((in.dir / "out.au").c_str(), 0600), 0);
      const RunResult r = run_r38(writer.args("out.au"), in.dir.path());
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, "r38: out.au: No such device or address\n");
      EXPECT_TRUE(fs::is_fifo(in.dir / "out.au"));
    }
    {
      // The reader is there before the writer, with room for the whole output, so that the
      // writer neither waits to open the FIFO nor to write to it.
      WriterInputs in;
      ASSERT_EQ(::mkfifo((in.dir / "out.au").c_str(), 0600), 0);
      const int reader = ::open((in.dir / "out.au").c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
      ::fcntl(reader, F_SETPIPE_SZ, 1 << 20);
      EXPECT_EQ(run_r38(writer.args("out.au"), in.dir.path()).status, 0);
      char buffer[4096];
      std::size_t received = 0;
      for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) received += n;
      ::close(reader);
      EXPECT_GT(received, 100u);
      EXPECT_TRUE(fs::is_fifo(in.dir / "out.au"));
      EXPECT_EQ(in.names().size(), 4u);
    }
    {
      WriterInputs in;
      write_file(in.dir / "real.au", bytes_of("old"));
      fs::permissions(in.dir / "real.au",
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      fs::create_symlink("real.au", in.dir / "out.au");
      EXPECT_EQ(run_r38(writer.args("out.au"), in.dir.path()).status, 0);
      EXPECT_TRUE(fs::is_symlink(in.dir / "out.au"));
      EXPECT_GT(fs::file_size(in.dir / "real.au"), 100u);
      EXPECT_EQ(fs::status(in.dir / "real.au").permissions(),
                fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
      EXPECT_EQ(in.names().size(), 5u);
    }
  }
}

// An output that is one of the run's inputs, under its own name, another spelling of it or a
// hard link, is refused before anything is written.
TEST(R38Writers, AnInputIsNeverAnOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const std::vector<Case> cases = {
      {{"build", "-o", "HELLO.BAS", "HELLO.BAS"}, "HELLO.BAS"},
      {{"build", "-o", "./HELLO.BAS", "HELLO.BAS"}, "./HELLO.BAS"},
      {{"build", "-o", "LINKED.BAS", "HELLO.BAS"}, "LINKED.BAS"},
      {{"export", "t.r38", "-o", "t.r38"}, "t.r38"},
      {{"export", "t.r38", "-o", "linked.r38"}, "linked.r38"},
      {{"import", "t.wav", "-o", "t.wav"}, "t.wav"},
      {{"scope", "--svg", "t.r38", "t.r38"}, "t.r38"},
  };
  for (const auto& [args, out] : cases) {
    WriterInputs in;
    fs::create_hard_link(in.dir / "HELLO.BAS", in.dir / "LINKED.BAS");
    fs::create_hard_link(in.dir / "t.r38", in.dir / "linked.r38");
    const auto before = in.names();
    const auto tape = read_file(in.dir / "t.r38");
    const auto recording = read_file(in.dir / "t.wav");
    const RunResult r = run_r38(args, in.dir.path());
    EXPECT_EQ(r.status, 2) << args[0] << " " << out;
    EXPECT_EQ(r.err, "r38: " + out + ": is also an input of this run; nothing written\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(in.names(), before);
    EXPECT_EQ(read_text(in.dir / "HELLO.BAS"), "10 PRINT\r\n");
    EXPECT_EQ(read_file(in.dir / "t.r38"), tape);
    EXPECT_EQ(read_file(in.dir / "t.wav"), recording);
  }

  // Several recordings: an image named after one of them must not replace another, even one
  // still to be read (a recording whose name ends in .r38).
  WriterInputs in;
  fs::copy_file(in.dir / "t.wav", in.dir / "u.wav");
  fs::copy_file(in.dir / "t.wav", in.dir / "u.r38");
  const RunResult r = run_r38({"import", "-q", "u.wav", "u.r38"}, in.dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "r38: u.r38: is also an input of this run; nothing written\n");
  EXPECT_EQ(read_file(in.dir / "u.r38"), read_file(in.dir / "t.wav"));
  EXPECT_TRUE(fs::exists(in.dir / "u-1.r38"));
}

// Writing through a temporary file needs only the directory to be writable; a file the user may
// not write is still left alone, as it would be by writing it in place.
TEST(R38Writers, AFileThatMayNotBeWrittenIsNotReplaced) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may write any file";
  WriterInputs in;
  fs::create_directory(in.dir / "read-only");
  for (const char* name : {"out.r38", "HELLO.BAS"}) {
    write_file(in.dir / "read-only" / name, bytes_of("mine"));
    fs::permissions(in.dir / "read-only" / name, fs::perms::owner_read);
  }
  const RunResult build = run_r38({"build", "-o", "read-only/out.r38", "HELLO.BAS"}, in.dir.path());
  EXPECT_EQ(build.status, 2);
  EXPECT_EQ(build.err, "r38: read-only/out.r38: Permission denied\n");
  const RunResult extract = run_r38({"extract", "-C", "read-only", "t.r38"}, in.dir.path());
  EXPECT_EQ(extract.status, 2);
  EXPECT_EQ(extract.err, "r38: read-only/HELLO.BAS: cannot create: Permission denied\n");
  for (const char* name : {"out.r38", "HELLO.BAS"}) {
    EXPECT_EQ(read_text(in.dir / "read-only" / name), "mine") << name;
  }
  EXPECT_EQ(entries(in.dir / "read-only"), 2u);
}

// Starts `args` with r38 in `cwd`, its standard streams on /dev/null and the signals that end a
// run at their default actions. Returns the process id.
pid_t start_r38(const std::vector<std::string>& args, const fs::path& cwd) {
  std::vector<std::string> line = {R38_PATH};
  line.insert(line.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : line) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, R38_PATH, &actions, &attributes, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

// An interrupt while a writer's temporary file is open removes it, keeps the file the output
// was to replace as it was, and ends the process by the signal. The input is a FIFO: when the
// test's end of it opens, the writer has made its output and waits to read.
TEST(R38Writers, AnInterruptLeavesNoTemporaryFileAndKeepsTheOldOne) {
  struct Case {
    std::vector<std::string> args;
    const char* input;
  };
  const std::vector<Case> cases = {
      {{"build", "-o", "out.r38", "in.bas"}, "in.bas"},
      {{"import", "-q", "in.wav", "-o", "out.r38"}, "in.wav"},
      {{"export", "-q", "in.r38", "-o", "out.r38"}, "in.r38"},
  };
  for (const Case& c : cases) {
    // The temporary file has no name, so even a signal that cannot be caught leaves nothing.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGKILL}) {
      SCOPED_TRACE(c.args[0] + " " + std::to_string(signal));
      TempDir dir;
      write_file(dir / "out.r38", bytes_of("old"));
      ASSERT_EQ(::mkfifo((dir / c.input).c_str(), 0600), 0);
      const pid_t pid = start_r38(c.args, dir.path());
      const int input = ::open((dir / c.input).c_str(), O_WRONLY);
      ASSERT_GE(input, 0);
      ::kill(pid, signal);
      ::close(input);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
      EXPECT_EQ(read_text(dir / "out.r38"), "old");
      EXPECT_EQ(entries(dir.path()), 2u);
    }
  }
}

// Outputs where the file system or the shell has a say: a path that names the file standard
// output appends to, a file size limit, another user's file.
TEST(R38Writers, WhatTheOutputAlreadyIsIsKept) {
  TempDir dir;
  write_file(dir / "in.bas", bytes_of("10 PRINT 1\r\n"));
  write_file(dir / "big.txt", std::vector<std::uint8_t>(4000, 'x'));
  const RunResult plain = run_r38({"build", "-o", "-", "in.bas"}, dir.path());
  const std::string r38 = R38_PATH;

  // Appended to the log, not put in its place.
  RunResult r = run_program(
      "/bin/sh", {"-c", "echo before >log; " + r38 + " build -o /dev/stdout in.bas >>log"},
      dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_text(dir / "log"), "before\n" + plain.out);

  // Past the limit the write fails with its reason, and nothing is left.
  r = run_program("/bin/sh", {"-c", "ulimit -f 1; exec " + r38 + " build -o out.r38 big.txt"},
                  dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "r38: out.r38: File too large\n");
  EXPECT_FALSE(fs::exists(dir / "out.r38"));
  EXPECT_EQ(entries(dir.path()), 3u);

  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  write_file(dir / "theirs.r38", bytes_of("old"));
  ASSERT_EQ(::chown((dir / "theirs.r38").c_str(), 65534, 65534), 0);
  ASSERT_EQ(run_r38({"build", "-o", "theirs.r38", "in.bas"}, dir.path()).status, 0);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "theirs.r38").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(read_text(dir / "theirs.r38"), plain.out);
}

}  // namespace
}  // namespace r38
