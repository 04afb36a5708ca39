// NTX index files: bulk build, on-disk walk, damaged files, and a build
// interrupted part way.
#include "platform/ntx.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "platform/bytes.h"
#include "platform/failure.h"
#include "platform/interrupt.h"
#include "platform/ntx_sort.h"
#include "tests/support/files.h"
#include "tests/support/ntx_check.h"

namespace zep {
namespace {

namespace fs = std::filesystem;
using test::index_lists;
using test::index_order;
using test::NtxEntry;
using test::other_writer_index;

// Header offsets, named as in the file layout.
constexpr std::size_t kVersionAt = 2;
// Offset in bytes from the start of the file, not a page number: the first page after the header
// is 1024.
constexpr std::size_t kRootAt = 4;
constexpr std::size_t kFreeListAt = 8;
// Item size is the key size plus 8, for the child pointer and the record number that stand before
// each key.
constexpr std::size_t kItemSizeAt = 12;
constexpr std::size_t kKeySizeAt = 14;
constexpr std::size_t kKeyDecimalsAt = 16;
constexpr std::size_t kMaxItemsAt = 18;
constexpr std::size_t kHalfPageAt = 20;
// Text ended by a zero byte. The next field used here starts 256 bytes further on, and the builder
// takes at most 250 characters.
constexpr std::size_t kExpressionAt = 22;
constexpr std::size_t kUniqueAt = 278;

using test::Bytes;
using test::read_file;
using test::write_file;

// Names of temporary files in the directory, for the checks that a build, finished or failed,
// leaves none behind.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos)
      names.push_back(e.path().filename().string());
  return names;
}

// Random keys drawn from a pool a third the size of the count, so most keys
// repeat; bytes cover the whole 0..255 range.
std::vector<NtxEntry> random_entries(std::size_t key_size, std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  // At least one key, because counts of 1 and 2 divide down to 0 and the modulo below needs a pool
  // that is not empty.
  std::vector<std::string> pool(std::max<std::size_t>(1, count / 3));
  for (auto& k : pool) {
    k.resize(key_size);
    // About a quarter of the bytes are forced to spaces, so blanks turn up inside and at the end
    // of keys.
    for (auto& c : k) c = static_cast<char>(rng() % 4 == 0 ? ' ' : rng() & 0xFF);
  }
  std::vector<NtxEntry> entries;
  // Record numbers run from 1 without repeats, so each pair of key and record is distinct even
  // where keys are equal. The expected order is therefore unique.
  for (std::size_t i = 0; i < count; ++i)
    entries.emplace_back(pool[rng() % pool.size()], static_cast<std::uint32_t>(i + 1));
  return entries;
}

void build(const fs::path& target, const std::vector<NtxEntry>& entries, std::size_t key_size,
           std::size_t budget = kSortBudget, const std::string& expression = "key") {
  NtxBuilder b(target, expression, key_size, 0, budget);
  for (const auto& [key, record] : entries)
    b.add(reinterpret_cast<const std::uint8_t*>(key.data()), record);
  b.finish();
}

std::vector<NtxEntry> walk_forward(NtxReader& r) {
  std::vector<NtxEntry> out;
  for (bool ok = r.first(); ok; ok = r.next())
    out.emplace_back(std::string(r.key().begin(), r.key().end()), r.record_number());
  return out;
}

// Walks from the last entry with prev, then turns the list round so that it can be compared with
// the same sorted list as the forward walk.
std::vector<NtxEntry> walk_backward(NtxReader& r) {
  std::vector<NtxEntry> out;
  for (bool ok = r.last(); ok; ok = r.prev())
    out.emplace_back(std::string(r.key().begin(), r.key().end()), r.record_number());
  std::reverse(out.begin(), out.end());
  return out;
}

// Index order of two entries with keys of one size.
bool entry_less(const NtxEntry& a, const NtxEntry& b) {
  // memcmp compares bytes as unsigned values, so 0xFF sorts above the letters. Equal keys fall
  // back to the record number.
  int c = std::memcmp(a.first.data(), b.first.data(), a.first.size());
  return c != 0 ? c < 0 : a.second < b.second;
}

// A view only: the string must outlive its use. A temporary passed inside a call lives until that
// call's full expression ends, which is enough for seek and add.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(NtxCapacity, MaxItemsFollowsThePageLayout) {
  struct Case {
    std::size_t key_size;
    std::uint16_t m;
  };
  // Each m is the largest that fits. For key size 4, m = 72 takes 2 + 2 * 73 + 73 * 12 = 1024
  // bytes, the whole page; for key size 10, m = 50 takes 1022 and 51 would need 1042.
  const Case kCases[] = {{3, 77},  {4, 72},  {6, 62},  {8, 55}, {10, 50},
                         {19, 34}, {24, 29}, {250, 2}, {256, 2}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key_size);
    EXPECT_EQ(ntx_max_items(c.key_size), c.m);
    // A page holds a count word, m + 1 offset words and m + 1 slots. The extra slot is for the
    // child pointer to the right of the last key.
    EXPECT_LE(2 + 2 * (c.m + 1) + (c.m + 1) * (c.key_size + 8), 1024u);
  }
}

