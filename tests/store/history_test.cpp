/*
 * Tests the history store: a list of entries with numeric ids kept as pretty-printed JSON at
 * history_path(), with additions, removals, clearing, pruning by age and retention codes. The
 * fixture's clock_ sets the time that additions stamp and pruning cuts against. put writes a list
 * directly with save_history, and ids reads back the ids in file order, so each test checks both
 * which entries remain and their order. Further tests cover the reader's accepted shapes and exact
 * error messages, and how damaged, unreadable or unplaceable files are handled.
 */
#include <gtest/gtest.h>

#include "common/log.h"
#include "store/history.h"
#include "store/paths.h"
#include "store_fixture.h"

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::store;
using namespace qm::test;

namespace {

class History : public StoreTest {
 protected:
  // Order matters: ids come back in the order stored on disk, not sorted.
  std::vector<std::uint64_t> ids() {
    std::vector<std::uint64_t> out;
    for (const auto& e : load_history(history_path())) out.push_back(e.id);
    return out;
  }
  void put(std::initializer_list<HistoryEntry> entries) { save_history(entries, history_path()); }
};

// Builds an entry with a 1.0 second duration; only the id, creation time and text vary between
// tests.
HistoryEntry entry(std::uint64_t id, std::uint64_t created = 0, std::string text = "t") {
  return {id, std::move(text), 1.0, created};
}

}  // namespace

// Loading a missing file gives an empty list and does not create it. The clock's 1700000000.7 is
// stored as createdAt 1700000000, the whole seconds only, and the duration 4 is written as 4.0.
TEST_F(History, FirstAdditionCreatesTheFileWithEntryOne) {
  EXPECT_TRUE(load_history(history_path()).empty());
  EXPECT_EQ(history_to_compact_json(load_history(history_path())), "[]");
  EXPECT_FALSE(fs::exists(history_path()));
  clock_->set_unix(1700000000.7);
  add_history_entry(history_path(), "hello \"w\"", 4.0);
  EXPECT_EQ(read_file(history_path()),
            "{\n  \"entries\": [\n    {\n      \"id\": 1,\n      \"text\": \"hello \\\"w\\\"\",\n"
            "      \"durationSecs\": 4.0,\n      \"createdAt\": 1700000000\n    }\n  ]\n}");
  EXPECT_EQ(history_to_compact_json(load_history(history_path())),
            R"([{"id":1,"text":"hello \"w\"","durationSecs":4.0,"createdAt":1700000000}])");
}

// The new id is the largest plus one (5 + 1 = 6), not the count plus one, and the entry is
// appended after the unsorted ones.
TEST_F(History, NewIdIsOneMoreThanTheLargest) {
  put({entry(1), entry(5), entry(3)});
  add_history_entry(history_path(), "x", 2);
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 5, 3, 6}));
  EXPECT_EQ(load_history(history_path()).back().text, "x");
}

// Numbering follows the entries on disk: after clearing, the next id is 1; after 2 is removed, the
// largest is 1 again, so "c" reuses 2.
TEST_F(History, ClearRestartsNumberingAndDeletingTheLargestReusesIt) {
  put({entry(1), entry(2)});
  save_history({}, history_path());
  EXPECT_EQ(read_file(history_path()), "{\n  \"entries\": []\n}");
  add_history_entry(history_path(), "a", 1);
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1}));
  add_history_entry(history_path(), "b", 1);
  remove_history_entry(history_path(), 2);
  add_history_entry(history_path(), "c", 1);
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(load_history(history_path()).back().text, "c");
}

// Both entries with id 2 go and the rest keep their order; removing an absent id leaves the file's
// bytes unchanged.
TEST_F(History, RemoveDropsEveryEqualIdAndKeepsOrder) {
  put({entry(4), entry(2), entry(7), entry(2), entry(1)});
  remove_history_entry(history_path(), 2);
  EXPECT_EQ(ids(), (std::vector<std::uint64_t>{4, 7, 1}));
  const std::string before = read_file(history_path());
  remove_history_entry(history_path(), 99);
  EXPECT_EQ(read_file(history_path()), before);
}

// Unlike pruning, a removal on a missing file writes an empty list.
TEST_F(History, RemoveOnMissingFileCreatesAnEmptyList) {
  remove_history_entry(history_path(), 1);
  EXPECT_EQ(read_file(history_path()), "{\n  \"entries\": []\n}");
}

