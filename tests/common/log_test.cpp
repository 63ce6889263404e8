#include <gtest/gtest.h>

#include <fstream>

#include "common/log.h"

namespace fs = std::filesystem;
using namespace qm;

namespace {

fs::path temp_dir(const char* name) {
  auto d = fs::temp_directory_path() / (std::string("qm_log_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(d);
  return d;
}

std::string read(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

}  // namespace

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
  auto dir = temp_dir("size");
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
  auto text = read(dir / "Quillmoran.log");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("[quillmoran_lib][INFO] a"), 22u);  // the file begins with a whole line
  log::init(std::nullopt);
  fs::remove_all(dir);
}

TEST(LogFacility, CreatesTheFolderWithItsParents) {
  auto dir = temp_dir("mkdir") / "deep" / "logs";
  log::init(dir);
  log::info(log::kLib, "Quillmoran starting...");
  EXPECT_NE(read(dir / "Quillmoran.log").find("[quillmoran_lib][INFO] Quillmoran starting...\n"), std::string::npos);
  log::init(std::nullopt);
  fs::remove_all(dir.parent_path().parent_path());
}

TEST(LogEscape, OutsideTextCannotForgeALine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a\nb", "a\\nb"},
      {"x\r\n[2026-01-01][00:00:00][quillmoran_lib][INFO] forged", "x\\r\\n[2026-01-01][00:00:00][quillmoran_lib][INFO] forged"},
      {std::string("nul\0z", 5), "nul\\x00z"},
      {"tab\tq\x1b[31m", "tab\\tq\\x1b[31m"},
      {"héllo 中文", "héllo 中文"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::esc(c.in), c.out) << c.in;
  // Cut on a character boundary.
  EXPECT_EQ(log::esc("中文中文", 7), "中文…");
  EXPECT_EQ(log::esc("abcdef", 3), "abc…");
}

TEST(LogSecrets, TokenNeverReachesAnOutput) {
  log::Capture cap;
  log::add_secret("tok-3f9a-secret");
  log::info(log::kApp, "start {{\"token\":\"Bearer {}\"}}", "tok-3f9a-secret");
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].find("tok-3f9a-secret"), std::string::npos);
  EXPECT_NE(cap.lines()[0].find("[redacted]"), std::string::npos);
}