TEST(NtxBuild, WalkEqualsSortedEntries) {
  struct Case {
    std::size_t key_size;
    std::size_t count;
    std::size_t budget;
  };
  const std::size_t m10 = ntx_max_items(10);
  const Case kCases[] = {
      {10, 0, kSortBudget},
      {10, 1, kSortBudget},
      {10, m10, kSortBudget},
      {10, m10 + 1, kSortBudget},
      {10, 2 * m10 + 1, kSortBudget},
      {250, 9, kSortBudget},     // m = 2: three full levels exactly
      {250, 10, kSortBudget},    // one past: a fourth level
      {250, 1000, kSortBudget},  // deep, many uneven splits
      {3, 20000, kSortBudget},
      {40, 5000, kSortBudget},
      {40, 5000, 8192},    // spilled in many small runs and merged
      {256, 3000, 50000},  // spilled, widest key
      {10, 7000, 40000},   // spilled, the last run left in memory
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "key " << c.key_size << " count " << c.count << " budget " << c.budget);
    test::ScratchDir dir;
    auto entries = random_entries(c.key_size, c.count, static_cast<unsigned>(c.count + c.key_size));
    std::shuffle(entries.begin(), entries.end(), std::mt19937(7));  // add in any order
    build(dir / "T.NTX", entries, c.key_size, c.budget);
    EXPECT_TRUE(index_lists(dir / "T.NTX", entries));
    NtxReader r(dir / "T.NTX", "T.NTX");
    auto sorted = index_order(entries);
    EXPECT_EQ(walk_forward(r), sorted);
    EXPECT_EQ(walk_backward(r), sorted);
    EXPECT_TRUE(temporaries(dir.path()).empty());
  }
}

TEST(NtxBuild, EqualKeysComeInRecordOrder) {
  test::ScratchDir dir;
  std::vector<NtxEntry> entries;
  // Every fifth record gets "BB", so 400 entries share one key and 100 the other, far more than
  // fit on one page.
  for (std::uint32_t rec = 1; rec <= 500; ++rec)
    entries.emplace_back(rec % 5 == 0 ? "BB" : "AA", rec);
  std::shuffle(entries.begin(), entries.end(), std::mt19937(3));
  build(dir / "E.NTX", entries, 2);
  NtxReader r(dir / "E.NTX", "E.NTX");
  auto walked = walk_forward(r);
  ASSERT_EQ(walked.size(), 500u);
  for (std::size_t i = 1; i < walked.size(); ++i) {
    // Strictly less in both branches, so an entry listed twice fails too.
    if (walked[i].first == walked[i - 1].first) EXPECT_LT(walked[i - 1].second, walked[i].second);
    else EXPECT_LT(walked[i - 1].first, walked[i].first);
  }
}

TEST(NtxBuild, NextSlotAndCommitStoreInPlace) {
  test::ScratchDir dir;
  {
    // The scope destroys the builder before the file is read.
    NtxBuilder b(dir / "S.NTX", "code", 3, 0);
    const char* keys[] = {"ccc", "aaa", "bbb"};
    for (std::uint32_t i = 0; i < 3; ++i) {
      // Exactly three bytes, without the string's closing zero: a slot has room for the key size
      // given to the builder. The key has to be in place before commit, which adds the record
      // number and takes the entry in.
      std::memcpy(b.next_slot(), keys[i], 3);
      b.commit(i + 1);
    }
    b.finish();
  }
  // Each record number has to travel with its key: "aaa" was committed second and so keeps 2.
  EXPECT_TRUE(index_lists(dir / "S.NTX", {{"aaa", 2}, {"bbb", 3}, {"ccc", 1}}));
}

// Keys put in batches whose room is reserved whole (a run that cannot take
// a batch spilled first), with runs spilled here or in the background, give
// the same file as keys added one at a time.
TEST(NtxBuild, ReservedBatchesGiveTheSameFileAsSingleAdds) {
  struct Case {
    std::size_t budget;
    std::size_t batch;
    bool background;
    std::size_t told = 0;  // the most keys it is told will come (0: none)
  };
  // Told how many keys come, a build that spills in the background keeps
  // its last full run in memory for the merge, followed by a full run or a
  // part of one (or spills as usual when told more than come).
  const Case kCases[] = {{kSortBudget, 1000, false}, {40000, 700, false},
                         {40000, 1, false},          {20000, 100000, false},
                         {40000, 700, true},         {kSortBudget, 900, true},
                         {20000, 100000, true},      {40000, 700, true, 9000},
                         {36000, 1, true, 9000},     {20000, 700, true, 20000}};
  const auto entries = random_entries(12, 9000, 5);
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << "budget " << c.budget << " batch " << c.batch
                 << (c.background ? " in the background" : "") << " told " << c.told);
    test::ScratchDir dir;
    build(dir / "ONE.NTX", entries, 12, c.budget);
    {
      NtxBuilder b(dir / "MANY.NTX", "key", 12, 0, c.budget);
      if (c.background && c.told > 0) b.spill_in_background(c.told);
      else if (c.background) b.spill_in_background();
      NtxBuilder::Batch keys(b, 2);
      const std::size_t batch = std::min(c.batch, keys.limit());
      for (std::size_t first = 0; first < entries.size(); first += batch) {
        const std::size_t n = std::min(batch, entries.size() - first);
        keys.reserve(n);
        // Put from the end back, by two threads in turn: places, not order.
        for (std::size_t i = n; i-- > 0;)
          keys.put(i % 2, i, entries[first + i].second, [&](std::uint8_t* out) {
            std::memcpy(out, entries[first + i].first.data(), 12);
          });
        keys.commit(n);
      }
      b.finish();
    }
    EXPECT_TRUE(read_file<Bytes>(dir / "MANY.NTX") == read_file<Bytes>(dir / "ONE.NTX"));
    EXPECT_TRUE(temporaries(dir.path()).empty());
  }
}

