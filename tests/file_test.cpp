// The file layer on its own: which names it opens, the descriptors it gives,
// failures naming their file, temporaries' owner and mode, the group commit
// and the sweep of a killed run's leftovers.
#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/interrupt.h"
#include "platform/lock.h"
#include "platform/tasks.h"
#include "tests/support/files.h"

namespace zep {
namespace {

namespace fs = std::filesystem;

using test::names_in;
using test::read_file;
using test::write_file;

using FileTest = test::ScratchTest;

// Only regular files are opened; every other kind is refused with its
// documented number, at once (a FIFO with no writer would block a plain
// open), and the cause says what the name is.
TEST_F(FileTest, OnlyRegularFilesOpenAndEachOtherKindHasItsNumber) {
  write_file(dir_ / "PLAIN.DBF", "x");
  fs::create_directory(dir_ / "DIR.NTX");
  ASSERT_EQ(::mkfifo((dir_ / "FIFO.NTX").c_str(), 0644), 0);
  fs::create_symlink(dir_ / "FIFO.NTX", dir_ / "LINK.NTX");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir_ / "SOCK.NTX").string();
  std::strncpy(addr.sun_path, sock_path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    fs::path path;
    int err;
    const char* cause;
  };
  const Case cases[] = {
      {dir_ / "DIR.NTX", EISDIR, "a directory, not a regular file"},
      {dir_ / "FIFO.NTX", ESPIPE, "a FIFO, not a regular file"},
      {dir_ / "LINK.NTX", ESPIPE, "a FIFO, not a regular file"},  // links are followed
      {"/dev/null", ENODEV, "a device, not a regular file"},
      {dir_ / "SOCK.NTX", ENXIO, ""},  // open(2) itself refuses a socket
      {dir_ / "NONE.NTX", ENOENT, ""},
  };
  for (const Case& c : cases) {
    for (Access access : {Access::read, Access::read_write}) {
      SCOPED_TRACE(c.path.string());
      const auto start = std::chrono::steady_clock::now();
      try {
        open_regular(c.path, "SHOWN.NTX", access);
        ADD_FAILURE() << "opened";
      } catch (const Failure& f) {
        EXPECT_EQ(f.kind, FailureKind::open_error);
        EXPECT_EQ(f.file, "SHOWN.NTX");
        EXPECT_EQ(f.os_error, c.err);
        EXPECT_EQ(f.cause, c.cause);
        EXPECT_EQ(f.report().substr(f.report().find("open error")),
                  "open error SHOWN.NTX (" + std::to_string(c.err) + ")");
      }
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
  }
  ::close(sock);
  File plain = open_regular(dir_ / "PLAIN.DBF", "PLAIN.DBF", Access::read_write);
  EXPECT_EQ(::fcntl(plain.fd(), F_GETFL) & O_NONBLOCK, 0);  // blocking again once known regular
  EXPECT_NE(::fcntl(plain.fd(), F_GETFD) & FD_CLOEXEC, 0);
}

// With the standard streams closed the kernel hands out 0, 1 and 2 first;
// no table, index or temporary may land on one of them (a message meant for
// standard error would be written into the file).
TEST_F(FileTest, NoDescriptorOfTheLayerIsAStandardStream) {
  write_file(dir_ / "T.DBF", "table");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(0);
    ::close(1);
    ::close(2);
    bool ok = true;
    try {
      File a = open_regular(dir_ / "T.DBF", "T.DBF", Access::read_write);
      File b = open_regular(dir_ / "T.DBF", "T.DBF", Access::read);
      Temporary t(dir_ / "N.NTX", "N.NTX", TemporaryKind::index);
      ok = a.fd() > 2 && b.fd() > 2 && t.file().fd() > 2;
      // Nothing else holds 0-2: they are still free.
      ok = ok && ::fcntl(0, F_GETFD) < 0 && ::fcntl(1, F_GETFD) < 0 && ::fcntl(2, F_GETFD) < 0;
      ok = ok && (::fcntl(a.fd(), F_GETFD) & FD_CLOEXEC) &&
           (::fcntl(t.file().fd(), F_GETFD) & FD_CLOEXEC);
    } catch (...) {
      ok = false;
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(dir_ / "T.DBF"), "table");
}

// A file opened again for a hint shares no lock with the one that has it:
// once the locked descriptor is closed the table is free, however long the
// hint's descriptor lives on. A name that leads to another file gives none.
TEST_F(FileTest, AFileOpenedAgainHoldsNoLockOfTheFirst) {
  write_file(dir_ / "T.DBF", "table");
  write_file(dir_ / "U.DBF", "other");
  File locked = open_regular(dir_ / "T.DBF", "T.DBF", Access::read_write);
  ASSERT_EQ(lock_whole_file(locked.fd()), 0);
  File again = locked.reopened(dir_ / "T.DBF");
  ASSERT_TRUE(again);
  EXPECT_NE(again.fd(), locked.fd());
  EXPECT_EQ((::fcntl(again.fd(), F_GETFD) & FD_CLOEXEC), FD_CLOEXEC);
  EXPECT_FALSE(locked.reopened(dir_ / "U.DBF"));
  EXPECT_FALSE(locked.reopened(dir_ / "NONE.DBF"));
  locked.reset();
  File next = open_regular(dir_ / "T.DBF", "T.DBF", Access::read_write);
  EXPECT_EQ(lock_whole_file(next.fd()), 0);  // while `again` is still open
  std::uint8_t byte = 0;
  EXPECT_EQ(again.read_at(0, {&byte, 1}), 1u);
  EXPECT_EQ(byte, 't');
}

// Every failed read or write names the file; a full disk asks the hook per
// try and ends as "disk full".
TEST_F(FileTest, ReadAndWriteFailuresNameTheFile) {
  write_file(dir_ / "R.DBF", "abc");
  const int write_only = ::open((dir_ / "R.DBF").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 3);
  File w(write_only, "R.DBF");
  std::vector<std::uint8_t> buffer(3);
  try {
    w.read_at(0, buffer);
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_EQ(f.file, "R.DBF");
    EXPECT_EQ(f.os_error, EBADF);
    EXPECT_EQ(f.error_line("zepindex"), "zepindex: " + f.report() + ": " + std::strerror(EBADF));
    EXPECT_NE(f.report().find("open error R.DBF (9)"), std::string::npos);
  }
  File r = open_regular(dir_ / "R.DBF", "R.DBF", Access::read);
  try {
    r.write_at(0, buffer);
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_EQ(f.file, "R.DBF");
    EXPECT_EQ(f.os_error, EBADF);
  }
  EXPECT_EQ(r.read_at(1, buffer), 2u);  // short only at the end of the file

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  File f(full, "ZEPCTRL.DBF");
  int asked = 0;
  try {
    f.write_at(0, std::vector<std::uint8_t>(100, 'x'), [&](const Failure& failure) {
      EXPECT_EQ(failure.kind, FailureKind::disk_full);
      EXPECT_EQ(failure.file, "ZEPCTRL.DBF");
      return ++asked < 3;
    });
    ADD_FAILURE() << "wrote to a full disk";
  } catch (const Failure& failure) {
    EXPECT_EQ(failure.text, "disk full");
    EXPECT_TRUE(failure.retryable());
    // Row 0 of a disk full has no file name: standard error gives it.
    EXPECT_EQ(failure.cause_text(), "ZEPCTRL.DBF: " + std::string(std::strerror(ENOSPC)));
  }
  EXPECT_EQ(asked, 3);
}

// A temporary has the replaced file's owner and mode, set-id bits included,
// before it is synced (a crash must not bring the file back as the
// temporary's 0600); for a new name the mode a plain create gives.
TEST_F(FileTest, TemporaryTakesOwnerAndModeBeforeItsSync) {
  write_file(dir_ / "OLD.DBF", "old");
  ASSERT_EQ(::chmod((dir_ / "OLD.DBF").c_str(), 02640), 0);
  Temporary t(dir_ / "OLD.DBF", "OLD.DBF", TemporaryKind::pack);
  struct stat st {};
  ASSERT_EQ(::fstat(t.file().fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // while it is written
  t.file().write_at(0, std::vector<std::uint8_t>{'n', 'e', 'w'});
  t.finish();
  ASSERT_EQ(::fstat(t.file().fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02640u);
  EXPECT_TRUE(t.finished());

  const mode_t mask = ::umask(027);
  Temporary fresh(dir_ / "NEW.NTX", "NEW.NTX", TemporaryKind::index);
  fresh.finish();
  ::umask(mask);
  ASSERT_EQ(::fstat(fresh.file().fd(), &st), 0);
  // The umask was read once, when the first temporary was finished; what
  // matters is that a new file is not left at 0600.
  EXPECT_NE(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mode & 0111, 0u);

  // Dropped uncommitted: gone.
  fresh.discard();
  { Temporary dropped(dir_ / "X.NTX", "X.NTX", TemporaryKind::index); }
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{t.path().filename().string(), "OLD.DBF"}));
}

// One commit: the old files named go, each temporary replaces its target
// (a link's target, keeping the link), nothing temporary is left. A rename
// that fails leaves the earlier ones done and removes the rest.
TEST_F(FileTest, GroupCommitRemovesThenRenamesInOrder) {
  write_file(dir_ / "T.DBF", "old table");
  write_file(dir_ / "A.NTX", "old a");
  write_file(dir_ / "B.NTX", "old b");
  write_file(dir_ / "b.ntx", "old b, other spelling");
  write_file(dir_ / "real.ntx", "old a, reached by a link");
  fs::remove(dir_ / "A.NTX");
  fs::create_symlink("real.ntx", dir_ / "A.NTX");

  Temporary table(dir_ / "T.DBF", "T.DBF", TemporaryKind::pack);
  Temporary a(dir_ / "A.NTX", "A.NTX", TemporaryKind::index);
  Temporary b(dir_ / "B.NTX", "B.NTX", TemporaryKind::index);
  table.file().write_at(0, std::vector<std::uint8_t>{'T'});
  a.file().write_at(0, std::vector<std::uint8_t>{'A'});
  b.file().write_at(0, std::vector<std::uint8_t>{'B'});
  EXPECT_EQ(a.target(), fs::canonical(dir_ / "real.ntx"));
  Temporary* group[] = {&table, &a, &b};
  const std::vector<fs::path> removed = {a.target(), b.target(), dir_ / "b.ntx",
                                         dir_ / "NOT-THERE.NTX"};
  commit_replacements(group, removed);
  EXPECT_EQ(read_file(dir_ / "T.DBF"), "T");
  EXPECT_EQ(read_file(dir_ / "A.NTX"), "A");
  EXPECT_TRUE(fs::is_symlink(dir_ / "A.NTX"));
  EXPECT_EQ(read_file(dir_ / "B.NTX"), "B");
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"A.NTX", "B.NTX", "T.DBF", "real.ntx"}));
  EXPECT_FALSE(table.pending());

