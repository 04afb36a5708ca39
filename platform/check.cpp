// check.cpp: the read-only check of a table and its indexes (check.h).
//
// The records are read in keyed rounds (keyed_rounds.h) of a few MiB per
// thread, each thread keying its own run with its own compiled copies of
// the keys. At the same time each index is walked on a thread of its own,
// depth first, its pages read through a small cache of big blocks (a whole
// small file at once). Both fold a 64-bit hash of each key into one word
// per record and index, the walk also counting the entries per record, so
// a record whose word ends at 0 with one entry is matched, whichever side
// came first.
#include "platform/check.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>

#include "platform/bytes.h"
#include "platform/dbf.h"
#include "platform/expr.h"
#include "platform/failure.h"
#include "platform/file.h"
#include "platform/keyed_rounds.h"
#include "platform/lock.h"
#include "platform/ntx.h"
#include "platform/table.h"
#include "platform/tasks.h"
#include "platform/value.h"

namespace zep {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRoundBytes = 4u << 20;        // records one thread reads at a time
constexpr unsigned kMaxThreads = 8;                  // for the records, as for a key build
constexpr std::size_t kWholeIndexBytes = 16u << 20;  // an index this small is read at once
constexpr std::size_t kBlockBytes = 1u << 20;        // else pages are read in blocks of this
constexpr std::size_t kCachedBlocks = 16;            // per index
constexpr std::size_t kMaxDepth = 64;                // as the reader allows
// Folded in for a record whose key cannot be made, so no entry matches it.
constexpr std::uint64_t kNoKey = 0x6E6F206B65792121ull;

// A count of one kind of fault and the lowest record or page it was met at.
struct Tally {
  std::uint64_t count = 0;
  std::uint64_t first = 0;
  void add(std::uint64_t where) { first = count++ == 0 ? where : std::min(first, where); }
  void add(const Tally& other) {
    if (other.count == 0) return;
    first = count == 0 ? other.first : std::min(first, other.first);
    count += other.count;
  }
};

std::string first_record(const Tally& t) { return " (first: record " + grouped(t.first) + ")"; }
std::string first_page(const Tally& t) {
  return " (first: the page at offset " + grouped(t.first) + ")";
}

// Adds "N <one or many><what> (first: ...)" to `out` when `t` counted any.
void add_tally(std::vector<std::string>& out, const Tally& t, const char* one, const char* many,
               const std::string& what, std::string (*first)(const Tally&)) {
  if (t.count) out.push_back(plural(t.count, one, many) + what + first(t));
}

// A 64-bit hash of a key's bytes: equal keys give equal hashes, and two
// different keys the same one about once in 2^64.
std::uint64_t key_hash(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  auto mix = [&](std::uint64_t w) {
    h ^= w;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 31;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    mix(w);
  }
  if (i < n) {
    std::uint64_t w = 0;
    std::memcpy(&w, p + i, n - i);
    mix(w ^ 0xFF00000000000000ull);
  }
  h ^= h >> 33;
  h *= 0x94D049BB133111EBull;
  h ^= h >> 29;
  return h;
}

// What the cause of a refused open says, in words.
std::string cause_of(const Failure& f) {
  std::string why = f.cause_text();
  const std::string prefix = f.file + ": ";
  if (why.rfind(prefix, 0) == 0) why.erase(0, prefix.size());
  return why;
}

// ---------------------------------------------------------------- the records

// What one thread found in its runs of records.
struct RecordTally {
  std::uint64_t deleted = 0;
  Tally memo_outside;
  std::vector<Tally> key_failed;  // per index
};

// The memo fields' references of one record: blanks are no memo; anything
// else must be a block number after the memo header and before its end.
void check_memos(const Schema& fields, std::span<const std::uint8_t> rec, std::uint64_t memo_blocks,
                 std::uint64_t record_number, Tally& outside) {
  for (const Field& f : fields) {
    if (f.type != 'M') continue;
    std::uint64_t block = 0;
    bool digits = false, ended = false, bad = false;
    for (int i = 0; i < f.length && !bad; ++i) {
      const std::uint8_t c = rec[f.offset + i];
      if (c == ' ' || c == 0) {
        ended = digits;
      } else if (c < '0' || c > '9' || ended) {
        bad = true;
      } else {
        digits = true;
        block = std::min<std::uint64_t>(block * 10 + (c - '0'), 1ull << 40);
      }
    }
    if (!digits && !bad) continue;
    if (bad || block == 0 || block >= memo_blocks) {
      outside.add(record_number);
      return;
    }
  }
}

// Hands each record of the pass, with its number, to `each(task, number,
// bytes)` on the thread of its run.
template <typename Each>
class EachRecord final : public RoundSink {
 public:
  explicit EachRecord(const Each& each) : each_(each) {}
  void begin(std::size_t) override {}
  void record(std::size_t task, std::span<const std::uint8_t> rec, std::uint32_t number,
              std::size_t) override {
    each_(task, number, rec);
  }
  void end(std::size_t, bool) override {}

