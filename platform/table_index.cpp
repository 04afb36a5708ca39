// table_index.cpp: the work area's indexes: attaching one to order the
// movement, and building one from the table's records (on several threads
// for a big table), under a pending pack as part of its unit.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/expr.h"
#include "platform/file.h"
#include "platform/interrupt.h"
#include "platform/keyed_rounds.h"
#include "platform/ntx.h"
#include "platform/table.h"
#include "platform/table_impl.h"
#include "platform/tasks.h"

namespace zep {
namespace fs = std::filesystem;
using namespace table_detail;

namespace {

// Index keys of a big table are built a round of records at a time. The
// round's buffer is fresh memory only in the first round: a smaller one
// costs fewer first touches (32 MiB made POSTCODE's keys take half again
// as long) and the rounds' hand-overs cost little.
constexpr std::size_t kKeyRoundBytes = 8u << 20;  // records read and keyed in one round

}  // namespace

void Table::Impl::detach_index() {
  index_key.reset();
  index.reset();
  index_shown_name.clear();
  synced = false;
}

void Table::Impl::attach_index(const fs::path& p, std::optional<Expression> key, std::string name) {
  if (name.empty()) name = p.filename().string();
  std::optional<NtxReader> reader;
  with_retry(retry, [&] { reader.emplace(p, name); });
  if (!key) key.emplace(compile_key(reader->header().key_expression, name));
  // Keys of another width than the expression gives on this table would be
  // compared and walked with the wrong sizes.
  if (key->key_size() != reader->header().key_size) fail(FailureKind::index_corrupted, {}, name);
  detach_index();
  index = std::move(reader);
  index_key = std::move(key);
  index_shown_name = name;
}

// A key that cannot be built for a record: the report names the table
// and the record.
Failure Table::Impl::key_failure(const Failure& f, std::uint64_t record_number) const {
  Failure named = f;
  named.file = shown_name;
  named.cause = "record " + std::to_string(record_number) + (f.cause.empty() ? "" : ": " + f.cause);
  return named;
}

// A key expression compiled on the open table; a failure says whose key
// it is on standard error.
Expression Table::Impl::compile_key(std::string_view key_text,
                                    const std::string& index_name) const {
  try {
    return Expression::compile(key_text, header.fields, vars);
  } catch (const Failure& f) {
    Failure named = f;
    if (named.file.empty()) named.file = shown_name;
    if (named.cause.empty()) named.cause = "the key " + std::string(key_text) + " of " + index_name;
    throw named;
  }
}

// The files an index must not be written through: the open table (and the
// old one under a pending pack) and every other file of the run.
std::vector<KeptApart> Table::Impl::files_kept_apart(const fs::path& target) const {
  std::vector<KeptApart> out;
  out.push_back(KeptApart{file.id(), shown_name});
  if (pending) out.push_back(KeptApart{pending->old_file.id(), shown_name});
  const std::string own = upper_name(target.filename().string());
  for (const fs::path& p : resolve_names(directory, kept_apart)) {
    if (upper_name(p.filename().string()) == own) continue;
    FileId id;
    if (file_id_of(p, id)) out.push_back(KeptApart{id, p.filename().string()});
  }
  return out;
}

void Table::Impl::index_on(std::string_view key_text, std::string_view name) {
  try {
    check_interrupt();
    need_table();
    build_index(key_text, name);
  } catch (...) {
    // Nothing of a pack and its indexes is kept unless all of it is.
    abandon_pending();
    throw;
  }
}

void Table::Impl::build_index(std::string_view key_text, std::string_view name) {
  flush();
  const fs::path target = resolve_name(directory, with_extension(name, ".NTX"));
  Expression key = compile_key(key_text, target.filename().string());
  if (!key.memo_field().empty())
    throw with_cause(
        make_failure(FailureKind::type_mismatch, {}, shown_name),
        "the key " + std::string(key_text) + " reads the memo field " + key.memo_field());
  const std::size_t key_size = key.key_size();
  if (key_size == 0) fail(FailureKind::zero_length_key);
  detach_index();
  // The index must describe what the table holds on disk, should the
  // system stop right after the index is renamed in.
  if (changed && !pending) sync_with_retry(false);
  std::unique_ptr<PreparedIndex> prepared = take_prepared(key_text, target);
  std::optional<Temporary> built;
  std::vector<fs::path> spellings;
  with_retry(retry, [&] {
    if (prepared) {
      // Its keys made by the pack, and written since: the failure met on
      // the way, or the index. Asked again, it is built as usual.
      const std::unique_ptr<PreparedIndex> p = std::move(prepared);
      if (p->writing) p->writing->wait();
      if (p->failure) rethrow_at_statement(p->failure);
      built = std::move(p->built);
      spellings = std::move(p->other_spellings);
      return;
    }
    std::unique_ptr<NtxBuilder> made = new_builder(target, key_text, key, sort_budget());
    NtxBuilder& builder = *made;
    if (!add_keys_in_parallel(builder, key_text)) {
      RecordStream stream(file, header, 1, kStreamBytes);
      for (auto rec = stream.next(); !rec.empty(); rec = stream.next()) {
        if (stream.record_number() % kInterruptEvery == 0) check_interrupt();
        try {
          key.key(rec, builder.next_slot());
        } catch (const Failure& f) {
          throw key_failure(f, stream.record_number());
        }
        builder.commit(stream.record_number());
      }
    }
    if (!pending) {
      builder.finish();
    } else {
      spellings = builder.other_spellings();
      built.emplace(builder.finish_temporary());
    }
    // Built: its memory is given back meanwhile.
    destroy_in_background(std::move(made));
  });
  erased.erase(upper_name(target.filename().string()));
  if (!built) {
    attach_index(target, std::move(key));
  } else {
    // Renamed in with the packed table when it closes; read meanwhile
    // from its temporary name.
    attach_index(built->path(), std::move(key), target.filename().string());
    pending->removed.push_back(built->target());
    pending->removed.insert(pending->removed.end(), spellings.begin(), spellings.end());
    pending->indexes.push_back(std::move(*built));
  }
  go_top();
}

// A builder of the index `target` for `key`: never written through another
// file of the run, and with the owner and mode of a file of that name that
// erase_index removed.
std::unique_ptr<NtxBuilder> Table::Impl::new_builder(const fs::path& target,
                                                     std::string_view key_text,
                                                     const Expression& key, std::size_t budget) {
  const auto e = erased.find(upper_name(target.filename().string()));
  auto builder = std::make_unique<NtxBuilder>(target, std::string(key_text), key.key_size(),
                                              key.key_decimals(), budget, files_kept_apart(target),
                                              e != erased.end());
  if (e != erased.end()) builder->keep_attributes_of(e->second);
  return builder;
}

// The index the pack made the keys of for this key and file, taken from
// the pending unit; null when there is none.
std::unique_ptr<PreparedIndex> Table::Impl::take_prepared(std::string_view key_text,
                                                          const fs::path& target) {
  if (!pending) return nullptr;
  std::vector<std::unique_ptr<PreparedIndex>>& list = pending->prepared;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if ((*it)->key_text != key_text || (*it)->target != target) continue;
    std::unique_ptr<PreparedIndex> p = std::move(*it);
    list.erase(it);
    return p;
  }
  return nullptr;
}