  // The second rename fails (its target is a directory): the first stays
  // done, the temporaries are gone.
  fs::create_directory(dir_ / "D.NTX");
  Temporary first(dir_ / "T.DBF", "T.DBF", TemporaryKind::pack);
  Temporary second(dir_ / "D.NTX", "D.NTX", TemporaryKind::index);
  first.file().write_at(0, std::vector<std::uint8_t>{'2'});
  Temporary* failing[] = {&first, &second};
  try {
    commit_replacements(failing);
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_EQ(f.file, "D.NTX");
    EXPECT_EQ(f.os_error, EISDIR);
  }
  EXPECT_EQ(read_file(dir_ / "T.DBF"), "2");
  EXPECT_EQ(names_in(dir_),
            (std::vector<std::string>{"A.NTX", "B.NTX", "D.NTX", "T.DBF", "real.ntx"}));
}

// Makes one temporary of each kind for `target` in a child process that ends
// without removing them, as a killed run leaves them; their names.
std::vector<std::string> leftovers_of_a_dead_run(const fs::path& target) {
  int names[2];
  EXPECT_EQ(::pipe(names), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(names[0]);
    for (TemporaryKind kind : {TemporaryKind::pack, TemporaryKind::index, TemporaryKind::spill,
                               TemporaryKind::created}) {
      Temporary* t = new Temporary(target, target.filename().string(), kind);  // never dropped
      const std::string line = t->path().filename().string() + "\n";
      if (::write(names[1], line.data(), line.size()) < 0) ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(names[1]);
  const std::string text = test::read_to_end(names[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> out;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(text.substr(at, end - at));
  return out;
}

// A run that ended before its commit leaves its temporaries unlocked: the
// sweep removes them, of every kind and in any letter case, as it does an
// earlier version's names, whatever process id they carry (our own
// included: a PID namespace or a reboot gives numbers again). A temporary a
// live run holds stays, as do names that are not ours.
TEST_F(FileTest, SweepRemovesTemporariesNoRunHolds) {
  write_file(dir_ / "T.DBF", "table");
  const std::vector<std::string> dead = leftovers_of_a_dead_run(dir_ / "T.DBF");
  ASSERT_EQ(dead.size(), 4u);
  const std::string own = std::to_string(::getpid());
  const std::vector<std::string> old_style = {".T.DBF.pack-" + own, ".t.dbf.PACK-" + own,
                                              ".T.DBF.tmp-" + own + "-3", ".T.DBF.new-12~"};
  const std::vector<std::string> not_ours = {".T.DBF.pack-" + own + "x", ".U.DBF.pack-" + own,
                                             ".T.DBF.pack-", ".T.DBF.pack--1", "T.DBF"};
  for (const auto& n : old_style) write_file(dir_ / n, "x");
  for (const auto& n : not_ours) write_file(dir_ / n, "x");

  // A live run: a child holding its temporary until told to end.
  int made[2], done[2];
  ASSERT_EQ(::pipe(made), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(made[0]);
    ::close(done[1]);
    Temporary held(dir_ / "T.DBF", "T.DBF", TemporaryKind::index);
    const std::string name = held.path().filename().string();
    char c;
    if (::write(made[1], name.data(), name.size()) < 0 || ::close(made[1]) != 0 ||
        ::read(done[0], &c, 1) < 0)
      ::_exit(1);
    ::_exit(0);  // without removing it: the sweep after this finds a leftover
  }
  ::close(made[1]);
  ::close(done[0]);
  char buffer[256];
  const ssize_t n = ::read(made[0], buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  const std::string live(buffer, static_cast<std::size_t>(n));
  ::close(made[0]);

  sweep_stale_temporaries(dir_ / "T.DBF");
  std::vector<std::string> want = not_ours;
  want.push_back(live);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(dir_), want);

  // Made by a new run: the leftovers go first, and its own temporary is
  // locked, so another run's sweep leaves it.
  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  Temporary mine(dir_ / "T.DBF", "T.DBF", TemporaryKind::pack);
  EXPECT_FALSE(fs::exists(dir_ / live));
  const pid_t sweeper = ::fork();
  if (sweeper == 0) {
    sweep_stale_temporaries(dir_ / "T.DBF");
    ::_exit(0);
  }
  ::waitpid(sweeper, &status, 0);
  EXPECT_TRUE(fs::exists(mine.path()));
  EXPECT_EQ(mine.path().filename().string().rfind(".T.DBF.pack-" + own + "-", 0), 0u);
}

// The order of the file layer's calls in a commit, as its watcher sees
// them: each temporary synced before any rename, the old files removed and
// their directory synced before the first rename, and the directory synced
// after each rename, before the next (a table's rename is on disk before
// its indexes' are).
TEST_F(FileTest, CommitSyncsEachFileBeforeTheRenamesAndTheDirectoryAfterEach) {
  write_file(dir_ / "T.DBF", "old table");
  write_file(dir_ / "A.NTX", "old a");
  write_file(dir_ / "a.ntx", "old a, other spelling");
  Temporary table(dir_ / "T.DBF", "T.DBF", TemporaryKind::pack);
  Temporary a(dir_ / "A.NTX", "A.NTX", TemporaryKind::index);
  Temporary b(dir_ / "B.NTX", "B.NTX", TemporaryKind::index);
  b.finish();  // finished earlier, as a pack's indexes are
  std::vector<std::string> calls;
  watch_file_events([&](FileEvent event, const std::string& first, const std::string& second) {
    auto shown = [&](const std::string& p) {
      return p == dir_.string() ? std::string("DIR") : fs::path(p).filename().string();
    };
    switch (event) {
      case FileEvent::sync: calls.push_back("sync " + first); break;
      case FileEvent::directory_sync: calls.push_back("dirsync " + shown(first)); break;
      case FileEvent::rename:
        calls.push_back("rename " + fs::path(second).filename().string());
        break;
      case FileEvent::remove: calls.push_back("remove " + shown(first)); break;
    }
  });
  Temporary* group[] = {&table, &a, &b};
  const std::vector<fs::path> removed = {dir_ / "a.ntx"};
  commit_replacements(group, removed);
  watch_file_events({});
  EXPECT_EQ(calls,
            (std::vector<std::string>{"sync T.DBF", "sync A.NTX", "remove a.ntx", "dirsync DIR",
                                      "rename T.DBF", "dirsync DIR", "rename A.NTX", "dirsync DIR",
                                      "rename B.NTX", "dirsync DIR"}));
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"A.NTX", "B.NTX", "T.DBF"}));
}

// Whether a name can be removed and made again, asked as an ordinary user
// (root may do either anywhere): the error each refusal gives, and nothing
// left behind.
TEST_F(FileTest, ReplaceableAsksTheDirectory) {
  struct Case {
    const char* what;
    mode_t dir_mode;
    bool others_file;  // the name exists and belongs to another user
    int err;           // 0: replaceable
  };
  const Case cases[] = {
      {"writable", 0755, false, 0},
      {"read-only", 0555, false, EACCES},
      {"no search", 0655, false, EACCES},
      {"sticky, the file another's", 01777, true, EPERM},
      {"sticky, the file ours", 01777, false, 0},
  };
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);  // the child may pass through
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root can leave a file of another user for the child to meet.
    if (c.others_file && ::geteuid() != 0) continue;
    const fs::path dir = dir_ / "d";
    fs::remove_all(dir);
    fs::create_directory(dir);
    write_file(dir / "A.NTX", "old");
    if (!c.others_file) test::give_to_ordinary_user(dir);
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    const std::vector<fs::path> names = {dir / "A.NTX", dir / "a.ntx"};
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (!test::become_ordinary_user()) ::_exit(3);
      try {
        check_replaceable(names, "A.NTX");
        ::_exit(c.err == 0 ? 0 : 4);
      } catch (const Failure& f) {
        ::_exit(f.kind == FailureKind::open_error && f.file == "A.NTX" && f.os_error == c.err ? 0
                                                                                              : 5);
      }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"A.NTX"});
    EXPECT_EQ(read_file(dir / "A.NTX"), "old");
  }
}

