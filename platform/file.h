// file.h: the one owner of table, memo and index files. Opening (regular
// files only, never on descriptors 0-2), reading and writing at offsets with
// the file named in every failure, one errno-to-Failure mapping, temporaries
// that take the replaced file's owner and mode before they are synced, and
// one routine that commits a group of temporaries in a safe order.
//
// Refused kinds: a name that is not a regular file, after following links,
// is an "open error" with this error number (row 0) and the kind in words as
// the cause:
//   directory                 EISDIR (21)
//   FIFO                      ESPIPE (29)   a pipe has no offsets to read at
//   character or block device ENODEV (19)
//   socket                    ENXIO  (6)    what open(2) itself gives one
//   anything else             EINVAL (22)
// The check is one non-blocking open and fstat of the descriptor, never a
// check and then an open, so a FIFO cannot make the open wait.
//
// A name that a rewritten file is refused for, though it is a regular file,
// is an "open error" with
//   the same file as another file of the run            EEXIST (17)
//   an index's name that is a link (symbolic, or one of EEXIST (17)
//   several hard links) to no index, or to nothing
// and the cause says what the name holds.
//
// Threads. Safe from any thread, at once on one file: a File's read_at,
// write_at, sync, truncate, status, id and reopened (calls at offsets,
// nothing kept between them), and every free function here (each works on
// names and descriptors of its own; the umask is read once, without
// changing it, and the watcher is called under a lock). One thread at a
// time: a File's opening, move, release and reset; a Temporary (its
// finish, discard and move) and commit_replacements, on the thread that
// owns the temporaries (the program's, or the job that writes an index in
// the background); a BlockWriter's write and finish, by the thread that
// made it (its own threads are inside it). A FullDiskHook runs on the
// thread that writes: only the program's thread passes one, since it asks
// at the terminal.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/failure.h"

namespace zep {

// Asked when a write meets a full disk: true writes again, false (or no
// hook) throws the "disk full" Failure.
using FullDiskHook = std::function<bool(const Failure&)>;

// The failure of a file call that set errno: ENOSPC and EDQUOT are "disk
// full", everything else "open error" with the number.
Failure file_failure(const std::string& shown_name, int err);
// "open error" with its number for a file that is refused for a reason of
// ours; `cause` says why in words.
Failure open_refused(const std::string& shown_name, int err, std::string cause);

// Where a file lives on disk, to tell whether two names are one file.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};

// An open descriptor with its shown name, the name every report gives the
// file (the file name as found, "ZEPCTRL.NTX"); closed when it goes.
class File {
 public:
  File() = default;
  File(int fd, std::string shown_name) : fd_(fd), shown_name_(std::move(shown_name)) {}
  ~File() { reset(); }
  File(File&& other) noexcept : fd_(other.fd_), shown_name_(std::move(other.shown_name_)) {
    other.fd_ = -1;
  }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::string& shown_name() const { return shown_name_; }
  // Gives up the descriptor without closing it.
  int release();
  void reset();

  // Whole buffers: a read stops short only at the end of the file (and
  // returns the bytes there were); a write is repeated until done.
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  void write_at(std::uint64_t offset, std::span<const std::uint8_t> data,
                const FullDiskHook& on_full = {}) const;
  // fsync; a full disk that delayed allocation reports only here is "disk full".
  void sync() const;
  void truncate(std::uint64_t size) const;
  // A hint that `length` bytes from `offset` will be read soon: the system
  // may start reading them into its cache meanwhile. Nothing is reported.
  void will_read(std::uint64_t offset, std::uint64_t length) const;
  struct stat status() const;
  FileId id() const;
  // The same file opened again for reading through `path`, close-on-exec,
  // above the standard streams: a new open file, so it shares no lock with
  // this one, and a late close of it (a hint's, in the background) never
  // holds this file's lock. An empty File when `path` no longer leads to
  // this file or cannot be opened (for hints, which may go without).
  File reopened(const std::filesystem::path& path) const;