 private:
  const Each& each_;
};

// ---------------------------------------------------------------- an index

// The pages of one index file: all of a small file, else a few big blocks.
class Pages {
 public:
  Pages(const File& file, std::uint64_t size) : file_(file), size_(size) {
    if (size_ <= kWholeIndexBytes) {
      whole_.resize(static_cast<std::size_t>(size_));
      whole_.resize(file_.read_at(0, whole_));
    }
  }
  // The page at `offset`, which lies wholly inside the file.
  std::span<const std::uint8_t> page(std::uint64_t offset) {
    if (size_ <= kWholeIndexBytes) {
      if (offset + kNtxPageSize > whole_.size()) return {};
      return std::span<const std::uint8_t>(whole_).subspan(offset, kNtxPageSize);
    }
    const std::uint64_t start = offset / kBlockBytes * kBlockBytes;
    auto it = std::find_if(blocks_.begin(), blocks_.end(),
                           [&](const Block& b) { return b.start == start; });
    if (it == blocks_.end()) {
      if (blocks_.size() == kCachedBlocks) blocks_.pop_back();
      blocks_.push_front(Block{start, std::vector<std::uint8_t>(kBlockBytes)});
      it = blocks_.begin();
      it->bytes.resize(file_.read_at(start, it->bytes));
    } else if (it != blocks_.begin()) {
      blocks_.splice(blocks_.begin(), blocks_, it);
      it = blocks_.begin();
    }
    const std::size_t at = static_cast<std::size_t>(offset - start);
    if (at + kNtxPageSize > it->bytes.size()) return {};
    return std::span<const std::uint8_t>(it->bytes).subspan(at, kNtxPageSize);
  }

 private:
  struct Block {
    std::uint64_t start;
    std::vector<std::uint8_t> bytes;
  };
  const File& file_;
  std::uint64_t size_;
  std::vector<std::uint8_t> whole_;
  std::list<Block> blocks_;  // most recently used first
};

// How an index's entries are matched with the records, filled by the pass
// over the records and the walk of the tree at the same time: per record,
// the XOR of the hash of the key the record gives and of the hash of each
// entry's key (0 when they agree), and the entries met, up to 2. Empty when
// the index's key cannot be made on the table.
struct Matching {
  std::uint64_t records = 0;
  std::vector<std::uint64_t> folded;
  std::vector<std::uint8_t> entries;
  bool on() const { return !entries.empty(); }
  void fold(std::uint64_t record_number, std::uint64_t hash) {
    std::atomic_ref<std::uint64_t>(folded[record_number - 1])
        .fetch_xor(hash, std::memory_order_relaxed);
  }
};

// The findings of the matching, once both have been through it.
void matching_findings(const Matching& m, std::vector<std::string>& out) {
  Tally missing, repeated, wrong_key;
  for (std::size_t r = 0; r < m.entries.size(); ++r) {
    if (m.entries[r] == 0) missing.add(r + 1);
    else if (m.entries[r] > 1) repeated.add(r + 1);
    else if (m.folded[r] != 0) wrong_key.add(r + 1);
  }
  add_tally(out, repeated, "record has", "records have", " more than one entry", first_record);
  add_tally(out, wrong_key, "entry holds", "entries hold", " another key than its record gives",
            first_record);
  if (missing.count)
    out.push_back(grouped(missing.count) + " of " + grouped(m.records) + " records " +
                  (missing.count == 1 ? "has" : "have") + " no entry" + first_record(missing));
}

// Walks one index's tree, folding its entries into the matching; the
// findings about the tree in order.
class IndexWalk {
 public:
  IndexWalk(const File& file, std::uint64_t size, const NtxHeader& header, Matching& matching)
      : pages_(file, size),
        size_(size),
        header_(header),
        matching_(matching),
        visited_(static_cast<std::size_t>(size / kNtxPageSize), false),
        previous_(header.key_size) {}

