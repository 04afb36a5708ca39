// ntx_check.cpp: the independent check of index files for tests.
#include "tests/support/ntx_check.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "platform/bytes.h"
#include "platform/expr.h"
#include "platform/table.h"

namespace zep::test {
namespace {

// Reads index files back and checks them, and also builds ones laid out differently.
// read_fresh_index checks the header, lets a Walker collect entries and mark pages, then looks for
// unmarked pages and wrong order; index_is_sound and index_lists turn its result into assertions.
// other_writer_index goes the other way, growing a B-tree in memory and then writing it out as
// 1024-byte pages. table_entries computes keys straight from a table, in the form index_lists
// takes as expected.
constexpr std::size_t kPage = 1024;

// The sizes must be set from the header and seen sized to the page count before walk is called.
// Since out refers to the caller's vector, a failed walk leaves there the entries gathered before
// the fault.
struct Walker {
  const std::vector<unsigned char>& file;
  std::size_t key_size = 0;
  std::size_t item = 0;
  std::size_t m = 0;
  std::size_t half = 0;
  std::vector<bool> seen;
  long leaf_depth = -1;
  std::vector<NtxEntry>& out;
  std::string error;

  unsigned u16(std::size_t at) const { return file[at] | (file[at + 1] << 8); }
  std::uint32_t u32(std::size_t at) const {
    // The top byte is widened to unsigned first; as an int, a byte of 0x80 or more would be
    // shifted into the sign bit.
    return file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) |
           (static_cast<std::uint32_t>(file[at + 3]) << 24);
  }

  // Returns false so a check can record its fault and leave in one statement.
  bool bad(const std::string& what, std::uint32_t page) {
    std::ostringstream s;
    s << what << " (page at " << page << ")";
    error = s.str();
    return false;
  }

  // Checks the page itself first, then goes through it in order: child j, key j, and at the end
  // child n, which has no key after it. That yields the entries in index order if the tree is
  // right.
  bool walk(std::uint32_t off, long depth, bool root) {
    // Offset 0 is the header page, never a tree page. This test must precede the use of seen and
    // every read from the page.
    if (off == 0 || off % kPage != 0 || off + kPage > file.size())
      return bad("page offset out of the file", off);
    // Pages are marked before descending, so a loop of child pointers ends here instead of
    // recursing forever.
    if (seen[off / kPage]) return bad("page reached twice", off);
    seen[off / kPage] = true;
    std::size_t n = u16(off);
    if (n > m) return bad("n > m", off);
    if (!root && n == 0) return bad("empty non-root page", off);
    if (!root && n < half) return bad("non-root page below half page", off);
    // The offset table follows the two-byte count and has m + 1 places however few are in use.
    // With m = 50 it ends at byte 104.
    std::size_t table_end = 2 + 2 * (m + 1);
    std::vector<std::size_t> slot(n + 1);
    std::size_t children = 0;
    for (std::size_t j = 0; j <= n; ++j) {
      slot[j] = off + u16(off + 2 + 2 * j);
      // A slot must lie wholly between the table and the page end; the reads of child, record
      // number and key below rely on this.
      if (slot[j] < off + table_end || slot[j] + item > off + kPage)
        return bad("slot outside the page", off);
      if (u32(slot[j]) != 0) ++children;
    }
    for (std::size_t j = 0; j <= n; ++j)
      for (std::size_t k = 0; k < j; ++k)
        if (slot[j] == slot[k]) return bad("two table entries share a slot", off);
    if (u32(slot[n] + 4) != 0) return bad("entry n has a record number", off);
    // An empty root has one slot with child 0, so it counts as a leaf.
    bool leaf = children == 0;
    if (!leaf && children != n + 1) return bad("leaf and interior child pointers mixed", off);
    if (leaf) {
      // The first leaf reached sets the depth that all later ones must match.
      if (leaf_depth < 0) leaf_depth = depth;
      if (leaf_depth != depth) return bad("leaves at different depths", off);
    }
    for (std::size_t j = 0; j <= n; ++j) {
      if (!leaf && !walk(u32(slot[j]), depth + 1, false)) return false;
      if (j == n) break;
      out.emplace_back(std::string(reinterpret_cast<const char*>(&file[slot[j] + 8]), key_size),
                       u32(slot[j] + 4));
    }
    return true;
  }
};

bool entry_less(const NtxEntry& a, const NtxEntry& b) {
  int c = std::memcmp(a.first.data(), b.first.data(), std::min(a.first.size(), b.first.size()));
  if (c != 0) return c < 0;
  // When one key is a prefix of the other, the shorter sorts first.
  if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
  return a.second < b.second;
}

// Unprintable bytes are shown in hex, so key A followed by byte 1, record 7, reads "A\x1"/7.
std::string show(const NtxEntry& e) {
  std::ostringstream s;
  s << '"';
  for (unsigned char c : e.first) {
    if (c >= 0x20 && c < 0x7F) s << c;
    else s << "\\x" << std::hex << static_cast<int>(c) << std::dec;
  }
  s << "\"/" << e.second;
  return s.str();
}

}  // namespace