// The keys of a big table, built by several threads: in each round every
// thread reads and keys its own run of records with its own compiled copy
// of the key, straight into the builder's room for the round (a round is
// never more than a sorted run holds). A read cut short (the file shrank
// under us) ends the table there, as a record stream does. False, having
// done nothing, for a small table or a single core.
bool Table::Impl::add_keys_in_parallel(NtxBuilder& builder, std::string_view key_text) {
  const unsigned tasks = keyed_tasks(header);
  if (tasks < 2) return false;
  struct Keys final : RoundSink {
    Keys(const Table::Impl& t, NtxBuilder& b, std::string_view key_text, unsigned tasks)
        : table(t), batch(b, tasks) {
      for (unsigned i = 0; i < tasks; ++i)
        keys.push_back(Expression::compile(key_text, table.header.fields, table.vars));
    }
    void begin(std::size_t n) override { batch.reserve(n); }
    void record(std::size_t task, std::span<const std::uint8_t> rec, std::uint32_t number,
                std::size_t place) override {
      batch.put(task, place, number, [&](std::uint8_t* out) {
        try {
          keys[task].key(rec, out);
        } catch (const Failure& f) {
          throw table.key_failure(f, number);
        }
      });
    }
    void run_done(std::size_t task, std::size_t first, std::size_t count) override {
      batch.deal(task, first, count);
    }
    void end(std::size_t n, bool) override { batch.commit(n); }

    const Table::Impl& table;
    std::vector<Expression> keys;  // one for each thread
    NtxBuilder::Batch batch;
  } keys(*this, builder, key_text, tasks);
  if (BucketPlan::wanted(header.record_count))
    plan_buckets(builder, keys.keys[0],
                 sample_records(file, header, BucketPlan::kSample, /*live_only=*/false));
  KeyedRounds(file, header, RoundRecords::every, tasks, kKeyRoundBytes, keys.batch.limit())
      .run(keys);
  return true;
}