// Keys dealt out to a bucket plan as each thread's run of a round is made
// give the file a plain build gives: with a sample like the keys or one
// that puts them all in one bucket, with runs that leave a gap in a round
// or reach past what the round commits (a read cut short), and with runs
// spilled on the way.
TEST(NtxBuild, KeysDealtToPlannedBucketsGiveThePlainFile) {
  struct Case {
    const char* what;
    bool skewed_sample;
    std::size_t budget;
    bool background;
    bool gap;       // one run of the third round not dealt
    bool past_end;  // the last round cut short after its first run
  };
  const Case kCases[] = {
      {"a sample like the keys", false, kSortBudget, false, false, false},
      {"one bucket for all", true, kSortBudget, false, false, false},
      {"a round with a run not dealt", false, kSortBudget, false, true, false},
      {"a run past the end", false, kSortBudget, false, false, true},
      {"spilled runs", false, 1'000'000, false, false, false},
      {"spilled in the background", false, 1'000'000, true, false, true},
  };
  constexpr std::size_t kKey = 12, kRound = 30000, kRuns = 3;
  const auto entries = random_entries(kKey, 200000, 23);
  test::ScratchDir plain;
  build(plain / "P.NTX", entries, kKey);
  std::vector<std::uint8_t> sample(BucketPlan::kSample * kKey);
  for (std::size_t i = 0; i < BucketPlan::kSample; ++i)
    std::memcpy(&sample[i * kKey], entries[i * 37 % entries.size()].first.data(), kKey);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.skewed_sample)
      for (std::size_t i = 0; i < BucketPlan::kSample; ++i) std::memset(&sample[i * kKey], 0, kKey);
    test::ScratchDir dir;
    std::size_t used = entries.size();
    {
      NtxBuilder b(dir / "D.NTX", "key", kKey, 0, c.budget);
      if (c.background) b.spill_in_background();
      b.plan_buckets(sample.data(), BucketPlan::kSample);
      NtxBuilder::Batch keys(b, kRuns);
      for (std::size_t first = 0, round = 0; first < used; first += kRound, ++round) {
        const std::size_t n = std::min(kRound, used - first);
        keys.reserve(n);
        const std::size_t per_run = (n + kRuns - 1) / kRuns;
        for (std::size_t t = 0; t < kRuns; ++t) {
          const std::size_t from = std::min(n, t * per_run), to = std::min(n, from + per_run);
          for (std::size_t i = from; i < to; ++i)
            keys.put(t, i, entries[first + i].second, [&](std::uint8_t* out) {
              std::memcpy(out, entries[first + i].first.data(), kKey);
            });
          if (!(c.gap && round == 2 && t == 1)) keys.deal(t, from, to - from);
        }
        const bool last = first + n >= used;
        if (c.past_end && last) {  // only the first run counts
          keys.commit(std::min(n, per_run));
          used = first + std::min(n, per_run);
        } else {
          keys.commit(n);
        }
      }
      b.finish();
    }
    if (c.past_end) {
      test::ScratchDir fewer;
      build(fewer / "F.NTX", std::vector<NtxEntry>(entries.begin(), entries.begin() + used), kKey);
      EXPECT_TRUE(read_file<Bytes>(dir / "D.NTX") == read_file<Bytes>(fewer / "F.NTX"));
    } else {
      EXPECT_TRUE(read_file<Bytes>(dir / "D.NTX") == read_file<Bytes>(plain / "P.NTX"));
    }
  }
}

// A key that fails in a batch is its thread's failure: the thread puts no
// more, and the commit throws the failure of the lowest thread, whatever
// order the threads failed in.
// A build that spills in the background halves its runs only when its keys
// cannot all be held in one.
TEST(NtxBuild, SpillsInTheBackgroundOnlyWhenTheKeysCannotFit) {
  test::ScratchDir dir;
  const std::size_t budget = 40000;
  NtxBuilder whole(dir / "W.NTX", "key", 12, 0, budget);
  const std::size_t full = NtxBuilder::Batch(whole, 1).limit();
  EXPECT_EQ(full, budget / NtxBuilder::memory_per_key(12));
  whole.spill_in_background(full);
  EXPECT_EQ(NtxBuilder::Batch(whole, 1).limit(), full);
  NtxBuilder halves(dir / "H.NTX", "key", 12, 0, budget);
  halves.spill_in_background(full + 1);
  EXPECT_EQ(NtxBuilder::Batch(halves, 1).limit(), full / 2);
}

TEST(NtxBuild, BatchThrowsTheFailureOfTheLowestThread) {
  test::ScratchDir dir;
  NtxBuilder b(dir / "F.NTX", "key", 4, 0);
  NtxBuilder::Batch keys(b, 3);
  keys.reserve(9);
  int made_after_failure = 0;
  bool failed_one = false;
  // Thread t has places 3t .. 3t+2; thread 2 fails first, then thread 1.
  for (std::size_t t : {2u, 1u, 0u})
    for (std::size_t place = 3 * t; place < 3 * t + 3; ++place)
      keys.put(t, place, static_cast<std::uint32_t>(place + 1), [&](std::uint8_t* out) {
        if (t == 1 && failed_one) ++made_after_failure;
        if (place == 7 || place == 4) {
          failed_one = failed_one || t == 1;
          throw make_failure(FailureKind::type_mismatch, "", "place " + std::to_string(place));
        }
        std::memcpy(out, "abcd", 4);
      });
  EXPECT_EQ(made_after_failure, 0);
  try {
    keys.commit(9);
    ADD_FAILURE() << "no failure thrown";
  } catch (const Failure& f) {
    EXPECT_EQ(f.file, "place 4");
  }
}