  std::vector<std::string> run() {
    walk(header_.root);
    std::vector<std::string> out;
    add_tally(out, outside_, "page", "pages",
              " named in the tree lie outside the file or off a page boundary", first_page);
    add_tally(out, twice_, "page is", "pages are", " reached twice", first_page);
    add_tally(out, bad_page_, "page does", "pages do", " not read as a tree page", first_page);
    add_tally(out, depth_, "leaf lies", "leaves lie", " at another depth than the first",
              first_page);
    add_tally(out, order_, "key is", "keys are", " out of order", first_record);
    add_tally(out, past_end_, "entry names", "entries name",
              " a record past the end of the table's " + grouped(matching_.records), first_record);
    return out;
  }

 private:
  struct Frame {
    std::array<std::uint8_t, kNtxPageSize> bytes;
    std::size_t count = 0;
    std::size_t next = 0;  // the child to go down next, then the key after it
    std::size_t depth = 0;
    bool leaf = false;
    bool down = false;  // child `next` has been walked
  };

  // Puts the page at `offset` on the stack when it may be walked.
  void enter(std::uint64_t offset, std::size_t depth) {
    if (offset == 0 || offset % kNtxPageSize != 0 || offset + kNtxPageSize > size_) {
      outside_.add(offset);
      return;
    }
    const std::size_t index = static_cast<std::size_t>(offset / kNtxPageSize);
    if (visited_[index]) {
      twice_.add(offset);
      return;
    }
    visited_[index] = true;
    const std::span<const std::uint8_t> bytes = pages_.page(offset);
    if (bytes.empty() || depth >= kMaxDepth) {
      bad_page_.add(offset);
      return;
    }
    Frame& f = stack_.emplace_back();
    std::copy(bytes.begin(), bytes.end(), f.bytes.begin());
    f.depth = depth;
    const NtxPageView page(f.bytes, header_.key_size, header_.max_items);
    f.count = page.count();
    bool leaf = true, interior = true, sound = f.count <= header_.max_items;
    for (std::size_t j = 0; sound && j <= f.count; ++j) {
      const std::size_t at = page.slot(j);
      if (at == 0) {
        sound = false;
        break;
      }
      (page.child(at) == 0 ? interior : leaf) = false;
    }
    if (!sound || (!leaf && !interior) || (f.count == 0 && depth > 0)) {
      bad_page_.add(offset);
      stack_.pop_back();
      return;
    }
    f.leaf = leaf;
    if (leaf) {
      if (!leaf_depth_) leaf_depth_ = depth;
      else if (*leaf_depth_ != depth) depth_.add(offset);
    }
  }

  void walk(std::uint64_t root) {
    enter(root, 0);
    while (!stack_.empty()) {
      Frame& f = stack_.back();
      const NtxPageView page(f.bytes, header_.key_size, header_.max_items);
      if (f.leaf) {
        for (std::size_t j = 0; j < f.count; ++j) visit(page, page.slot(j));
        stack_.pop_back();
        continue;
      }
      if (!f.down) {
        f.down = true;
        const std::size_t depth = f.depth + 1;
        enter(page.child(page.slot(f.next)), depth);  // may move `f`
        continue;
      }
      if (f.next < f.count) visit(page, page.slot(f.next));
      if (++f.next > f.count) stack_.pop_back();
      else f.down = false;
    }
  }

  void visit(const NtxPageView& page, std::size_t at) {
    const std::span<const std::uint8_t> key = page.key(at);
    const std::uint32_t record = page.record_number(at);
    if (any_) {
      const int c = std::memcmp(key.data(), previous_.data(), key.size());
      if (c < 0 || (c == 0 && record < previous_record_)) order_.add(record);
    }
    any_ = true;
    std::copy(key.begin(), key.end(), previous_.begin());
    previous_record_ = record;
    if (record == 0 || record > matching_.records) {
      past_end_.add(record);
      return;
    }
    if (!matching_.on()) return;
    std::uint8_t& met = matching_.entries[record - 1];
    if (met < 2) ++met;
    matching_.fold(record, key_hash(key.data(), key.size()));
  }