// What stands at a name before a file is written there, and what a link
// leads to, in the words a refusal gives.
TEST_F(FileTest, WhatANameHoldsTellsLinksApart) {
  write_file(dir_ / "PLAIN.NTX", "x");
  write_file(dir_ / "T.DBT", "memo");
  fs::create_hard_link(dir_ / "T.DBT", dir_ / "HARD.NTX");
  fs::create_symlink("T.DBT", dir_ / "SYM.NTX");
  fs::create_symlink("GONE.NTX", dir_ / "DANGLING.NTX");
  fs::create_directory(dir_ / "DIR.NTX");
  struct Case {
    const char* name;
    NameHolds::Kind kind;
    const char* leads_to;
  };
  const Case cases[] = {
      {"NONE.NTX", NameHolds::nothing, ""},
      {"PLAIN.NTX", NameHolds::plain_file, ""},
      {"HARD.NTX", NameHolds::hard_link, "T.DBT"},
      {"SYM.NTX", NameHolds::symbolic_link, "T.DBT"},
      {"DANGLING.NTX", NameHolds::dangling_link, "GONE.NTX"},
      {"DIR.NTX", NameHolds::other, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NameHolds holds = what_name_holds(dir_ / c.name);
    EXPECT_EQ(holds.kind, c.kind);
    EXPECT_EQ(holds.leads_to, c.leads_to);
  }
  // A link to nothing is replaced where it leads, so the link stays.
  EXPECT_EQ(replaced_file(dir_ / "DANGLING.NTX"), fs::weakly_canonical(dir_ / "GONE.NTX"));
}

TEST_F(FileTest, CaseVariantsAreTheOtherSpellings) {
  for (const char* n : {"PROS_NO.NTX", "Pros_no.ntx", "pros_no.NTX", "PROSNAME.NTX"})
    write_file(dir_ / n, "x");
  const std::vector<fs::path> v = case_variants(dir_ / "PROS_NO.NTX");
  EXPECT_EQ(v, (std::vector<fs::path>{dir_ / "Pros_no.ntx", dir_ / "pros_no.NTX"}));
  EXPECT_TRUE(case_variants(dir_ / "PROSNAME.NTX").empty());
}

// The block writer puts every block where it was asked, in order (a later
// block over an earlier one wins), gives each caller's buffer back empty with
// room for the next block, and a failed write comes out of a later write()
// or finish(), naming the file.
// Once the program is told to stop, a writer with threads writes no more
// blocks, cached or direct, and fails, so no one takes the file for whole.
TEST_F(FileTest, BlockWriterWritesNothingAfterAStop) {
  if (worker_threads(2) < 2) GTEST_SKIP() << "one thread: the blocks are written by the caller";
  for (const bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "cached");
    write_file(dir_ / "S.NTX", "");
    File out = open_regular(dir_ / "S.NTX", "S.NTX", Access::read_write);
    {
      BlockWriter writer(out, direct);
      request_stop();
      BlockBytes block(8u << 20, 'x');
      try {
        writer.write(0, block);
        writer.finish();
        ADD_FAILURE() << "finished";
      } catch (const ProgramExit& e) {
        EXPECT_EQ(e.status, 1);
      }
      clear_interrupt();
    }
    EXPECT_EQ(out.status().st_size, 0);
  }
}