TEST(NtxBuild, HeaderFieldsAtTheirOffsets) {
  test::ScratchDir dir;
  {
    NtxBuilder b(dir / "H.NTX", "vol_xs", 6, 2);
    b.add(reinterpret_cast<const std::uint8_t*>("012.50"), 1);
    b.finish();
  }
  auto h = read_file<Bytes>(dir / "H.NTX");
  // One header page and one leaf, 1024 bytes each.
  ASSERT_EQ(h.size(), 2048u);
  EXPECT_EQ(get_u16le(h, 0), 6);
  EXPECT_EQ(get_u16le(h, kVersionAt), 1);
  EXPECT_EQ(get_u32le(h, kRootAt), 1024u);
  EXPECT_EQ(get_u32le(h, kFreeListAt), 0u);
  // The 6 key bytes and 8 more for child pointer and record number.
  EXPECT_EQ(get_u16le(h, kItemSizeAt), 14);
  EXPECT_EQ(get_u16le(h, kKeySizeAt), 6);
  EXPECT_EQ(get_u16le(h, kKeyDecimalsAt), 2);
  EXPECT_EQ(get_u16le(h, kMaxItemsAt), 62);
  // Half of m, rounded down by the integer division: 62 / 2.
  EXPECT_EQ(get_u16le(h, kHalfPageAt), 31);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&h[kExpressionAt])), "vol_xs");
  EXPECT_EQ(h[kExpressionAt + 6], 0);
  EXPECT_EQ(h[kUniqueAt], 0);
  // The root leaf: one key, its item in the first slot, record number 1.
  std::span<const std::uint8_t> page(h.data() + 1024, 1024);
  EXPECT_EQ(get_u16le(page, 0), 1);
  std::size_t slot = get_u16le(page, 2);
  // Slots start right behind the count word and the table of m + 1 = 63 offsets, at byte 128.
  EXPECT_EQ(slot, 2u + 2 * 63);
  // A child pointer of 0 marks a leaf.
  EXPECT_EQ(get_u32le(page, slot), 0u);
  EXPECT_EQ(get_u32le(page, slot + 4), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&page[slot + 8]), 6), "012.50");
  // The second offset word leads to the slot after the last key, which holds no entry of its own.
  EXPECT_EQ(get_u32le(page, get_u16le(page, 4) + 4), 0u);  // entry n: record number 0
}

TEST(NtxHeaderTest, ReadsOnlyASoundHeaderAsAnIndex) {
  test::ScratchDir dir;
  {
    NtxBuilder b(dir / "H.NTX", "vol_xs", 6, 2);
    b.finish();
  }
  const auto sound = read_file<Bytes>(dir / "H.NTX");
  EXPECT_TRUE(looks_like_ntx_header(sound));
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  };
  const std::vector<Case> cases = {
      {"shorter than a page", [](Bytes& h) { h.resize(1023); }},
      {"empty", [](Bytes& h) { h.clear(); }},
      {"signature 3", [](Bytes& h) { put_u16le(h, 0, 3); }},
      {"signature 7", [](Bytes& h) { put_u16le(h, 0, 7); }},
      {"key length 0", [](Bytes& h) { put_u16le(h, kKeySizeAt, 0); }},
      {"key length 257",
       [](Bytes& h) {
         put_u16le(h, kKeySizeAt, 257);
         put_u16le(h, kItemSizeAt, 265);
       }},
      {"item size not key length + 8", [](Bytes& h) { put_u16le(h, kItemSizeAt, 15); }},
      {"no key expression", [](Bytes& h) { h[kExpressionAt] = 0; }},
      {"expression of 251 characters",
       [](Bytes& h) { std::fill_n(h.begin() + kExpressionAt, 251, 'k'); }},
      {"expression with no NUL",
       [](Bytes& h) { std::fill_n(h.begin() + kExpressionAt, 256, 'k'); }},
  };
  for (const Case& c : cases) {
    Bytes h = sound;
    c.spoil(h);
    EXPECT_FALSE(looks_like_ntx_header(h)) << c.what;
  }
  Bytes longest = sound;
  std::fill_n(longest.begin() + kExpressionAt, 250, 'k');
  longest[kExpressionAt + 250] = 0;
  EXPECT_TRUE(looks_like_ntx_header(longest));
}

TEST(NtxBuild, EmptyIndexIsAnEmptyRootLeaf) {
  test::ScratchDir dir;
  // Finishing without a single add is allowed and still writes a root page.
  build(dir / "Z.NTX", {}, 8);
  auto h = read_file<Bytes>(dir / "Z.NTX");
  ASSERT_EQ(h.size(), 2048u);
  EXPECT_EQ(get_u32le(h, kRootAt), 1024u);
  std::span<const std::uint8_t> page(h.data() + 1024, 1024);
  EXPECT_EQ(get_u16le(page, 0), 0);
  // Even with no keys the first offset must lead to a slot whose child pointer is 0, or the page
  // would read as an interior one.
  EXPECT_EQ(get_u32le(page, get_u16le(page, 2)), 0u);
  NtxReader r(dir / "Z.NTX", "Z.NTX");
  EXPECT_FALSE(r.first());
  EXPECT_FALSE(r.last());
  EXPECT_FALSE(r.seek(bytes_of("        "), 0));
  // A seek that finds nothing leaves the reader on no entry.
  EXPECT_FALSE(r.positioned());
}