 private:
  int fd_ = -1;
  std::string shown_name_;
};

enum class Access { read, read_write };

// Opens an existing regular file (see the refused kinds above), without
// blocking, close-on-exec, never as descriptor 0, 1 or 2. The descriptor is
// left in blocking mode. Failures: "open error" naming `shown_name`.
File open_regular(const std::filesystem::path& path, std::string shown_name, Access access);

// A descriptor moved above the standard streams (F_DUPFD_CLOEXEC) when the
// kernel handed out 0, 1 or 2 because one of them was closed; -1 stays -1.
int above_standard_streams(int fd);

// The file a replacement goes to: a name that is a symbolic link is
// followed, so the link stays and the file it names is replaced (made,
// for a link to nothing).
std::filesystem::path replaced_file(const std::filesystem::path& name);

// What stands at a name, before a file is written there: nothing, a
// regular file with one link, a symbolic link (`leads_to`: its text; a link
// to nothing is told apart), one of several hard links to a regular file
// (`leads_to`: another of its names in the directory, if one is found), or
// something else (a directory, a FIFO ...: open_regular says what).
struct NameHolds {
  enum Kind { nothing, plain_file, symbolic_link, dangling_link, hard_link, other } kind = nothing;
  std::string leads_to;
  nlink_t links = 0;
};
NameHolds what_name_holds(const std::filesystem::path& name);

// The identity of the file a name reaches (links followed), if it exists.
bool file_id_of(const std::filesystem::path& name, FileId& id);
// The status of the regular file a name reaches (links followed); false
// when there is none.
bool regular_file_status(const std::filesystem::path& name, struct stat& status);
// The names in a directory ("." and ".." left out), in the order it gives
// them; none when it cannot be read.
std::vector<std::string> directory_names(const std::filesystem::path& directory);

// The bytes of a block handed to a BlockWriter. Growing it leaves the new
// bytes unset: whoever grows it fills what it will write.
using BlockBytes = UnzeroedBytes;

// Writes one file's blocks, in the order given, on a background thread of
// its own, so that the caller makes the next block meanwhile. Each block
// written is then started to disk (sync_file_range, only a hint: errors show
// at the sync) by a second thread, since that may wait for the disk; the
// fsync before the file's rename then finds little left to wait for. At most
// a few blocks wait to be written: write() waits for room. With
// ZEP_THREADS=1 every block is written and started at once, here. A failed
// write ("disk full", "open error" naming the file) is thrown by the next
// write() or by finish(); nothing after it is written. The file must outlive
// the writer.
//
// With `direct`, the blocks must come one after another: gathered into big
// aligned chunks, they go straight to the disk, past the page cache
// (O_DIRECT), for a big file that is written once and not read back soon.
// The unaligned bytes at either end are written as usual at finish(). A file
// system without direct writes gets them all as usual; so does a run with
// ZEP_THREADS=1.
class BlockWriter {
 public:
  explicit BlockWriter(const File& file, bool direct = false);
  // Waits for the blocks in flight; a failure not yet thrown is dropped.
  ~BlockWriter();
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;

  // Takes `bytes` to be written at `offset`, and gives back an empty
  // buffer in its place (with room from an earlier block, for reuse).
  void write(std::uint64_t offset, BlockBytes& bytes);
  // The same for the first `length` of `bytes`; the buffer given back has
  // the size `bytes` had, its bytes left over from an earlier block (to be
  // filled again without paying for zeros).
  void write(std::uint64_t offset, BlockBytes& bytes, std::size_t length);
  // The same for the `length` bytes of `bytes` from `from` on. With direct
  // writes, a block placed so that its file offset is on a page and so is
  // its memory there, and whose length is whole pages, goes to the disk
  // from where it lies (page_place() tells where in a buffer to put an
  // offset for that); any other is gathered as usual.
  void write(std::uint64_t offset, BlockBytes& bytes, std::size_t from, std::size_t length);
  // The disk's page: what a direct write's offsets, lengths and memory
  // come in.
  static constexpr std::size_t kDiskPage = 4096;
  // Where in `bytes` the byte for file offset `offset` goes so that the
  // file's pages fall on the memory's: a place below the page size.
  static std::size_t page_place(const BlockBytes& bytes, std::uint64_t offset);
  // Of `length` bytes from file offset `offset`, those before the last
  // page boundary among them (0 when none is): what of a block goes now
  // when its part page waits for the next.
  static std::size_t whole_pages(std::uint64_t offset, std::size_t length) {
    const std::uint64_t end = offset + length;
    return static_cast<std::size_t>(std::max(offset, end / kDiskPage * kDiskPage) - offset);
  }
  // Waits until every block is written and started to disk; throws the
  // first failure. The last call: no write() after it.
  void finish();