TEST_F(FileTest, BlockWriterWritesEveryBlockInOrderAndReportsAFailure) {
  write_file(dir_ / "T.NTX", "");
  File out = open_regular(dir_ / "T.NTX", "T.NTX", Access::read_write);
  constexpr std::size_t kBlock = 64u << 10, kBlocks = 48;
  std::string expected;
  {
    BlockWriter writer(out);
    BlockBytes buffer;
    buffer.reserve(kBlock);
    for (std::size_t b = 0; b < kBlocks; ++b) {
      buffer.assign(kBlock, static_cast<std::uint8_t>('a' + b % 26));
      buffer[0] = static_cast<std::uint8_t>(b);
      expected.append(reinterpret_cast<const char*>(buffer.data()), buffer.size());
      writer.write(b * kBlock, buffer);
      EXPECT_TRUE(buffer.empty());
      EXPECT_GE(buffer.capacity(), kBlock);
    }
    buffer.assign(10, '#');  // over the first block, after it
    writer.write(5, buffer);
    expected.replace(5, 10, "##########");
    writer.finish();
  }
  EXPECT_EQ(read_file(dir_ / "T.NTX"), expected);

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  File device(full, "PROSPECT.DBF");
  BlockWriter writer(device);
  BlockBytes buffer;
  try {
    for (int b = 0; b < 100; ++b) {
      buffer.assign(4096, 'x');
      writer.write(static_cast<std::uint64_t>(b) * 4096, buffer);
    }
    writer.finish();
    ADD_FAILURE() << "wrote to a full disk";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind, FailureKind::disk_full);
    EXPECT_EQ(f.file, "PROSPECT.DBF");
  }
}

