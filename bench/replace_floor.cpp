// replace_floor: the yardstick bench/run holds the reindex against. It does
// the file work of a rebuild and nothing else: it reads every table of the
// catalogue and writes each index file and the packed PROSPECT to a
// temporary of the size an earlier rebuild gave it (direct writes of 4 MiB,
// the files of a step side by side on threads of their own, the step's
// tables read meanwhile), syncs each and renames it over the old file, which
// frees the old file's blocks.
//
//   replace_floor ordered|unordered DIR REFERENCE
//
//   unordered  every file at once, the directory synced once at the end: the
//              physical limit, with fewer syncs than a crash-safe rebuild
//   ordered    the rules a crash-safe rebuild keeps: table after table in the
//              catalogue's order, each table's files synced and renamed, then
//              the directory synced; PROSPECT's unit as its commit does it
//              (old indexes removed, directory synced, table renamed,
//              directory synced, indexes renamed, directory synced)
//
// DIR holds the tables and the old index files (a fresh copy; it is
// changed). REFERENCE holds the files of an earlier rebuild of the same data:
// only their sizes are read. The system is called directly, not through the
// file layer, since that layer is what this measures.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "reindex/catalogue.h"

namespace {

constexpr std::size_t kBlock = 4u << 20;
constexpr std::size_t kAlign = 4096;

std::string dir, reference;
unsigned char* block = nullptr;  // what every write writes, aligned

[[noreturn]] void fail_on(const std::string& name) { throw zep::file_failure(name, errno); }

// The name in `where` that spells `name` in any letter case; `name` if none.
std::string find_name(const std::string& where, const std::string& name) {
  std::string found = name;
  if (DIR* d = ::opendir(where.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (::strcasecmp(e->d_name, name.c_str()) == 0) found = e->d_name;
    ::closedir(d);
  }
  return found;
}

// One file a step writes: its temporary in DIR, replacing `name`.
struct Output {
  std::string name;
  off_t size = 0;
  int fd = -1;
  std::string temporary() const { return dir + "/." + name + ".floor"; }
};

Output output(const std::string& file) {
  Output o;
  o.name = find_name(dir, file);
  struct stat st {};
  const std::string ref = reference + "/" + find_name(reference, file);
  if (::stat(ref.c_str(), &st) != 0) fail_on(ref);
  o.size = st.st_size;
  return o;
}

// Writes the file whole and syncs it: direct writes where the file system
// has them, the unaligned tail as usual.
void write_output(Output& o) {
  const std::string path = o.temporary();
  o.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_DIRECT, 0600);
  if (o.fd < 0 && errno == EINVAL)
    o.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (o.fd < 0) fail_on(path);
  const off_t aligned = o.size / kAlign * kAlign;
  for (off_t at = 0; at < o.size;) {
    std::size_t n = static_cast<std::size_t>(std::min<off_t>(kBlock, aligned - at));
    if (at == aligned) {  // the tail
      ::fcntl(o.fd, F_SETFL, ::fcntl(o.fd, F_GETFL) & ~O_DIRECT);
      n = static_cast<std::size_t>(o.size - at);
    }
    const ssize_t w = ::pwrite(o.fd, block, n, at);
    if (w <= 0) fail_on(path);
    at += w;
  }
  if (::fsync(o.fd) != 0) fail_on(path);
}

// Reads a table front to back, as the rebuild reads each table once.
void read_table(const std::string& table) {
  const std::string path = dir + "/" + find_name(dir, table + ".DBF");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_on(path);
  std::vector<unsigned char> buffer(kBlock);
  ssize_t got;
  for (off_t at = 0; (got = ::pread(fd, buffer.data(), buffer.size(), at)) > 0; at += got) {
  }
  const int err = errno;
  ::close(fd);
  if (got < 0) throw zep::file_failure(path, err);
}

void sync_dir() {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) fail_on(dir);
  ::close(fd);
}

void rename_over(Output& o) {
  if (::rename(o.temporary().c_str(), (dir + "/" + o.name).c_str()) != 0) fail_on(o.name);
  ::close(o.fd);
}

// Reads the tables and writes the outputs, each on a thread of its own;
// the first failure is thrown once all are done.
void write_side_by_side(const std::vector<std::string>& tables, std::vector<Output>& outputs) {
  std::vector<std::exception_ptr> failures(tables.size() + outputs.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < tables.size(); ++i)
      threads.emplace_back([&, i] {
        try {
          read_table(tables[i]);
        } catch (...) {
          failures[i] = std::current_exception();
        }
      });
    for (std::size_t i = 0; i < outputs.size(); ++i)
      threads.emplace_back([&, i] {
        try {
          write_output(outputs[i]);
        } catch (...) {
          failures[tables.size() + i] = std::current_exception();
        }
      });
  }
  for (const std::exception_ptr& f : failures)
    if (f) std::rethrow_exception(f);
}

void unordered() {
  std::vector<std::string> tables;
  std::vector<Output> outputs;
  for (const zep::CatalogueEntry& e : zep::kCatalogue) {
    tables.emplace_back(e.table);
    if (e.packed) outputs.push_back(output(std::string(e.table) + ".DBF"));
    for (const zep::IndexFile& i : e.indexes())
      outputs.push_back(output(std::string(i.name) + ".NTX"));
  }
  write_side_by_side(tables, outputs);
  for (Output& o : outputs) rename_over(o);
  sync_dir();
}

void ordered() {
  for (const zep::CatalogueEntry& e : zep::kCatalogue) {
    std::vector<Output> indexes;
    for (const zep::IndexFile& i : e.indexes())
      indexes.push_back(output(std::string(i.name) + ".NTX"));
    std::vector<Output> outputs = indexes;
    if (e.packed) outputs.insert(outputs.begin(), output(std::string(e.table) + ".DBF"));
    write_side_by_side({std::string(e.table)}, outputs);
    if (e.packed) {
      for (const Output& o : indexes) ::unlink((dir + "/" + o.name).c_str());
      sync_dir();
      rename_over(outputs[0]);
      sync_dir();
      for (std::size_t i = 1; i < outputs.size(); ++i) rename_over(outputs[i]);
    } else {
      for (Output& o : outputs) rename_over(o);
    }
    sync_dir();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 ||
      (std::strcmp(argv[1], "ordered") != 0 && std::strcmp(argv[1], "unordered") != 0)) {
    std::fprintf(stderr, "usage: replace_floor ordered|unordered DIR REFERENCE\n");
    return 2;
  }
  dir = argv[2];
  reference = argv[3];
  block = static_cast<unsigned char*>(std::aligned_alloc(kAlign, kBlock));
  if (block == nullptr) return 1;
  // Bytes that no disk or file system could take for a hole.
  for (std::size_t i = 0; i < kBlock; ++i) block[i] = static_cast<unsigned char>(i * 131 + 7);
  try {
    if (std::strcmp(argv[1], "ordered") == 0) ordered();
    else unordered();
  } catch (const zep::Failure& f) {
    std::fprintf(stderr, "%s\n", f.error_line("replace_floor").c_str());
    return 1;
  }
  std::free(block);
  return 0;
}
