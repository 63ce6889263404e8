/*
 * Tests usage counting against the fixture's settable clock and private data folder. Each test
 * sets the clock, then calls record_usage, load_usage, usage_for_today or parse_usage on
 * usage_path() and compares the file text or the parsed UsageStats. The day number is the UTC day
 * since 1970, so day N starts at N * kDay seconds. Answers for today never write the file, while
 * each recorded count rewrites it in full.
 */
#include <gtest/gtest.h>

#include "common/log.h"
#include "common/text.h"
#include "store/paths.h"
#include "store/usage.h"
#include "store_fixture.h"

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::store;
using namespace qm::test;

namespace {
class Usage : public StoreTest {};
// Seconds in one UTC day.
constexpr double kDay = 86400;
}  // namespace

TEST_F(Usage, MissingFileAnswersZerosAndToday) {
  // 20000 days plus 5 seconds falls inside day 20000.
  clock_->set_unix(20000 * kDay + 5);
  // With no file, the answer is all-zero counts stamped with today's day, and no file is created.
  auto u = usage_for_today(usage_path());
  EXPECT_EQ(
      usage_to_compact_json(u),
      R"({"totalTranscriptions":0,"todayTranscriptions":0,"todayDay":20000,"totalCharacters":0,"totalDurationSecs":0})");
  EXPECT_FALSE(fs::exists(usage_path()));
}

TEST_F(Usage, CountingAndTheDayRule) {
  // The last second of day 20000, so this count still belongs to day 20000.
  clock_->set_unix(20000 * kDay + 86399);
  // The text is six bytes but counts as 5 characters, because the two-byte UTF-8 sequence counts
  // as one.
  record_usage(usage_path(), count_chars("h\xc3\xa9llo"), 4);
  EXPECT_EQ(read_file(usage_path()),
            "{\n  \"totalTranscriptions\": 1,\n  \"todayTranscriptions\": 1,\n  \"todayDay\": 20000,\n"
            "  \"totalCharacters\": 5,\n  \"totalDurationSecs\": 4\n}");
  record_usage(usage_path(), 3, 2);
  // Fields in order are total, today, day, characters and seconds: 1+1=2, 1+1=2, 5+3=8 and 4+2=6.
  EXPECT_EQ(load_usage(usage_path()), (UsageStats{2, 2, 20000, 8, 6}));

  clock_->set_unix(20001 * kDay);  // 00:00 UTC: a new day
  const std::string before = read_file(usage_path());
  // A new day reports today's count as 0 under day 20001, while the totals 2, 8 and 6 carry over.
  EXPECT_EQ(usage_for_today(usage_path()), (UsageStats{2, 0, 20001, 8, 6}));
  EXPECT_EQ(read_file(usage_path()), before);  // the answer writes nothing

  record_usage(usage_path(), 1, 1);
  // The first count on day 20001 restarts today's count at 1, while the totals go on to 3, 9 and
  // 7.
  EXPECT_EQ(load_usage(usage_path()), (UsageStats{3, 1, 20001, 9, 7}));
  EXPECT_EQ(usage_for_today(usage_path()), (UsageStats{3, 1, 20001, 9, 7}));

  clock_->set_unix(19990 * kDay);  // clock set back
  record_usage(usage_path(), 0, 0);
  // Any change of day resets today's count, even one going back, so it restarts at 1 on day 19990
  // while the total reaches 4.
  EXPECT_EQ(load_usage(usage_path()), (UsageStats{4, 1, 19990, 9, 7}));

  clock_->set_unix(-10);  // before 1970: day 0
  record_usage(usage_path(), 0, 0);
  EXPECT_EQ(load_usage(usage_path()).todayDay, 0u);
}

TEST_F(Usage, CountersWrapAtTheirWidth) {
  clock_->set_unix(7 * kDay);
  // The transcription counters start at the u32 maximum, characters at the u64 maximum and seconds
  // at one below it.
  write_file(usage_path(), R"({"totalTranscriptions":4294967295,"todayTranscriptions":4294967295,"todayDay":7,)"
                           R"("totalCharacters":18446744073709551615,"totalDurationSecs":18446744073709551614})");
  record_usage(usage_path(), 2, 3);
  // All counts wrap: 4294967295+1 gives 0 for both transcription counts, u64max+2 gives 1 and
  // u64max-1+3 gives 1; the day is still 7.
  EXPECT_EQ(load_usage(usage_path()), (UsageStats{0, 0, 7, 1, 1}));
}