std::vector<NtxEntry> index_order(std::vector<NtxEntry> entries) {
  std::sort(entries.begin(), entries.end(), entry_less);
  return entries;
}

bool read_fresh_index(const std::filesystem::path& ntx, std::vector<NtxEntry>& entries,
                      std::string& error) {
  entries.clear();
  std::ifstream in(ntx, std::ios::binary);
  if (!in) {
    error = "cannot open " + ntx.string();
    return false;
  }
  std::vector<unsigned char> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // The smallest file is a header and one root page, even with no entries. The header reads below
  // rely on that length.
  if (file.size() < 2 * kPage || file.size() % kPage != 0) {
    error = "file length " + std::to_string(file.size()) + " is not 1024 * (1 + pages)";
    return false;
  }
  Walker w{file, 0, 0, 0, 0, {}, -1, entries, {}};
  auto fail = [&](std::string what) {
    error = std::move(what);
    return false;
  };
  if (w.u16(0) != 6) return fail("signature not 6");
  if (w.u16(2) != 1) return fail("version not 1");
  if (w.u32(8) != 0) return fail("free list not empty");
  w.key_size = w.u16(14);
  w.item = w.key_size + 8;
  // This must come before m is computed: a key size above 1012 would make the quotient 0, and
  // subtracting 1 would wrap around.
  if (w.key_size < 1 || w.key_size > 256) return fail("key size out of range");
  if (w.u16(12) != w.item) return fail("item size not key size + 8");
  // An entry costs key size + 8 bytes for its item and 2 for its offset, out of the 1022 left
  // after the count. One is taken off for the extra entry n. Key size 10 gives 1022 / 20 = 51, so
  // m is 50 and half is 25.
  w.m = 1022 / (w.key_size + 10) - 1;
  w.half = w.m / 2;
  if (w.u16(18) != w.m) return fail("max items not from the key size");
  if (w.u16(20) != w.half) return fail("half page not m / 2");
  std::size_t len = 0;
  while (len < 256 && file[22 + len] != 0) ++len;
  if (len > 250) return fail("key expression longer than 250 or not terminated");
  for (std::size_t i = 22 + len; i < kPage; ++i)
    if (file[i] != 0) return fail("header byte " + std::to_string(i) + " not zero");
  w.seen.assign(file.size() / kPage, false);
  // The header is marked beforehand, so the search after the walk finds only pages the tree did
  // not reach.
  w.seen[0] = true;
  if (!w.walk(w.u32(4), 0, true)) return fail(w.error);
  if (std::find(w.seen.begin(), w.seen.end(), false) != w.seen.end())
    return fail("file holds pages outside the tree");
  // The order is strict: equal keys pass only with rising record numbers, and a repeated pair
  // fails.
  for (std::size_t i = 1; i < entries.size(); ++i)
    if (!entry_less(entries[i - 1], entries[i]))
      return fail("out of order at entry " + std::to_string(i) + ": " + show(entries[i - 1]) +
                  " then " + show(entries[i]));
  return true;
}