TEST(NtxBuild, RefusesKeysAndExpressionsThatDoNotFit) {
  test::ScratchDir dir;
  struct Case {
    std::size_t key_size;
    std::size_t expression_length;
    FailureKind kind;
  };
  // Just outside each limit: keys have 1 to 256 bytes, and an expression at most 250 characters. A
  // zero-length key has a failure kind of its own.
  const Case kCases[] = {
      {0, 3, FailureKind::zero_length_key},
      {257, 3, FailureKind::expression_error},
      {10, 251, FailureKind::expression_error},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.key_size);
    try {
      NtxBuilder b(dir / "K.NTX", std::string(c.expression_length, 'k'), c.key_size, 0);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
      EXPECT_EQ(f.kind, c.kind);
    }
    // The constructor itself threw, so no destructor of the builder ran to clean up after it.
    EXPECT_TRUE(temporaries(dir.path()).empty());
  }
  // 250 characters still fit.
  NtxBuilder b(dir / "K.NTX", std::string(250, 'k'), 10, 0);
  b.finish();
  NtxReader r(dir / "K.NTX", "K.NTX");
  EXPECT_EQ(r.header().key_expression, std::string(250, 'k'));
}

TEST(NtxBuild, ReplacesTheOldFileKeepingItsMode) {
  test::ScratchDir dir;
  // The old content is not an index at all, so replacing a file must not depend on reading it.
  write_file(dir / "P.NTX", std::vector<std::uint8_t>(100, 'x'));
  ::chmod((dir / "P.NTX").c_str(), 0640);
  build(dir / "P.NTX", random_entries(5, 100, 1), 5);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "P.NTX").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The mode set above has to be
  // carried over to the new file.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(test::index_is_sound(dir / "P.NTX"));
}

// A failure before the rename leaves the old index as it was and no temporary file.
TEST(NtxBuild, FailedBuildKeepsTheOldIndex) {
  test::ScratchDir dir;
  auto old_entries = random_entries(8, 50, 2);
  build(dir / "F.NTX", old_entries, 8);
  auto old_bytes = read_file<Bytes>(dir / "F.NTX");
  auto big = random_entries(8, 20000, 3);

  {  // abandoned: destroyed before finish
    NtxBuilder b(dir / "F.NTX", "key", 8, 0);
    for (const auto& [k, rec] : big) b.add(bytes_of(k).data(), rec);
  }
  EXPECT_EQ(read_file<Bytes>(dir / "F.NTX"), old_bytes);
  EXPECT_TRUE(temporaries(dir.path()).empty());

  for (bool while_adding : {true, false}) {  // a terminating signal
    SCOPED_TRACE(while_adding ? "signal while adding" : "signal while writing");
    try {
      NtxBuilder b(dir / "F.NTX", "key", 8, 0, 100000);  // small budget: spilled runs too
      if (while_adding) note_interrupt(SIGTERM);
      for (const auto& [k, rec] : big) b.add(bytes_of(k).data(), rec);
      note_interrupt(SIGTERM);
      b.finish();
      ADD_FAILURE() << "no exit";
    } catch (const ProgramExit& e) {
      EXPECT_EQ(e.status, 128 + SIGTERM);
    }
    clear_interrupt();
    EXPECT_EQ(read_file<Bytes>(dir / "F.NTX"), old_bytes);
    EXPECT_TRUE(temporaries(dir.path()).empty());
  }

  // A write error: the file size limit stands in for a full disk. In the
  // index, or in a spilled run (here or in the background).
  for (int where = 0; where < 3; ++where) {
    SCOPED_TRACE(where);
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    std::optional<Failure> failure;
    try {
      NtxBuilder b(dir / "F.NTX", "key", 8, 0, where == 0 ? kSortBudget : 100000);
      if (where == 2) b.spill_in_background();
      for (const auto& [k, rec] : big) b.add(bytes_of(k).data(), rec);
      b.finish();
    } catch (const Failure& f) {
      failure = f;
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, FailureKind::open_error);
    EXPECT_EQ(failure->file, "F.NTX");
    EXPECT_EQ(failure->os_error, EFBIG);
  }
  EXPECT_EQ(read_file<Bytes>(dir / "F.NTX"), old_bytes);
  EXPECT_TRUE(temporaries(dir.path()).empty());
}

// A really full disk: a small private file system in a child process, where
// mount namespaces are allowed; skipped elsewhere.
TEST(NtxBuild, FullDiskIsReportedAndKeepsTheOldIndex) {
  test::ScratchDir dir;
  const fs::path mount_point = dir / "small";
  fs::create_directory(mount_point);
  // The child mounts and fills the file system alone and reports by exit code, since test
  // assertions made there would not reach the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Mounts are first made private to the new namespace, so the small file system does not show
    // up in the parent's. Exit code 77 stands for a step that was refused.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
      ::_exit(77);
    const fs::path target = mount_point / "FULL.NTX";
    // 20 entries fit on one page, so the old index takes 2048 bytes of the 64 KiB. The second
    // build, of 20000 entries, cannot fit.
    build(target, random_entries(8, 20, 1), 8);
    const auto old_bytes = read_file<Bytes>(target);
    int code = 1;  // no failure at all
    try {
      build(target, random_entries(8, 20000, 2), 8);
    } catch (const Failure& f) {
      // Checked in order, so the lowest code tells what went wrong first.
      code = f.kind != FailureKind::disk_full ? 2 : f.file != "FULL.NTX" ? 3 : 0;
    }
    if (code == 0 && read_file<Bytes>(target) != old_bytes) code = 4;
    if (code == 0 && !temporaries(mount_point).empty()) code = 5;
    ::_exit(code);
  }
  int status = 0;
  // Waited for before the scratch directory is removed at the end of the test.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mounts here";
  // 1 no failure, 2 not "disk full", 3 wrong file name, 4 old index changed, 5 temporary left
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A build sweeps its index's leftovers that no run holds, whatever process
// id they carry (this process's own included), and keeps a temporary held
// open (locked) and other indexes' leftovers.
TEST(NtxBuild, RemovesTemporariesNoRunHolds) {
  test::ScratchDir dir;
  const Temporary held(dir / "D.NTX", "D.NTX", TemporaryKind::index);
  const std::string own = std::to_string(::getpid());
  std::string stale = ".D.NTX.tmp-" + own + "-0";
  std::string dead = ".D.NTX.tmp-" + std::to_string(test::dead_pid()) + "-0";
  std::string other = ".OTHER.NTX.tmp-" + own + "-0";
  for (const auto& n : {stale, dead, other}) write_file(dir / n, "\x01\x02\x03");
  build(dir / "D.NTX", random_entries(4, 10, 4), 4);
  EXPECT_FALSE(fs::exists(dir / stale));
  EXPECT_FALSE(fs::exists(dir / dead));
  EXPECT_TRUE(fs::exists(held.path()));
  EXPECT_TRUE(fs::exists(dir / other));
}