TEST_F(Usage, ReadingRules) {
  // Missing fields read as zero, unknown keys are ignored, and an array fills the fields in order
  // with up to five entries. Numbers must be integers within the field's width, so -0 and 1e3 are
  // rejected as floats.
  const ReadCase cases[] = {
      {"{}", ""},
      {"[]", ""},
      {"[1,2]", ""},
      {R"({"todayDay":3,"other":"x"})", ""},
      {R"({"totalTranscriptions":4294967295})", ""},
      {R"({"totalCharacters":18446744073709551615})", ""},
      {R"({"totalTranscriptions":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"({"todayTranscriptions":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {R"({"todayDay":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 14"},
      {R"({"todayDay":-0})", "invalid type: floating point `-0.0`, expected u64 at line 1 column 14"},
      {R"({"todayDay":null})", "invalid type: null, expected u64 at line 1 column 16"},
      {R"({"todayDay":"3"})", "invalid type: string \"3\", expected u64 at line 1 column 15"},
      {R"({"todayDay":true})", "invalid type: boolean `true`, expected u64 at line 1 column 16"},
      {R"({"totalCharacters":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 22"},
      {R"({"totalCharacters":1e3})", "invalid type: floating point `1000.0`, expected u64 at line 1 column 22"},
      {"[1,2,3,4,5,6]", "trailing characters at line 1 column 12"},
      {"[1,2,3,4,5,]", "trailing comma at line 1 column 12"},
      {R"({"todayDay":1,"todayDay":1})", "duplicate field `todayDay` at line 1 column 24"},
      {"7", "invalid type: integer `7`, expected struct UsageStats at line 1 column 1"},
  };
  for (const auto& c : cases) expect_read(parse_usage(c.text), c);
}

TEST_F(Usage, BadFileReadsAsZerosAndIsSetAsideBeforeTheNextCount) {
  const std::string bad = R"({"totalTranscriptions":12,"todayTranscriptions":null})";
  write_file(usage_path(), bad);
  // A file that does not parse loads as all zeros.
  EXPECT_EQ(load_usage(usage_path()), UsageStats{});
  clock_->set_unix(3 * kDay);
  log::Capture cap;
  // The count starts from zeros on day 3, and the bad text is first kept as usage.json.corrupt and
  // logged.
  record_usage(usage_path(), 5, 1);
  EXPECT_EQ(load_usage(usage_path()), (UsageStats{1, 1, 3, 5, 1}));
  EXPECT_EQ(read_file(dir() / "usage.json.corrupt"), bad);
  EXPECT_TRUE(cap.contains("usage.json does not read"));
}

TEST_F(Usage, UnknownKeyIsGoneAfterTheNextWrite) {
  write_file(usage_path(), R"({"totalTranscriptions":2,"legacy":[1]})");
  // Only the known fields are written back, so the unknown key is lost while the total goes from 2
  // to 3.
  record_usage(usage_path(), 0, 0);
  EXPECT_EQ(read_file(usage_path()).find("legacy"), std::string::npos);
  EXPECT_EQ(load_usage(usage_path()).totalTranscriptions, 3u);
}

TEST_F(Usage, UnreadableFileDropsTheCount) {
  // A directory at the file's path makes the read itself fail, which is a different case from text
  // that does not parse.
  fs::create_directories(usage_path());
  log::Capture cap;
  record_usage(usage_path(), 1, 1);
  EXPECT_TRUE(fs::is_directory(usage_path()));
  EXPECT_EQ(load_usage(usage_path()), UsageStats{});
  EXPECT_TRUE(cap.contains("usage.json could not be read"));
  // The count is dropped before any write is tried.
  EXPECT_FALSE(cap.contains("could not be written"));
}