// Plans the buckets of `builder`'s sort from the keys of the sample
// records. A record whose key fails is left out: the pass over the table
// reports it.
void Table::Impl::plan_buckets(NtxBuilder& builder, const Expression& key,
                               const std::vector<std::uint8_t>& sample) const {
  const std::size_t length = header.record_length, size = key.key_size();
  const std::size_t records = length == 0 ? 0 : sample.size() / length;
  std::vector<std::uint8_t> keys(records * size);
  std::size_t made = 0;
  for (std::size_t i = 0; i < records; ++i) {
    try {
      key.key(std::span(sample).subspan(i * length, length), keys.data() + made * size);
      ++made;
    } catch (const Failure&) {
    }
  }
  builder.plan_buckets(keys.data(), made);
}

void Table::set_index(std::string_view name, Here here) {
  trace(here);
  if (!impl_->open()) return;
  Impl& t = *impl_;
  t.flush();
  const fs::path p = resolve_name(t.directory, with_extension(name, ".NTX"));
  // Under a pack not yet committed, an index built on the packed table is
  // read from its temporary; the file under the name still describes the
  // old records.
  if (t.pending)
    for (const Temporary& built : t.pending->indexes)
      if (built.target() == replaced_file(p)) {
        t.attach_index(built.path(), std::nullopt, p.filename().string());
        t.go_top();
        return;
      }
  t.attach_index(p, std::nullopt);
  t.go_top();
}

void Table::index_on(std::string_view key, std::string_view name, Here here) {
  trace(here);
  impl_->index_on(key, name);  // its safe point first
}

void Table::clear_indexes(Here here) {
  trace(here);
  impl_->detach_index();
}

void Table::erase_index(std::string_view name, Here here) {
  trace(here);
  Impl& t = *impl_;
  const fs::path p = resolve_name(t.directory, with_extension(name, ".NTX"));
  if (t.index && upper_name(t.index_shown_name) == upper_name(p.filename().string()))
    t.detach_index();
  // Only an index goes: a link to anything else is refused, and one to an
  // index stays while the index it leads to goes.
  const std::string shown = p.filename().string();
  with_retry(t.retry, [&] { check_index_name(p, shown, t.erased.count(upper_name(shown)) != 0); });
  std::vector<fs::path> gone = case_variants(p);
  gone.push_back(replaced_file(p));
  struct stat st {};
  if (regular_file_status(p, st)) t.erased[upper_name(p.filename().string())] = st;
  with_retry(t.retry, [&] { remove_files(gone); });
}

void Table::check_index_replaceable(std::string_view name, Here here) {
  trace(here);
  const fs::path p = resolve_name(impl_->directory, with_extension(name, ".NTX"));
  std::vector<fs::path> names = case_variants(p);
  names.insert(names.begin(), p);
  const std::string shown = p.filename().string();
  const bool removed_here = impl_->erased.count(upper_name(shown)) != 0;
  with_retry(impl_->retry, [&] {
    check_index_name(p, shown, removed_here);
    check_replaceable(names, shown);
    // A link to an index: the index it leads to is the file replaced.
    if (const fs::path real = replaced_file(p); real != p) {
      const fs::path target[] = {real};
      check_replaceable(target, shown);
    }
  });
}

void Table::keep_apart(std::vector<std::string> file_names) {
  impl_->kept_apart = std::move(file_names);
}

}  // namespace zep