TEST(NtxRead, SeekFindsTheFirstEntryAtOrAbove) {
  test::ScratchDir dir;
  auto entries = random_entries(4, 3000, 8);
  build(dir / "Q.NTX", entries, 4);
  // The sorted list serves as the model: each seek and step is compared with a position in it.
  auto sorted = index_order(entries);
  NtxReader r(dir / "Q.NTX", "Q.NTX");
  std::mt19937 rng(9);
  for (int i = 0; i < 400; ++i) {
    // Existing pairs, and pairs between them (record number one off).
    const NtxEntry& e = sorted[rng() % sorted.size()];
    // Every third probe asks for one record number higher, which mostly gives a pair that is not
    // in the index. The seek then has to land on the next entry.
    std::uint32_t rec = e.second + (i % 3 == 0 ? 1 : 0);
    NtxEntry probe{e.first, rec};
    // The first entry not below the probe, the same promise as seek makes.
    auto it = std::lower_bound(sorted.begin(), sorted.end(), probe, entry_less);
    bool found = r.seek(bytes_of(e.first), rec);
    ASSERT_EQ(found, it != sorted.end());
    if (!found) continue;
    EXPECT_EQ(std::string(r.key().begin(), r.key().end()), it->first);
    EXPECT_EQ(r.record_number(), it->second);
    // prev/next round trip from there
    std::size_t at = static_cast<std::size_t>(it - sorted.begin());
    // Stepping back and forward again has to return to the same entry, also where the steps cross
    // from a leaf to an interior page.
    if (at > 0) {
      ASSERT_TRUE(r.prev());
      EXPECT_EQ(r.record_number(), sorted[at - 1].second);
      ASSERT_TRUE(r.next());
      EXPECT_EQ(r.record_number(), it->second);
    }
    if (at + 1 < sorted.size()) {
      ASSERT_TRUE(r.next());
      EXPECT_EQ(r.record_number(), sorted[at + 1].second);
      ASSERT_TRUE(r.prev());
      EXPECT_EQ(r.record_number(), it->second);
    }
  }
  // Past the greatest entry, and below the smallest.
  EXPECT_FALSE(r.seek(bytes_of("\xFF\xFF\xFF\xFF"), 0xFFFFFFFF));
  EXPECT_FALSE(r.positioned());
  ASSERT_TRUE(r.seek(bytes_of(std::string(4, '\0')), 0));
  // Record numbers start at 1, so a probe with 0 comes before the first entry and finds it.
  EXPECT_EQ(r.record_number(), sorted.front().second);
  EXPECT_FALSE(r.prev());
  ASSERT_TRUE(r.last());
  EXPECT_FALSE(r.next());
  // A second next must neither wrap round nor start over.
  EXPECT_FALSE(r.next());  // stays off the end
}

TEST(NtxRead, ShortKeySeeksTheFirstKeyWithThatPrefix) {
  test::ScratchDir dir;
  build(dir / "N.NTX", {{"ABCD", 1}, {"ABDA", 2}, {"ABBB", 3}, {"ACAA", 4}}, 4);
  NtxReader r(dir / "N.NTX", "N.NTX");
  // The greatest record number does not push the probe past its matches: a short key sorts before
  // any longer key that begins with it, and the number is no tie-breaker there.
  ASSERT_TRUE(r.seek(bytes_of("ABD"), 0xFFFFFFFF));
  EXPECT_EQ(r.record_number(), 2u);
  // In index order the keys are ABBB, ABCD, ABDA, ACAA, so "AB" finds ABBB, record 3, though it
  // was added third.
  ASSERT_TRUE(r.seek(bytes_of("AB"), 0xFFFFFFFF));
  EXPECT_EQ(r.record_number(), 3u);
}

TEST(NtxRead, ReadsAnIndexFromAnotherWriter) {
  struct Case {
    std::size_t key_size;
    std::size_t m;
    std::size_t count;
  };
  // The first case uses the full m of 55, the next two smaller ones that give deep trees, and the
  // last has 40 entries under an m of 62, which stay in a single leaf.
  const Case kCases[] = {{8, 55, 3000}, {8, 4, 2000}, {30, 3, 500}, {6, 62, 40}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "key " << c.key_size << " m " << c.m);
    test::ScratchDir dir;
    auto entries = random_entries(c.key_size, c.count, static_cast<unsigned>(c.count));
    std::shuffle(entries.begin(), entries.end(), std::mt19937(11));
    write_file(dir / "O.NTX", other_writer_index(entries, c.key_size, c.m, 12));
    NtxReader r(dir / "O.NTX", "O.NTX");
    EXPECT_EQ(r.header().key_expression, "other");
    // The reader must go by the m in the header: for key size 8 and m = 4 the slots start at byte
    // 12, not at 114 as with the builder's own 55.
    EXPECT_EQ(r.header().max_items, c.m);
    auto sorted = index_order(entries);
    EXPECT_EQ(walk_forward(r), sorted);
    EXPECT_EQ(walk_backward(r), sorted);
    const NtxEntry& mid = sorted[sorted.size() / 2];
    ASSERT_TRUE(r.seek(bytes_of(mid.first), mid.second));
    EXPECT_EQ(r.record_number(), mid.second);
  }
}

