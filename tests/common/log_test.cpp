#include "common/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/test_dir.h"

namespace fs = std::filesystem;
using namespace qm;
using qm::testing::read_file;
using qm::testing::TestDir;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Lines must be in UTC whatever the machine's zone: the whole test runs 5:30 ahead of it, so a
// line written in local time fails (the POSIX form needs no zone database).
class ZoneAheadOfUtc : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "IST-5:30", 1);
    ::tzset();
  }
};
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new ZoneAheadOfUtc);

}  // namespace

TEST(LogLine, TheTestRunsOutsideUtc) {
  std::time_t t = 1775117730;
  std::tm tm{};
  ASSERT_NE(::localtime_r(&t, &tm), nullptr);
  EXPECT_EQ(tm.tm_gmtoff, 5 * 3600 + 30 * 60);
}

TEST(LogLine, ExactForm) {
  // 2026-04-02 08:15:30 UTC
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1775117730));
  EXPECT_EQ(log::format_line(t, "quillmoran_lib", spdlog::level::info, "App setup complete"),
            "[2026-04-02][08:15:30][quillmoran_lib][INFO] App setup complete");
  EXPECT_EQ(log::format_line(t, "t", spdlog::level::warn, "m"), "[2026-04-02][08:15:30][t][WARN] m");
  EXPECT_EQ(log::format_line(t, "t", spdlog::level::err, "m"), "[2026-04-02][08:15:30][t][ERROR] m");
  EXPECT_EQ(log::format_line(t, "t", spdlog::level::debug, "m"), "[2026-04-02][08:15:30][t][DEBUG] m");
}

TEST(LogFacility, MinimumLevelInfoAndOneLoggerPerTarget) {
  log::Capture cap;
  log::debug(log::kApp, "hidden {}", 1);
  log::info(log::kApp, "shown {}", 2);
  log::warn(log::kRecorder, "warned");
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[quillmoran_lib::core::app][INFO] shown 2"), std::string::npos);
  EXPECT_NE(lines[1].find("[quillmoran_lib::audio::recorder][WARN] warned"), std::string::npos);
  EXPECT_EQ(log::get(log::kApp).get(), log::get(log::kApp).get());
}

TEST(LogFacility, FileStartsAfreshInsteadOfGrowingPastTheLimit) {
  const TestDir tmp("log_size");
  auto dir = tmp / "logs";
  fs::create_directories(dir);
  // A file found at the limit at start is deleted.
  { std::ofstream(dir / "Quillmoran.log") << std::string(log::kFileLimit, 'x'); }
  log::init(dir);
  EXPECT_EQ(fs::file_size(dir / "Quillmoran.log"), 0u);

  std::string payload(1000, 'a');
  for (int i = 0; i < 60; ++i) log::info(log::kLib, "{}", payload);
  auto size = fs::file_size(dir / "Quillmoran.log");
  EXPECT_LE(size, log::kFileLimit);
  EXPECT_GT(size, 0u);
  // No older copies remain.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  auto text = read_file(dir / "Quillmoran.log");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("[quillmoran_lib][INFO] a"), 22u);  // the file begins with a whole line
  log::init(std::nullopt);
}

// Records of exactly 1,000 bytes (line feed included) into a fresh file: a write that reaches the
// limit is kept; only one that would go past it starts the file again.
TEST(LogFacility, FileIsStartedAgainOnlyPastTheLimit) {
  struct Case {
    int records;
    int kept;  // the last ones, in order
  };
  const std::vector<Case> cases = {{39, 39}, {40, 40}, {41, 1}, {80, 40}, {81, 1}};
  const std::size_t frame =
      log::format_line(std::chrono::system_clock::now(), log::kLib, spdlog::level::info, "").size() + 1;
  ASSERT_LT(frame, 1000u);
  for (const auto& c : cases) {
    const TestDir tmp("log_border");
    const auto dir = tmp / "logs";
    log::init(dir);
    for (int i = 1; i <= c.records; ++i) {
      std::string message = std::to_string(i) + " ";
      message.resize(1000 - frame, 'a');
      log::info(log::kLib, "{}", message);
    }
    log::init(std::nullopt);
    const std::string text = read_file(dir / "Quillmoran.log");
    EXPECT_EQ(text.size(), static_cast<std::size_t>(c.kept) * 1000u) << c.records << " records";
    std::size_t at = 0;
    for (int i = c.records - c.kept + 1; i <= c.records; ++i) {
      at = text.find("[quillmoran_lib][INFO] " + std::to_string(i) + " a", at);
      ASSERT_NE(at, std::string::npos) << c.records << " records: record " << i << " is missing";
    }
  }
}

TEST(LogFacility, FileLinesCarryTheUtcTime) {
  const TestDir tmp("log_utc");
  auto dir = tmp / "logs";
  log::init(dir);
  const std::time_t before = std::time(nullptr);
  log::info(log::kLib, "App setup complete");
  const std::time_t after = std::time(nullptr);
  log::init(std::nullopt);
  const std::string text = read_file(dir / "Quillmoran.log");
  auto utc_prefix = [](std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "[%Y-%m-%d][%H:%M:%S]", &tm);
    return std::string(buf);
  };
  const std::string line_end = "[quillmoran_lib][INFO] App setup complete\n";
  EXPECT_TRUE(text == utc_prefix(before) + line_end || text == utc_prefix(after) + line_end) << text;
}