// Whether this directory's file system takes direct writes.
bool takes_direct_writes(const fs::path& dir) {
  const fs::path probe = dir / "probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  void* block = std::aligned_alloc(4096, 4096);
  std::memset(block, 'p', 4096);
  const bool ok = ::pwrite(fd, block, 4096, 0) == 4096;
  std::free(block);
  ::close(fd);
  ::unlink(probe.c_str());
  return ok;
}

// Blocks placed for a direct write (whole pages, their memory on a page
// where the file's is) go out from where they lie, between blocks that are
// gathered: an unaligned first one, one of an odd length, and one placed
// after it (gathered, since what comes before it ends inside a page). The
// file holds every block's bytes in order.
TEST_F(FileTest, BlockWriterWritesPlacedBlocksBetweenGatheredOnes) {
  constexpr std::size_t kPage = 4096;
  struct Piece {
    std::size_t length;
    bool placed;
  };
  const Piece pieces[] = {{kPage - 193 + 2 * kPage, false},
                          {3 * kPage, true},
                          {kPage, true},
                          {5000, false},
                          {2 * kPage, true},
                          {20 * kPage, true},
                          {777, false}};
  write_file(dir_ / "P.DBF", std::string(193, 'h'));
  File out = open_regular(dir_ / "P.DBF", "P.DBF", Access::read_write);
  std::string expected(193, 'h');
  {
    BlockWriter writer(out, true);
    BlockBytes buffer(24 * kPage);
    std::uint64_t at = 193;
    for (std::size_t p = 0; p < std::size(pieces); ++p) {
      const std::size_t from = pieces[p].placed ? BlockWriter::page_place(buffer, at) : 5;
      for (std::size_t i = 0; i < pieces[p].length; ++i)
        buffer[from + i] = static_cast<std::uint8_t>((p * 53 + i * 11) % 251);
      expected.append(reinterpret_cast<const char*>(buffer.data() + from), pieces[p].length);
      writer.write(at, buffer, from, pieces[p].length);
      EXPECT_EQ(buffer.size(), 24 * kPage);
      if (pieces[p].placed)
        EXPECT_EQ((reinterpret_cast<std::uintptr_t>(buffer.data()) +
                   BlockWriter::page_place(buffer, at + pieces[p].length)) %
                      kPage,
                  (at + pieces[p].length) % kPage);
      at += pieces[p].length;
    }
    writer.finish();
  }
  EXPECT_TRUE(read_file(dir_ / "P.DBF") == expected) << "the bytes differ";
}