// Opens and walks the file both ways; the failure it gives, if any.
std::optional<Failure> open_and_walk(const fs::path& p) {
  try {
    NtxReader r(p, "BAD.NTX");
    // Walking both ways makes the reader load and check the pages of the tree; damage to one page
    // only shows once that page is reached.
    for (bool ok = r.first(); ok; ok = r.next()) {
    }
    for (bool ok = r.last(); ok; ok = r.prev()) {
    }
    // The probe has the full key size from the header and takes the search path, which the two
    // walks do not use.
    r.seek(bytes_of(std::string(r.header().key_size, 'M')), 1);
  } catch (const Failure& f) {
    return f;
  }
  return std::nullopt;
}

TEST(NtxRead, DamagedFilesGiveTheirFailure) {
  test::ScratchDir dir;
  // Three levels at key size 250 (m = 2): root, interior pages, leaves.
  auto entries = random_entries(250, 40, 13);
  build(dir / "GOOD.NTX", entries, 250);
  const auto good = read_file<Bytes>(dir / "GOOD.NTX");
  const std::uint32_t root = get_u32le(good, kRootAt);
  const std::size_t m = 2, table = 2 + 2 * (m + 1);
  auto first_child = [&](const std::vector<std::uint8_t>& f, std::uint32_t page) {
    return get_u32le(f, page + get_u16le(f, page + 2));
  };
  const std::uint32_t level2 = first_child(good, root);
  const std::uint32_t leaf = first_child(good, first_child(good, level2));
  ASSERT_EQ(first_child(good, leaf), 0u);

  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> patch;
    std::optional<FailureKind> kind;
  };
  std::span<std::uint8_t> (*all)(std::vector<std::uint8_t>&) = [](std::vector<std::uint8_t>& f) {
    return std::span<std::uint8_t>(f);
  };
  const Case kCases[] = {
      {"intact", [](auto&) {}, std::nullopt},
      {"signature 3", [&](auto& f) { put_u16le(all(f), 0, 3); }, FailureKind::open_error},
      {"empty file", [](auto& f) { f.clear(); }, FailureKind::open_error},
      {"header cut short", [](auto& f) { f.resize(600); }, FailureKind::index_corrupted},
      {"key size 0", [&](auto& f) { put_u16le(all(f), kKeySizeAt, 0); },
       FailureKind::index_corrupted},
      {"key size 300",
       [&](auto& f) {
         put_u16le(all(f), kKeySizeAt, 300);
         put_u16le(all(f), kItemSizeAt, 308);
       },
       FailureKind::index_corrupted},
      {"item size wrong", [&](auto& f) { put_u16le(all(f), kItemSizeAt, 250); },
       FailureKind::index_corrupted},
      {"m too big for a page", [&](auto& f) { put_u16le(all(f), kMaxItemsAt, 3); },
       FailureKind::index_corrupted},
      {"m zero", [&](auto& f) { put_u16le(all(f), kMaxItemsAt, 0); }, FailureKind::index_corrupted},
      {"expression with no NUL", [](auto& f) { std::fill_n(f.begin() + kExpressionAt, 256, 'k'); },
       FailureKind::index_corrupted},
      {"root past the end",
       [&](auto& f) { put_u32le(all(f), kRootAt, static_cast<std::uint32_t>(f.size())); },
       FailureKind::index_corrupted},
      {"root not on a page", [&](auto& f) { put_u32le(all(f), kRootAt, root + 12); },
       FailureKind::index_corrupted},
      {"root is the header", [&](auto& f) { put_u32le(all(f), kRootAt, 0); },
       FailureKind::index_corrupted},
      {"n > m on a leaf", [&](auto& f) { put_u16le(all(f), leaf, 3); },
       FailureKind::index_corrupted},
      {"slot offset out of the page", [&](auto& f) { put_u16le(all(f), leaf + 2, 1020); },
       FailureKind::index_corrupted},
      {"slot offset inside the table", [&](auto& f) { put_u16le(all(f), leaf + 2, table - 2); },
       FailureKind::index_corrupted},
      {"child pointer off a page",
       [&](auto& f) { put_u32le(all(f), level2 + get_u16le(f, level2 + 2), 1500); },
       FailureKind::index_corrupted},
      {"child past the end",
       [&](auto& f) {
         put_u32le(all(f), level2 + get_u16le(f, level2 + 2), static_cast<std::uint32_t>(f.size()));
       },
       FailureKind::index_corrupted},
      {"loop back to the root",
       [&](auto& f) { put_u32le(all(f), level2 + get_u16le(f, level2 + 2), root); },
       FailureKind::index_corrupted},
      {"page its own child",
       [&](auto& f) { put_u32le(all(f), level2 + get_u16le(f, level2 + 2), level2); },
       FailureKind::index_corrupted},
      {"leaf and interior pointers mixed",
       [&](auto& f) { put_u32le(all(f), leaf + get_u16le(f, leaf + 2), level2); },
       FailureKind::index_corrupted},
      {"leaves at two depths",
       [&](auto& f) { put_u32le(all(f), root + get_u16le(f, root + 2), leaf); },
       FailureKind::index_corrupted},
      {"file cut inside the tree", [&](auto& f) { f.resize(f.size() / 2); },
       FailureKind::index_corrupted},
      {"free list and version ignored",
       [&](auto& f) {
         put_u32le(all(f), kFreeListAt, 7);
         put_u16le(all(f), kVersionAt, 99);
       },
       std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto bytes = good;
    c.patch(bytes);
    write_file(dir / "BAD.NTX", bytes);
    auto failure = open_and_walk(dir / "BAD.NTX");
    ASSERT_EQ(failure.has_value(), c.kind.has_value()) << (failure ? failure->text : "no failure");
    if (!failure) continue;
    EXPECT_EQ(failure->kind, *c.kind);
    if (failure->kind == FailureKind::open_error) {
      EXPECT_EQ(failure->file, "BAD.NTX");
      EXPECT_EQ(failure->os_error, 0);
    } else {
      EXPECT_EQ(failure->text, "index file corrupted");
    }
  }
}