  Pages pages_;
  std::uint64_t size_;
  const NtxHeader& header_;
  Matching& matching_;
  std::vector<bool> visited_;
  std::vector<Frame> stack_;
  std::optional<std::size_t> leaf_depth_;
  std::vector<std::uint8_t> previous_;
  std::uint32_t previous_record_ = 0;
  bool any_ = false;
  Tally outside_, twice_, bad_page_, depth_, order_, past_end_;
};

// An index's own findings, worded; none when it is sound. `key` is null when
// its expression could not be compiled on the table (already reported).
struct IndexResult {
  std::string file;
  bool checked = false;  // opened and read
  bool walked = false;   // its entries are in the matching
  std::vector<std::string> findings;
};

void walk_index(const File& file, const CheckedIndex& catalogued, const Expression* key,
                Matching& matching, IndexResult& result);

IndexResult check_index(const fs::path& directory, const CheckedIndex& catalogued,
                        const Expression* key, Matching& matching) {
  IndexResult result;
  const fs::path path = resolve_name(directory, catalogued.name + ".NTX");
  result.file = path.filename().string();
  File file;
  try {
    file = open_regular(path, result.file, Access::read);
  } catch (const Failure& f) {
    result.findings.push_back(f.os_error == ENOENT ? "missing" : "cannot be read: " + cause_of(f));
    return result;
  }
  result.checked = true;
  try {
    walk_index(file, catalogued, key, matching, result);
  } catch (const Failure& f) {
    // A read that fails part way (an I/O error): what was found so far stands.
    result.walked = false;
    result.findings.push_back("cannot be read: " + cause_of(f));
  }
  return result;
}

void walk_index(const File& file, const CheckedIndex& catalogued, const Expression* key,
                Matching& matching, IndexResult& result) {
  const std::uint64_t size = static_cast<std::uint64_t>(file.status().st_size);
  std::vector<std::uint8_t> first(kNtxPageSize);
  first.resize(file.read_at(0, first));
  if (!looks_like_ntx_header(first)) {
    result.findings.push_back(size == 0             ? "not an index file: it is empty"
                              : size < kNtxPageSize ? "not an index file: " + grouped(size) +
                                                          " bytes, shorter than an index header"
                                                    : "not an index file: no index header");
    return;
  }
  const NtxHeader header = decode_ntx_header(first);
  if (upper_name(header.key_expression) != upper_name(catalogued.key)) {
    result.findings.push_back("the key expression is \"" + header.key_expression + "\", not \"" +
                              catalogued.key + "\"");
    return;
  }
  if (key && header.key_size != key->key_size()) {
    result.findings.push_back("the key length is " + std::to_string(header.key_size) + ", but " +
                              catalogued.key + " gives " + std::to_string(key->key_size()));
    return;
  }
  if (!ntx_layout_fits(header.max_items, header.key_size)) {
    result.findings.push_back("the header's " + std::to_string(header.max_items) +
                              " keys a page do not fit in a page");
    return;
  }
  if (size % kNtxPageSize != 0)
    result.findings.push_back("its size, " + grouped(size) +
                              " bytes, is not a whole number of pages");
  IndexWalk walk(file, size, header, matching);
  for (std::string& f : walk.run()) result.findings.push_back(std::move(f));
  result.walked = true;
}

}  // namespace

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return grouped(n) + " " + (n == 1 ? one : many);
}

namespace {

// One table's check, step by step: open it, read its header, open its memo
// file, compile its keys, then read the records and walk the indexes at
// once, and last report what both found.
class TableChecker {
 public:
  TableChecker(const fs::path& directory, const CheckedTable& table,
               const std::function<void(const Finding&)>& found)
      : directory_(directory), table_(table), found_(found) {}

  TableCheck run() {
    const fs::path path = resolve_name(directory_, table_.name + ".DBF");
    result_.file = path.filename().string();
    const std::optional<File> file = open_table(path);
    if (!file) return result_;
    const std::optional<DbfHeader> header = read_header(*file);
    if (!header) return result_;
    result_.records = header->record_count;
    open_memo(*header);
    const unsigned threads = keyed_tasks(*header);
    compile_keys(*header, threads);
    prepare_matching(*header, threads);
    std::vector<IndexResult> results = read_and_walk(*file, *header, threads);
    report_records(*header);
    report_indexes(std::move(results), header->record_count);
    return result_;
  }

 private:
  void table_finding(const std::string& text) {
    result_.findings = true;
    found_(Finding{result_.file, text});
  }