  // One of the three ways of writing (block_writer.cpp).
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Flushes a directory's entries (creations, renames, removals) to disk. A
// file system that cannot sync directories is not an error.
void sync_directory(const std::filesystem::path& directory);

// Removes the leftovers of runs that ended before their commit: the
// temporaries made for `target` (a link followed), of every kind, in its
// directory and in any letter case, that no live run holds. A run holds its
// temporaries locked as long as it lives, so a live run's files stay,
// whatever the process ids (a PID namespace, a reboot).
void sweep_stale_temporaries(const std::filesystem::path& target);

// The other spellings, in letter case, of `name` in its directory.
std::vector<std::filesystem::path> case_variants(const std::filesystem::path& name);

// What a temporary is for. Its name says it, beside the target's:
// ".NAME.DBF.pack-PID-N", ".NAME.NTX.tmp-PID-N", ".NAME.NTX.runs-PID-N",
// ".NAME.DBF.new-PID-N" (N random). Only this file makes such names.
enum class TemporaryKind {
  pack,     // a packed table
  index,    // an index build
  spill,    // an index build's sorted runs (unlinked once made)
  created,  // a new table or memo file
};

// A new file that will replace `target` (a link followed) when committed:
// created in the target's directory (O_EXCL), mode 0600 while it is
// written, and locked for as long as it is open (a sweep leaves it alone).
// The target's stale temporaries are swept first. Removed when dropped
// uncommitted.
class Temporary {
 public:
  Temporary() = default;
  // `shown_name` names the target in reports.
  Temporary(const std::filesystem::path& target, std::string shown_name, TemporaryKind kind);
  ~Temporary();
  Temporary(Temporary&& other) noexcept;
  Temporary& operator=(Temporary&& other) noexcept;

  File& file() { return file_; }
  const std::filesystem::path& target() const { return target_; }
  const std::filesystem::path& path() const { return path_; }
  bool pending() const { return !path_.empty(); }

  // Gives the temporary the owner and mode the target has now (set-id bits
  // kept: the owner first, since a change of owner clears them), or for a
  // new name the mode a plain create would give, then syncs it. Called
  // before a commit; the commit calls it for a temporary not yet finished.
  void finish();
  bool finished() const { return finished_; }
  // The owner and mode finish() gives when the target does not exist (one
  // removed earlier in the run, to be built again).
  void keep_attributes_of(const struct stat& removed) {
    removed_ = removed;
    has_removed_ = true;
  }
  // Removes the temporary now.
  void discard();

 private:
  friend void commit_replacements(std::span<Temporary* const>,
                                  std::span<const std::filesystem::path>);
  File file_;
  std::filesystem::path target_;
  std::filesystem::path path_;  // empty once committed or discarded
  bool finished_ = false;
  struct stat removed_ {};
  bool has_removed_ = false;
};

// Commits a group of temporaries as one unit:
//   1. every temporary finished (owner, mode, fsync);
//   2. the files of `remove_first` that exist removed, their directories synced;
//   3. the temporaries renamed over their targets, in the order given, the
//      target's directory synced after each rename, before the next.
// A crash leaves each target old or new, the new ones a leading part of the
// group (a file that depends on another comes after it: a table's indexes
// after the table, a table after its memo), and each file of `remove_first`
// either as it was (before step 2 ends) or absent. A failure throws naming
// the file; temporaries not yet renamed are removed. Descriptors stay open
// (a renamed temporary's descriptor is the new file's).
void commit_replacements(std::span<Temporary* const> group,
                         std::span<const std::filesystem::path> remove_first = {});

// Removes files (those that exist) and syncs their directories.
void remove_files(std::span<const std::filesystem::path> files);

// Whether the names `names` (one directory's) could be removed, and a file
// of the first name created, in their directory now: asked before work
// that would be lost if they could not. The kernel is asked with a nameless
// file (O_TMPFILE, gone at once), or where a file system has none by the
// directory's permissions; a sticky directory also needs each existing
// name to be ours. Nothing is left behind, and the answer holds only until
// the directory changes. When not: "open error" naming `shown_name`, with
// the error number the removal or creation would meet.
void check_replaceable(std::span<const std::filesystem::path> names, const std::string& shown_name);

// For tests: told of each fsync of a file (by its shown name), each
// directory sync, each rename of a temporary over its target (from, to) and
// each removal the file layer makes, in the order made. An empty function
// stops it.
enum class FileEvent { sync, directory_sync, rename, remove };
using FileWatcher =
    std::function<void(FileEvent event, const std::string& first, const std::string& second)>;
void watch_file_events(FileWatcher watcher);

}  // namespace zep