TEST(NtxRead, MissingFileIsAnOpenErrorWithErrno) {
  test::ScratchDir dir;
  try {
    NtxReader r(dir / "NONE.NTX", "NONE.NTX");
    ADD_FAILURE() << "opened";
  } catch (const Failure& f) {
    EXPECT_EQ(f.kind, FailureKind::open_error);
    EXPECT_EQ(f.file, "NONE.NTX");
    // The name reported is the one passed as second argument, without the directory, and the error
    // is the system's own.
    EXPECT_EQ(f.os_error, ENOENT);
  }
}

// Big enough to be sorted in buckets on several threads: the buckets meet in
// index order, also where one key fills many buckets and only the record
// numbers tell the entries apart.
TEST(NtxBuild, BigBuildsMatchSortAcrossBuckets) {
  struct Case {
    const char* what;
    std::vector<NtxEntry> entries;
    std::size_t key_size;
  };
  std::vector<NtxEntry> three_keys, one_key;
  for (std::uint32_t rec = 1; rec <= 150000; ++rec)
    three_keys.emplace_back(std::string(6, "ABC"[rec * 7 % 3]), rec);
  for (std::uint32_t rec = 1; rec <= 100000; ++rec) one_key.emplace_back("SAME", rec);
  // Keys alike for their first 20 bytes, then differing in the last 4 (with
  // duplicates), among more than one bucket's worth and fewer.
  auto shared_prefix = [](std::size_t count) {
    std::vector<NtxEntry> out;
    for (NtxEntry& e : random_entries(4, count, 13))
      out.emplace_back(std::string(20, 'Q') + e.first, e.second);
    return out;
  };
  // Most keys blank, the rest random: one bucket takes most of them.
  std::vector<NtxEntry> mostly_blank = random_entries(30, 160000, 17);
  for (std::size_t i = 0; i < mostly_blank.size(); ++i)
    if (i % 5 != 0) mostly_blank[i].first = std::string(30, ' ');
  Case cases[] = {
      {"random keys with duplicates", random_entries(12, 200000, 11), 12},
      {"most keys blank", mostly_blank, 30},
      {"three keys", three_keys, 6},
      {"one key", one_key, 4},
      {"a long shared prefix", shared_prefix(100000), 24},
      {"a long shared prefix, few keys", shared_prefix(3000), 24},
      // Too few for buckets, enough to sort on several threads.
      {"random keys, a mid-size table", random_entries(12, 40000, 29), 12},
      {"a long shared prefix, a mid-size table", shared_prefix(40000), 24},
      {"one key, a mid-size table", std::vector<NtxEntry>(one_key.begin(), one_key.begin() + 30000),
       4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::shuffle(c.entries.begin(), c.entries.end(), std::mt19937(9));
    test::ScratchDir dir;
    build(dir / "B.NTX", c.entries, c.key_size);
    NtxReader r(dir / "B.NTX", "B.NTX");
    EXPECT_EQ(walk_forward(r), index_order(c.entries));
  }
}

// A reader that stops part way through a big sorted run (a failed or
// stopped tree write) leaves no sorting thread behind, whether it stops at
// the first entry or deep in, and what it read was in order.
TEST(EntrySort, AReaderMayStopPartWay) {
  constexpr std::size_t kWidth = 10, kCount = 300000;
  std::mt19937 rng(21);
  for (const std::size_t stop_after : {std::size_t{0}, std::size_t{1}, kCount / 2}) {
    SCOPED_TRACE(stop_after);
    EntrySorter sorter(kWidth, kSortBudget, [] { return File(); });
    sorter.reserve(kCount);
    std::uint8_t* slot = sorter.slot();
    for (std::size_t i = 0; i < kCount * kWidth; ++i) slot[i] = static_cast<std::uint8_t>(rng());
    for (std::size_t i = 0; i < kCount; ++i) put_u32be(std::span(slot + i * kWidth + 6, 4), 0, i);
    sorter.commit(kCount);
    std::unique_ptr<EntrySource> sorted = sorter.sorted();
    std::vector<std::uint8_t> last(kWidth, 0);
    for (std::size_t i = 0; i < stop_after; ++i) {
      const std::uint8_t* e = sorted->next();
      ASSERT_LT(std::memcmp(last.data(), e, kWidth), i == 0 ? 1 : 0);
      last.assign(e, e + kWidth);
    }
    sorted.reset();  // joins the sorting threads
  }
}

}  // namespace
}  // namespace zep