// The cut-off is now minus max_age, clamped at 0, and entries created at or after it stay. In the
// first case the cut-off is 999900, so 999900 and 1000000 stay while 999899 and 5 go; in the last
// it is 1000000 − 86400 = 913600, so only the first entry stays.
TEST_F(History, PruneCutoffs) {
  struct Case {
    double now;
    std::uint64_t max_age;
    std::vector<std::uint64_t> created;
    std::vector<std::uint64_t> kept;  // ids (1-based positions) that stay
  };
  const Case cases[] = {
      {1000000, 100, {999900, 999899, 1000000, 5}, {1, 3}},  // C stays, C-1 goes
      {1000000, 2000000, {0, 1, 999999}, {1, 2, 3}},         // age larger than now: nothing goes
      {-5, 86400, {0, 7}, {1, 2}},                           // clock before 1970: cut-off 0
      {1000000, 86400, {913600, 913599}, {1}},
  };
  for (const auto& c : cases) {
    std::vector<HistoryEntry> entries;
    for (std::size_t i = 0; i < c.created.size(); ++i) entries.push_back(entry(i + 1, c.created[i]));
    save_history(entries, history_path());
    clock_->set_unix(c.now);
    prune_history(history_path(), c.max_age);
    EXPECT_EQ(ids(), c.kept) << c.now << " " << c.max_age;
  }
}

// A prune that drops nothing leaves the compact hand-written bytes as they are, so no rewrite
// happens. The final prune with 86400 must drop the entry, which shows the 4e9 clock was in effect
// for the zero-age checks.
TEST_F(History, PruneThatDropsNothingAndZeroAgeDoNotWrite) {
  const std::string hand = R"({"entries":[{"id":1,"text":"a","durationSecs":4,"createdAt":1699999999}]})";
  write_file(history_path(), hand);
  prune_history(history_path(), 86400);
  EXPECT_EQ(read_file(history_path()), hand);
  // Long after the entry (in 2096): any age but none would drop it.
  clock_->set_unix(4e9);
  prune_history(history_path(), 0);
  EXPECT_EQ(read_file(history_path()), hand);
  prune_history(history_path(), retention_seconds("forever"));
  EXPECT_EQ(read_file(history_path()), hand);
  EXPECT_EQ(load_history(history_path()).at(0).durationSecs, 4.0);  // a hand-written 4 reads as 4.0
  prune_history(history_path(), 86400);
  EXPECT_TRUE(ids().empty()) << "the clock is not where the case set it";
  // A prune never creates the file nor touches a damaged one.
  fs::remove(history_path());
  prune_history(history_path(), 1);
  EXPECT_FALSE(fs::exists(history_path()));
  write_file(history_path(), "{");
  prune_history(history_path(), 1);
  EXPECT_EQ(read_file(history_path()), "{");
  EXPECT_FALSE(fs::exists(dir() / "history.json.corrupt"));
}

// Only the exact lower-case codes map to seconds; a wrong case, trailing space, empty or unknown
// code gives 0, the same as "forever", which prunes nothing.
TEST_F(History, RetentionCodes) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"1d", 86400}, {"7d", 604800}, {"30d", 2592000}, {"forever", 0}, {"1D", 0}, {"7d ", 0}, {"", 0}, {"365d", 0}};
  for (const auto& [text, secs] : cases) EXPECT_EQ(retention_seconds(text), secs) << text;
}