// Direct writes: blocks one after another from any offset give the same
// bytes, the file's descriptor is left as it was (a later unaligned write
// works), and the middle of a big file is not left in the page cache.
TEST_F(FileTest, BlockWriterWritesDirectlyFromAnyOffset) {
  struct Case {
    std::size_t start;
    std::size_t block;
    std::size_t blocks;
  };
  const Case kCases[] = {
      {0, 1000, 3},         // all short of the first aligned offset
      {1024, 3072, 1},      // ends exactly there
      {1024, 1u << 20, 2},  // a head, a part of a chunk
      {291, 300001, 40},    // past several chunks, a tail
      {0, 4u << 20, 3},     // whole chunks only
  };
  // With one thread (ZEP_THREADS=1) every block is written as usual.
  const bool direct = takes_direct_writes(dir_) && worker_threads(2) >= 2;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "start " << c.start << " block " << c.block);
    write_file(dir_ / "D.DBF", std::string(c.start, 'h'));
    File out = open_regular(dir_ / "D.DBF", "D.DBF", Access::read_write);
    std::string expected(c.start, 'h');
    {
      BlockWriter writer(out, true);
      BlockBytes buffer;
      for (std::size_t b = 0; b < c.blocks; ++b) {
        // Every other block is the front of a bigger buffer, which comes
        // back with its size.
        const std::size_t spare = b % 2 ? 77 : 0;
        buffer.resize(c.block + spare);
        for (std::size_t i = 0; i < c.block + spare; ++i)
          buffer[i] = static_cast<std::uint8_t>((b * 131 + i * 7) % 251);
        expected.append(reinterpret_cast<const char*>(buffer.data()), c.block);
        if (spare == 0) {
          writer.write(c.start + b * c.block, buffer);
          EXPECT_TRUE(buffer.empty());
        } else {
          writer.write(c.start + b * c.block, buffer, c.block);
          EXPECT_EQ(buffer.size(), c.block + spare);
        }
      }
      writer.finish();
    }
    if (direct && expected.size() > (8u << 20)) {  // before anything reads it
      void* map = ::mmap(nullptr, expected.size(), PROT_READ, MAP_SHARED, out.fd(), 0);
      ASSERT_NE(map, MAP_FAILED);
      const long page = ::sysconf(_SC_PAGESIZE);
      std::vector<unsigned char> resident((expected.size() + page - 1) / page);
      ASSERT_EQ(::mincore(map, expected.size(), resident.data()), 0);
      std::size_t cached = 0;
      for (std::size_t i = 1; i + 1 < resident.size(); ++i) cached += resident[i] & 1;
      ::munmap(map, expected.size());
      EXPECT_LT(cached, resident.size() / 4) << "the middle went through the page cache";
    }
    EXPECT_EQ(::fcntl(out.fd(), F_GETFL) & O_DIRECT, 0);
    out.write_at(1, std::span(reinterpret_cast<const std::uint8_t*>("x"), 1));
    expected[1] = 'x';
    EXPECT_TRUE(read_file(dir_ / "D.DBF") == expected) << "the bytes differ";
  }

  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (full < 0) GTEST_SKIP() << "no /dev/full";
  File device(full, "PROSPECT.DBF");
  BlockWriter writer(device, true);
  BlockBytes buffer;
  try {
    for (int b = 0; b < 100; ++b) {
      buffer.assign(1u << 20, 'x');
      writer.write(static_cast<std::uint64_t>(b) << 20, buffer);
    }
    writer.finish();
    ADD_FAILURE() << "wrote to a full disk";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind, FailureKind::disk_full);
    EXPECT_EQ(f.file, "PROSPECT.DBF");
  }
}

}  // namespace
}  // namespace zep