::testing::AssertionResult index_is_sound(const std::filesystem::path& ntx) {
  std::vector<NtxEntry> entries;
  std::string error;
  if (!read_fresh_index(ntx, entries, error))
    return ::testing::AssertionFailure() << ntx.filename().string() << ": " << error;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult index_lists(const std::filesystem::path& ntx,
                                       std::vector<NtxEntry> expected) {
  std::vector<NtxEntry> entries;
  std::string error;
  if (!read_fresh_index(ntx, entries, error))
    return ::testing::AssertionFailure() << ntx.filename().string() << ": " << error;
  expected = index_order(std::move(expected));
  if (entries.size() != expected.size())
    return ::testing::AssertionFailure() << ntx.filename().string() << " holds " << entries.size()
                                         << " entries, expected " << expected.size();
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i] != expected[i])
      return ::testing::AssertionFailure()
             << ntx.filename().string() << " entry " << i << " is " << show(entries[i])
             << ", expected " << show(expected[i]);
  return ::testing::AssertionSuccess();
}

// An index as an insert-one-at-a-time writer leaves it: pages split and half
// full, a smaller m than ours, slots shuffled behind the offset table, pages
// in random file order, free pages on a list, garbage in unused bytes and a
// non-zero record number in entry n.
std::vector<std::uint8_t> other_writer_index(const std::vector<NtxEntry>& entries,
                                             std::size_t key_size, std::size_t m, unsigned seed,
                                             const std::string& expression) {
  // A leaf has no children; an interior node has one more child than it has keys.
  struct Node {
    std::vector<NtxEntry> keys;
    std::vector<int> children;
  };
  std::vector<Node> nodes(1);
  int root = 0;
  // Compares as many bytes as a holds, so all keys must have the same length.
  auto less = [](const NtxEntry& a, const NtxEntry& b) {
    const int c = std::memcmp(a.first.data(), b.first.data(), a.first.size());
    return c != 0 ? c < 0 : a.second < b.second;
  };
  for (const auto& e : entries) {
    // Descend, remembering the path, insert into the leaf, split upwards.
    std::vector<int> path{root};
    while (!nodes[path.back()].children.empty()) {
      Node& n = nodes[path.back()];
      std::size_t i = std::upper_bound(n.keys.begin(), n.keys.end(), e, less) - n.keys.begin();
      path.push_back(n.children[i]);
    }
    Node& leaf = nodes[path.back()];
    leaf.keys.insert(std::upper_bound(leaf.keys.begin(), leaf.keys.end(), e, less), e);
    // Goes from the leaf towards the root and stops at the first node that is not overfull.
    for (std::size_t level = path.size(); level-- > 0;) {
      int id = path[level];
      if (nodes[id].keys.size() <= m) break;
      Node right;
      // With m = 4 a split meets five keys: 0 and 1 stay, 2 moves up, 3 and 4 go right. An
      // interior node's six children are shared three and three.
      std::size_t mid = nodes[id].keys.size() / 2;
      NtxEntry up = nodes[id].keys[mid];
      right.keys.assign(nodes[id].keys.begin() + mid + 1, nodes[id].keys.end());
      nodes[id].keys.resize(mid);
      if (!nodes[id].children.empty()) {
        right.children.assign(nodes[id].children.begin() + mid + 1, nodes[id].children.end());
        nodes[id].children.resize(mid + 1);
      }
      // This may move all nodes in memory, so they are reached by index, and the parent reference
      // is taken only afterwards.
      nodes.push_back(right);
      int right_id = static_cast<int>(nodes.size()) - 1;
      // Only a root split adds a level, and it does so above every leaf, which keeps the leaves at
      // one depth.
      if (level == 0) {
        Node top;
        top.keys = {up};
        top.children = {id, right_id};
        nodes.push_back(top);
        root = static_cast<int>(nodes.size()) - 1;
      } else {
        Node& parent = nodes[path[level - 1]];
        std::size_t i = std::upper_bound(parent.keys.begin(), parent.keys.end(), up, less) -
                        parent.keys.begin();
        parent.keys.insert(parent.keys.begin() + i, up);
        // The new right node goes directly after the one it was split from, with the risen key
        // between them.
        parent.children.insert(parent.children.begin() + i + 1, right_id);
      }
    }
  }
  std::mt19937 rng(seed);
  const std::size_t free_pages = 3;
  // Offsets start at 1024, past the header. After the shuffle, place[id] is the page of node id,
  // and the last three are the free pages.
  std::vector<std::uint32_t> place(nodes.size() + free_pages);
  for (std::size_t i = 0; i < place.size(); ++i)
    place[i] = static_cast<std::uint32_t>(1024 * (i + 1));
  std::shuffle(place.begin(), place.end(), rng);
  std::vector<std::uint8_t> file(1024 * (place.size() + 1));
  // Garbage goes in before the pages are written, so it survives wherever nothing is stored.
  for (std::size_t i = 1024; i < file.size(); ++i) file[i] = static_cast<std::uint8_t>(rng());
  std::span<std::uint8_t> all(file);
  const std::size_t item = key_size + 8;
  // The caller's m must fit the page: this table plus m + 1 items may not exceed 1024 bytes.
  const std::size_t slots_at = 2 + 2 * (m + 1);
  for (std::size_t id = 0; id < nodes.size(); ++id) {
    const Node& n = nodes[id];
    std::size_t base = place[id];
    // Entry j lives in physical slot order[j], so reading slots in sequence instead of through the
    // offsets gives the wrong order.
    std::vector<std::size_t> order(m + 1);
    for (std::size_t j = 0; j <= m; ++j) order[j] = j;
    std::shuffle(order.begin(), order.end(), rng);
    put_u16le(all, base, static_cast<std::uint16_t>(n.keys.size()));
    for (std::size_t j = 0; j <= m; ++j) {
      std::size_t at = slots_at + order[j] * item;
      put_u16le(all, base + 2 + 2 * j, static_cast<std::uint16_t>(at));
      // Entries past n get a valid offset, but their slots keep the garbage.
      if (j > n.keys.size()) continue;
      put_u32le(all, base + at, n.children.empty() ? 0 : place[n.children[j]]);
      if (j == n.keys.size()) {
        put_u32le(all, base + at + 4, 12345);
        continue;
      }
      put_u32le(all, base + at + 4, n.keys[j].second);
      std::memcpy(&file[base + at + 8], n.keys[j].first.data(), key_size);
    }
  }
  std::fill(file.begin(), file.begin() + 1024, 0);
  put_u16le(all, 0, 6);
  put_u16le(all, 2, 417);
  put_u32le(all, 4, place[root]);
  // Each free page starts with the offset of the one linked before it, and 0 ends the list. The
  // header then points to the last one linked.
  std::uint32_t next_free = 0;
  for (std::size_t i = nodes.size(); i < place.size(); ++i) {
    put_u32le(all, place[i], next_free);
    next_free = place[i];
  }
  // Header: free list, item size, key size, m, half page, expression.
  put_u32le(all, 8, next_free);
  put_u16le(all, 12, static_cast<std::uint16_t>(item));
  put_u16le(all, 14, static_cast<std::uint16_t>(key_size));
  put_u16le(all, 18, static_cast<std::uint16_t>(m));
  put_u16le(all, 20, static_cast<std::uint16_t>(m / 2));
  // At most 250 bytes are copied, so a zero from the cleared header always ends the expression.
  std::memcpy(&file[22], expression.data(), std::min<std::size_t>(expression.size(), 250));
  return file;
}

std::vector<NtxEntry> table_entries(const std::filesystem::path& dir, std::string_view table,
                                    std::string_view key) {
  Variables vars;
  Table t(vars, dir);
  t.use(table);
  const Expression expression = Expression::compile(key, t.schema(), vars);
  std::vector<NtxEntry> entries;
  // One buffer serves every record; emplace_back copies it into the entry before the next key
  // overwrites it.
  std::string buffer(expression.key_size(), '\0');
  for (long r = 1; r <= t.record_count(); ++r) {
    t.go_to(r);
    expression.key(t.record(), reinterpret_cast<std::uint8_t*>(buffer.data()));
    entries.emplace_back(buffer, static_cast<std::uint32_t>(r));
  }
  return entries;
}

}  // namespace zep::test
