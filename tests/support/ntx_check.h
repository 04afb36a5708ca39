// ntx_check.h: an independent check of index files written by the builder,
// for any test that builds one. It reads the whole file into memory, walks
// the tree recursively, and checks the header, every page and the order.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zep::test {

// A key (exactly key-size bytes) and its record number.
using NtxEntry = std::pair<std::string, std::uint32_t>;

// Puts entries into index order: keys as unsigned bytes, equal keys by
// record number.
std::vector<NtxEntry> index_order(std::vector<NtxEntry> entries);

// The entries of a freshly built index in walk order, after checking its
// structure: header fields (signature 6, version 1, no free list, item size,
// m and half page from the key size, unique 0), every page reached exactly
// once and the file holding nothing else, page layout, leaves at one depth,
// every non-root page at least half full, entry n with record number 0, and
// strictly ascending (key, record number). On a fault, `error` says what.
bool read_fresh_index(const std::filesystem::path& ntx, std::vector<NtxEntry>& entries,
                      std::string& error);

// The structure check above, then the entries equal `expected` (any order;
// it is sorted here).
::testing::AssertionResult index_lists(const std::filesystem::path& ntx,
                                       std::vector<NtxEntry> expected);

// The structure check alone.
::testing::AssertionResult index_is_sound(const std::filesystem::path& ntx);

// An index as an insert-one-at-a-time writer leaves it: pages split and half
// full, m as given (smaller than ours), slots shuffled behind the offset
// table, pages in random file order, free pages on a list, garbage in unused
// bytes and a non-zero record number in entry n.
std::vector<std::uint8_t> other_writer_index(const std::vector<NtxEntry>& entries,
                                             std::size_t key_size, std::size_t m, unsigned seed,
                                             const std::string& expression = "other");

// Every record's key in a table, as the engine's expression makes it, with
// its record number, in record order.
std::vector<NtxEntry> table_entries(const std::filesystem::path& dir, std::string_view table,
                                    std::string_view key);

}  // namespace zep::test