TEST(LogFacility, FolderAndFileArePrivate) {
  const mode_t old_mask = ::umask(022);
  const TestDir tmp("log_mode");
  const fs::path root = tmp.path();
  // The log comes first: it makes the data folder as well as its own.
  const auto data = root / "dev.quillmoran.app";
  log::init(data / "logs");
  log::info(log::kLib, "Quillmoran starting...");
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / "logs"), 0700u);
  EXPECT_EQ(mode_of(data / "logs" / "Quillmoran.log"), 0600u);
  // Started afresh at the limit: still private.
  for (int i = 0; i < 50; ++i) log::info(log::kLib, "{}", std::string(1000, 'a'));
  EXPECT_LT(fs::file_size(data / "logs" / "Quillmoran.log"), 20000u);
  EXPECT_EQ(mode_of(data / "logs" / "Quillmoran.log"), 0600u);
  log::init(std::nullopt);
  // A file an older run left readable to all is made private when opened.
  ::chmod((data / "logs" / "Quillmoran.log").c_str(), 0644);
  log::init(data / "logs");
  EXPECT_EQ(mode_of(data / "logs" / "Quillmoran.log"), 0600u);
  log::init(std::nullopt);
  ::umask(old_mask);
}

TEST(LogFacility, CreatesTheFolderWithItsParents) {
  const TestDir tmp("log_mkdir");
  auto dir = tmp / "deep" / "logs";
  log::init(dir);
  log::info(log::kLib, "Quillmoran starting...");
  EXPECT_NE(read_file(dir / "Quillmoran.log").find("[quillmoran_lib][INFO] Quillmoran starting...\n"),
            std::string::npos);
  log::init(std::nullopt);
}

TEST(LogEscape, OutsideTextCannotForgeALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\nb", "a\\nb"},
      {"x\r\n[2026-01-01][00:00:00][quillmoran_lib][INFO] forged",
       "x\\r\\n[2026-01-01][00:00:00][quillmoran_lib][INFO] forged"},
      {std::string("nul\0z", 5), "nul\\x00z"},
      {"tab\tq\x1b[31m", "tab\\tq\\x1b[31m"},
      {"héllo 中文", "héllo 中文"},
      // Read as line breaks by some tools.
      {"a\u0085b\u2028c\u2029d", "a\\u0085b\\u2028c\\u2029d"},
      {"csi\u009b31m del\u0080", "csi\\u009b31m del\\u0080"},
      {"\u00a0\u2027\u2030", "\u00a0\u2027\u2030"},
      // Bytes that are not UTF-8 (a lone 0x85 is NEL in Latin-1).
      {"x\x85y\xffz\xe2\x80", "x\\x85y\\xffz\\xe2\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::esc(c.in), c.out) << c.in;
  // Cut on a character boundary.
  EXPECT_EQ(log::esc("中文中文", 7), "中文…");
  EXPECT_EQ(log::esc("abcdef", 3), "abc…");
  EXPECT_EQ(log::esc("abc", 3), "abc");
  EXPECT_EQ(log::esc("ab\ncd", 3), "ab…");  // an escape is not cut in half
  EXPECT_EQ(log::esc("a\u2028", 6), "a…");
}

TEST(LogSecrets, TokenNeverReachesAnOutput) {
  log::Capture cap;
  log::add_secret("tok-3f9a-secret");
  log::info(log::kApp, "start {{\"token\":\"Bearer {}\"}}", "tok-3f9a-secret");
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].find("tok-3f9a-secret"), std::string::npos);
  EXPECT_NE(cap.lines()[0].find("[redacted]"), std::string::npos);
}

TEST(LogSecrets, AValueCutThroughTheTokenLeavesNoPieceOfIt) {
  const std::string token = "qm.tok.7Hq2ZfX9pL4mW8sR1vB6nC3kD5jT0yG.Ea9uK2oI7wQ4rE1tY8uP6aS3dF5gH0jL-Zx";
  log::add_secret(token);
  const TestDir tmp("log_secret");
  auto dir = tmp / "logs";
  log::init(dir);
  log::Capture cap;
  auto pieces_in = [&token](const std::string& text) {
    std::string found;
    for (std::size_t i = 0; i + 8 <= token.size(); ++i)
      if (text.find(token.substr(i, 8)) != std::string::npos) found += token.substr(i, 8) + " ";
    return found;
  };
  // The service's text holds the token after other bytes; the cut falls at every place of the
  // token in turn, also inside a value already cut once (a frame's notation at 200 bytes).
  for (std::size_t before = 120; before <= 290; ++before) {
    const std::string service_text = std::string(before, 'm') + token + " tail";
    log::warn(log::kApp, "WS stream task failed: {}", log::esc("Expected ready, got: " + service_text, 300));
    log::warn(log::kApp, "{}", log::esc("Unexpected: Text(\"" + log::esc(service_text, 200) + "\")", 300));
    // Read at every step: the file starts afresh at its limit.
    ASSERT_EQ(pieces_in(read_file(dir / "Quillmoran.log")), "") << before;
  }
  log::init(std::nullopt);
  for (const auto& l : cap.lines()) EXPECT_EQ(pieces_in(l), "") << l;
  EXPECT_TRUE(cap.contains("[redacted]"));
}