  // The table opened for reading under a shared lock; empty, with the
  // reason reported, when it is not to be checked.
  std::optional<File> open_table(const fs::path& path) {
    FileId own;
    if (file_id_of(path, own))
      for (const fs::path& other : case_variants(path)) {
        FileId id;
        if (!file_id_of(other, id) || id != own) {
          result_.state = TableState::damaged;
          table_finding("also present as " + other.filename().string() +
                        "; which of the two holds the data is not known");
          return std::nullopt;
        }
      }
    std::optional<File> file;
    try {
      file = open_regular(path, result_.file, Access::read);
    } catch (const Failure& f) {
      result_.state = f.os_error == ENOENT ? TableState::missing : TableState::damaged;
      table_finding(f.os_error == ENOENT ? "missing" : "cannot be read: " + cause_of(f));
      return std::nullopt;
    }
    if (const int err = share_whole_file(file->fd()); err != 0) {
      if (held_elsewhere(err)) {
        result_.state = TableState::held;
        table_finding("held by another program; not checked");
        return std::nullopt;
      }
      table_finding(std::string("cannot be locked (") + std::strerror(err) + "); read unlocked");
    }
    return file;
  }

  // The table's header; empty, reported, when it is not sound.
  std::optional<DbfHeader> read_header(const File& file) {
    const std::uint64_t size = static_cast<std::uint64_t>(file.status().st_size);
    std::vector<std::uint8_t> fixed(kDbfFixedHeader);
    fixed.resize(file.read_at(0, fixed));
    std::vector<std::uint8_t> bytes(std::max(fixed.size(), declared_header_length(fixed)));
    bytes.resize(file.read_at(0, bytes));
    std::string why;
    std::optional<DbfHeader> header = parse_dbf_header(bytes, size, &why);
    if (!header) {
      result_.state = TableState::damaged;
      table_finding("not a sound table: " + why);
    }
    return header;
  }

  // The memo file, when a field needs one: only its size in blocks is used.
  void open_memo(const DbfHeader& header) {
    const bool has_memo = std::any_of(header.fields.begin(), header.fields.end(),
                                      [](const Field& f) { return f.type == 'M'; });
    if (!has_memo) return;
    const fs::path memo_path = resolve_name(directory_, table_.name + ".DBT");
    memo_file_ = memo_path.filename().string();
    try {
      const File memo = open_regular(memo_path, memo_file_, Access::read);
      memo_blocks_ =
          (static_cast<std::uint64_t>(memo.status().st_size) + kDbtBlock - 1) / kDbtBlock;
      memo_open_ = true;
    } catch (const Failure& f) {
      result_.findings = true;
      found_(
          Finding{memo_file_, f.os_error == ENOENT ? "missing" : "cannot be read: " + cause_of(f)});
    }
  }

  // The keys, compiled on this table once per thread; one that cannot be
  // is a finding of its index, whose entries are then not matched.
  void compile_keys(const DbfHeader& header, unsigned threads) {
    Variables no_variables;
    keys_.resize(threads);
    key_problem_.resize(table_.indexes.size());
    for (unsigned t = 0; t < threads; ++t) {
      for (std::size_t i = 0; i < table_.indexes.size(); ++i) {
        std::optional<Expression> e;
        try {
          e.emplace(Expression::compile(table_.indexes[i].key, header.fields, no_variables));
          if (!e->memo_field().empty())
            key_problem_[i] = "its key reads the memo field " + e->memo_field();
          else if (e->key_size() == 0) key_problem_[i] = "its key has no length on this table";
        } catch (const Failure& f) {
          key_problem_[i] = "its key " + table_.indexes[i].key + " cannot be made on " +
                            result_.file + ": " + f.text;
        }
        if (key_problem_[i]) e.reset();
        keys_[t].push_back(std::move(e));
      }
    }
  }

  void prepare_matching(const DbfHeader& header, unsigned threads) {
    matching_.resize(table_.indexes.size());
    for (std::size_t i = 0; i < table_.indexes.size(); ++i) {
      matching_[i].records = header.record_count;
      if (key_problem_[i]) continue;
      matching_[i].folded.resize(header.record_count);
      matching_[i].entries.resize(header.record_count);
    }
    tallies_.resize(threads);
    for (RecordTally& t : tallies_) t.key_failed.resize(table_.indexes.size());
  }

  // One pass over the records and a walk of each index, all at once: the
  // matching needs both, in any order.
  std::vector<IndexResult> read_and_walk(const File& file, const DbfHeader& header,
                                         unsigned threads) {
    std::vector<IndexResult> results(table_.indexes.size());
    const unsigned helpers = worker_threads(kMaxThreads) > 1 ? 1 + table_.indexes.size() : 1;
    run_tasks(1 + table_.indexes.size(), helpers, [&](std::size_t task) {
      if (task == 0) return pass_over_records(file, header, threads);
      const std::size_t i = task - 1;
      results[i] = check_index(directory_, table_.indexes[i], keys_[0][i] ? &*keys_[0][i] : nullptr,
                               matching_[i]);
    });
    return results;
  }

