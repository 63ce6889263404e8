// Many threads on one file, and a writer killed at random moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "store/file_io.h"
#include "store/history.h"
#include "store/paths.h"
#include "store/settings.h"
#include "store/usage.h"
#include "store_fixture.h"

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::store;

namespace {
// Every test here starts from the store fixture, and all threads and the child process share its
// paths (history_path(), usage_path(), settings_path(), dir()).
class Durability : public qm::test::StoreTest {};
// "w<writer>-<i>"; appended piecewise (a literal plus a temporary trips -Wrestrict at -O3).
std::string writer_text(int w, int i) {
  // Each writer and index pair gives a distinct text, for example writer 2 and index 7 give
  // "w2-7", so the final multiset can check that each addition appears exactly once.
  std::string s = "w";
  s += std::to_string(w);
  s += '-';
  s += std::to_string(i);
  return s;
}

}  // namespace

// Four writers add 40 entries each, while a deleting thread adds and removes entries of its own
// and a usage thread records 160 uses. In the end exactly the 160 writer texts must remain, so no
// addition was lost and every "del-" entry was removed.
TEST_F(Durability, ConcurrentAdditionsAndDeletionsLoseNothingAndEveryReadParses) {
  constexpr int kWriters = 4, kPerWriter = 40, kDeletions = 30;
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad_reads{0};
  // The reader only counts reads that succeed and find a file; each of those must parse, so a
  // half-written file seen mid-update counts as a bad read.
  std::thread reader([&] {
    while (!done) {
      auto text = io::read_text(history_path());
      if (text && text->has_value()) {
        if (!parse_history(**text).ok()) ++bad_reads;
        ++reads;
      }
    }
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w)
    threads.emplace_back([w] {
      for (int i = 0; i < kPerWriter; ++i) add_history_entry(history_path(), writer_text(w, i), 1);
    });
  threads.emplace_back([] {
    for (int i = 0; i < kDeletions; ++i) {
      const std::string mine = "del-" + std::to_string(i);
      add_history_entry(history_path(), mine, 1);
      // The deleter finds its entry by text because add_history_entry picks the id; removing by
      // that id leaves the writers' entries alone.
      for (const auto& e : load_history(history_path()))
        if (e.text == mine) remove_history_entry(history_path(), e.id);
    }
  });
  // 160 records of 2 characters each, so the totals below must be 160 transcriptions and 320
  // characters.
  threads.emplace_back([] {
    for (int i = 0; i < kWriters * kPerWriter; ++i) record_usage(usage_path(), 2, 1);
  });
  for (auto& t : threads) t.join();
  // done is set only after every other thread has joined, so the reader overlaps the whole run;
  // reads > 0 below checks that it ran at all.
  done = true;
  reader.join();

  std::multiset<std::string> texts;
  for (const auto& e : load_history(history_path())) texts.insert(e.text);
  EXPECT_EQ(texts.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kPerWriter; ++i) EXPECT_EQ(texts.count(writer_text(w, i)), 1u);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  auto u = load_usage(usage_path());
  EXPECT_EQ(u.totalTranscriptions, static_cast<std::uint32_t>(kWriters * kPerWriter));
  EXPECT_EQ(u.totalCharacters, 2u * kWriters * kPerWriter);
}

// Each update_settings call is a read, change and write of the whole record; if two threads
// interleaved without serialising, words would be lost and the count would fall short of 4 × 25 =
// 100.
TEST_F(Durability, ConcurrentSettingUpdatesAllLand) {
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        ASSERT_TRUE(update_settings(settings_path(), [&](AppSettings& s) {
                      s.prompt_words.push_back(std::to_string(t) + ":" + std::to_string(i));
                    }).ok());
    });
  for (auto& t : threads) t.join();
  auto s = load_settings(settings_path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->prompt_words.size(), static_cast<std::size_t>(kThreads * kEach));
}

// Record a has long words and b short ones, so a save takes long enough for a random kill to land
// mid-write; the fixed seed makes the 40 delays the same on every run.
TEST_F(Durability, WriterKilledAtRandomMomentsLeavesTheOldOrTheNewRecord) {
  AppSettings a, b;
  for (int i = 0; i < 400; ++i) {
    a.prompt_words.push_back("alpha-word-number-" + std::to_string(i) + std::string(40, 'a'));
    b.prompt_words.push_back("beta-" + std::to_string(i));
  }
  b.hotkey = "Alt+KeyB";
  ASSERT_TRUE(save_settings(a, settings_path()).ok());
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_us(0, 20000);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child never leaves this loop; it alternates b (i = 0) and a until SIGKILL, so no cleanup
    // of its own runs.
    if (pid == 0) {
      for (int i = 0;; ++i) (void)save_settings(i % 2 ? a : b, settings_path());
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto s = load_settings(settings_path());
    ASSERT_TRUE(s.ok()) << "round " << round << ": " << s.error().text();
    EXPECT_TRUE(*s == a || *s == b) << "round " << round;
  }
  // The next save clears the temp files of the killed writers.
  ASSERT_TRUE(save_settings(a, settings_path()).ok());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir())) names.push_back(e.path().filename().string());
  // Only settings.json may remain: no temporary file from any killed child survives the last save.
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});
}