// An empty expected message means the text is accepted. Entries and the file may be objects or
// positional arrays, and unknown fields are ignored. Every error names its line and column; 2^64
// does not fit a u64, so it reads as a floating point number.
TEST_F(History, ReadingRules) {
  const ReadCase cases[] = {
      {R"({"entries":[]})", ""},
      {R"({"entries":[{"id":1,"text":"a","durationSecs":4,"createdAt":2,"extra":[{}]}],"v":2})", ""},
      {R"({"entries":[[1,"a",2.5,3]]})", ""},
      {R"([[{"id":1,"text":"a","durationSecs":0.5,"createdAt":2}]])", ""},
      {"[]", "invalid length 0, expected struct HistoryFile with 1 element at line 1 column 2"},
      {R"({"entries":[[1,"a"]]})",
       "invalid length 2, expected struct HistoryEntry with 4 elements at line 1 column 19"},
      {R"({"entries":[[1,"a",1,2,3]]})", "trailing characters at line 1 column 24"},
      {"{}", "missing field `entries` at line 1 column 2"},
      {R"({"entries":null})", "invalid type: null, expected a sequence at line 1 column 15"},
      {R"({"entries":[{"id":1,"text":"a","durationSecs":4}]})", "missing field `createdAt` at line 1 column 48"},
      {R"({"entries":[{"id":-1,"text":"a","durationSecs":4,"createdAt":2}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 20"},
      {R"({"entries":[{"id":18446744073709551616,"text":"a","durationSecs":4,"createdAt":2}]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 38"},
      {R"({"entries":[{"id":1.0,"text":"a","durationSecs":4,"createdAt":2}]})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 21"},
      {R"({"entries":[{"id":1,"text":7,"durationSecs":4,"createdAt":2}]})",
       "invalid type: integer `7`, expected a string at line 1 column 28"},
      {R"({"entries":[{"id":1,"text":"a","durationSecs":null,"createdAt":2}]})",
       "invalid type: null, expected f64 at line 1 column 50"},
      {R"({"entries":[{"id":1,"id":1,"text":"a","durationSecs":4,"createdAt":2}]})",
       "duplicate field `id` at line 1 column 24"},
      {R"({"entries":["x"]})", "invalid type: string \"x\", expected struct HistoryEntry at line 1 column 15"},
  };
  for (const auto& c : cases) expect_read(parse_history(c.text), c);
}

TEST_F(History, DamagedFileReadsEmptyAndIsSetAsideBeforeTheNextWrite) {
  const std::string damaged = R"({"entries":[{"id":1,"text":"keep me","durationSecs":4}]})";
  write_file(history_path(), damaged);
  EXPECT_TRUE(load_history(history_path()).empty());
  log::Capture cap;
  add_history_entry(history_path(), "new", 2);
  ASSERT_EQ(load_history(history_path()).size(), 1u);
  EXPECT_EQ(load_history(history_path())[0].id, 1u);
  EXPECT_EQ(read_file(dir() / "history.json.corrupt"), damaged);
  EXPECT_TRUE(cap.contains("history.json does not read (missing field `createdAt`"));
  // A second damaged file replaces the older aside copy.
  write_file(history_path(), "\xff");
  remove_history_entry(history_path(), 1);
  EXPECT_EQ(read_file(dir() / "history.json.corrupt"), "\xff");
  EXPECT_EQ(read_file(history_path()), "{\n  \"entries\": []\n}");
}

// A read that fails, here because the path is a directory, is not taken as damage: nothing is set
// aside and the change is dropped.
TEST_F(History, UnreadableFileDropsTheChange) {
  fs::create_directories(history_path());  // EISDIR on read
  log::Capture cap;
  add_history_entry(history_path(), "lost", 1);
  EXPECT_TRUE(fs::is_directory(history_path()));
  EXPECT_FALSE(fs::exists(dir() / "history.json.corrupt"));
  EXPECT_TRUE(cap.contains("could not be read"));
  // The change is dropped before any write is tried.
  EXPECT_FALSE(cap.contains("could not be written"));
}

// A plain file where the data folder would go blocks the store's folder; the addition is lost
// without changing that file.
TEST_F(History, FolderThatCannotBeCreatedLosesTheChangeQuietly) {
  write_file(root_ / "data", "x");
  add_history_entry(history_path(), "lost", 1);
  EXPECT_TRUE(load_history(history_path()).empty());
  EXPECT_EQ(read_file(root_ / "data"), "x");
}

// A NaN duration is written as 0 and a stray 0xFF byte as U+FFFD (EF BF BD), so later reads still
// parse.
TEST_F(History, NonFiniteDurationIsStoredAsZeroSoTheFileStaysReadable) {
  add_history_entry(history_path(), "a", std::numeric_limits<double>::quiet_NaN());
  add_history_entry(history_path(), "b", 3);
  auto h = load_history(history_path());
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].durationSecs, 0.0);
  // A text that is not UTF-8 cannot make the file unreadable either.
  add_history_entry(history_path(), "bad \xff byte", 1);
  h = load_history(history_path());
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[2].text, "bad \xef\xbf\xbd byte");
}