  // Counts the deleted records and the bad memo references, and folds each
  // record's keys into the matching.
  void pass_over_records(const File& file, const DbfHeader& header, unsigned threads) {
    std::vector<std::vector<std::uint8_t>> key_room(threads);
    std::size_t widest = 1;
    for (const auto& e : keys_[0])
      if (e) widest = std::max(widest, e->key_size());
    for (auto& room : key_room) room.resize(widest);
    try {
      const auto each = [&](std::size_t t, std::uint64_t record_number,
                            std::span<const std::uint8_t> rec) {
        RecordTally& tally = tallies_[t];
        if (rec[0] == '*') ++tally.deleted;
        if (memo_open_)
          check_memos(header.fields, rec, memo_blocks_, record_number, tally.memo_outside);
        for (std::size_t i = 0; i < matching_.size(); ++i) {
          if (!keys_[t][i]) continue;
          const Expression& e = *keys_[t][i];
          try {
            e.key(rec, key_room[t].data());
            matching_[i].fold(record_number, key_hash(key_room[t].data(), e.key_size()));
          } catch (const Failure&) {
            tally.key_failed[i].add(record_number);
            matching_[i].fold(record_number, kNoKey);
          }
        }
      };
      EachRecord sink(each);
      read_ = KeyedRounds(file, header, RoundRecords::every, threads, kRoundBytes * threads,
                          header.record_count)
                  .run(sink);
    } catch (const Failure& f) {
      unreadable_ = cause_of(f);
    }
  }

  // The threads' tallies summed, and the table's own findings from them.
  void report_records(const DbfHeader& header) {
    all_.key_failed.resize(table_.indexes.size());
    for (const RecordTally& t : tallies_) {
      all_.deleted += t.deleted;
      all_.memo_outside.add(t.memo_outside);
      for (std::size_t i = 0; i < table_.indexes.size(); ++i)
        all_.key_failed[i].add(t.key_failed[i]);
    }
    result_.deleted = all_.deleted;
    if (unreadable_) table_finding("cannot be read: " + *unreadable_);
    else if (read_ < header.record_count)
      table_finding("the file ended after " + grouped(read_) + " of its " +
                    grouped(header.record_count) + " records while it was read");
    if (all_.memo_outside.count)
      table_finding(plural(all_.memo_outside.count, "record has", "records have") +
                    " a memo reference outside " + memo_file_ + first_record(all_.memo_outside));
  }

  // Each index's findings: its key's, the walk's, then the matching's.
  void report_indexes(std::vector<IndexResult> results, std::uint64_t record_count) {
    for (std::size_t i = 0; i < results.size(); ++i) {
      IndexResult& r = results[i];
      if (key_problem_[i]) r.findings.insert(r.findings.begin(), *key_problem_[i]);
      if (all_.key_failed[i].count)
        r.findings.insert(r.findings.begin(),
                          plural(all_.key_failed[i].count, "record gives", "records give") +
                              " no key (a number too wide for it)" +
                              first_record(all_.key_failed[i]));
      // Records that were not all read cannot be matched.
      if (r.walked && !unreadable_ && read_ == record_count && matching_[i].on())
        matching_findings(matching_[i], r.findings);
      if (r.checked) ++result_.indexes_checked;
      if (!r.findings.empty()) result_.needs_rebuild.push_back(r.file);
      for (const std::string& text : r.findings) found_(Finding{r.file, text});
    }
  }

  const fs::path& directory_;
  const CheckedTable& table_;
  const std::function<void(const Finding&)>& found_;
  TableCheck result_;
  bool memo_open_ = false;
  std::uint64_t memo_blocks_ = 0;  // the memo file's blocks, once it is open
  std::string memo_file_;
  std::vector<std::vector<std::optional<Expression>>> keys_;  // per thread, per index
  std::vector<std::optional<std::string>> key_problem_;       // per index
  std::vector<Matching> matching_;                            // per index
  std::vector<RecordTally> tallies_;                          // per thread
  RecordTally all_;
  std::uint64_t read_ = 0;
  std::optional<std::string> unreadable_;
};

}  // namespace

TableCheck check_table(const fs::path& directory, const CheckedTable& table,
                       const std::function<void(const Finding&)>& found) {
  return TableChecker(directory, table, found).run();
}

}  // namespace zep
