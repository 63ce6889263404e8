/*
 * Tests the settings store end to end on the StoreTest fixture. It covers file locations, the
 * exact on-disk and compact JSON forms, the reading rules with their error texts, update_settings
 * as a load-change-save, and how file system errors are reported. It also covers sealing
 * desktop_token with the platform key store. The fixture supplies root_, dir(), a settable clock,
 * a rig that installs platform fakes, and the fake key store keys_, whose set_failure makes it
 * stop answering. Later tests swap key stores mid-test to show which key opens a sealed token and
 * when the stored sealed text is written back byte for byte.
 */
#include "store/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/log.h"
#include "store/file_io.h"
#include "store/paths.h"
#include "store/token_seal.h"
#include "store_fixture.h"

namespace fs = std::filesystem;
using namespace qm;
using namespace qm::store;
using namespace qm::test;

namespace {

// The default record on disk holds 11 keys, one per line with two-space indentation, between the
// braces. That makes thirteen lines with no final newline, in the same key order as the compact
// form.
const char* kDefaultFile =
    "{\n"
    "  \"hotkey\": \"Ctrl+Shift+KeyV\",\n"
    "  \"prompt_words\": [],\n"
    "  \"audio_device\": null,\n"
    "  \"stt_engine\": \"doubao\",\n"
    "  \"history_retention\": \"7d\",\n"
    "  \"desktop_token\": null,\n"
    "  \"user_name\": null,\n"
    "  \"user_phone\": null,\n"
    "  \"user_image\": null,\n"
    "  \"post_process\": false,\n"
    "  \"translate_to\": null\n"
    "}";

// A named alias of the fixture, so the tests report under Settings.
class Settings : public StoreTest {};

}  // namespace

// With a data folder, the settings file sits in root_/data under the app folder and the other
// files in dir(). With no folders, every path falls back to ".". Computing paths creates nothing.
TEST_F(Settings, PathsFollowTheDataFolderAndFallBackToCurrentDirectory) {
  EXPECT_EQ(settings_path(), root_ / "data" / "dev.quillmoran.app" / "settings.json");
  EXPECT_EQ(history_path(), dir() / "history.json");
  EXPECT_EQ(usage_path(), dir() / "usage.json");
  EXPECT_EQ(logs_dir(), dir() / "logs");
  rig_.install(std::make_shared<platform::fake::FakeDirs>(std::nullopt, std::nullopt));
  EXPECT_EQ(settings_path(), fs::path(".") / "settings.json");
  EXPECT_EQ(usage_path(), fs::path(".") / "usage.json");
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(Settings, WithoutADataFolderTheFilesLiveInTheCurrentDirectory) {
  rig_.install(std::make_shared<platform::fake::FakeDirs>(std::nullopt, std::nullopt));
  const fs::path before = fs::current_path();
  // The working directory is restored before any ASSERT, which is why the save result is held in a
  // bool. A failed check would otherwise leave the process in root_.
  fs::current_path(root_);
  AppSettings s;
  s.hotkey = "Alt+KeyC";
  const bool saved = save_settings(s, settings_path()).ok();
  auto back = load_settings(settings_path());
  fs::current_path(before);
  ASSERT_TRUE(saved);
  EXPECT_EQ(back->hotkey, "Alt+KeyC");
  EXPECT_TRUE(fs::exists(root_ / "settings.json"));
}

TEST_F(Settings, ClockFunctions) {
  struct Case {
    double t;
    std::uint64_t now, day;
  };
  // unix_now truncates toward zero and clamps negatives to 0, and current_day is that value
  // divided by 86400. So 86399 gives day 0 and 86400 gives day 1, 1.9 gives 1, and -86400.5 gives
  // 0 and day 0.
  const Case cases[] = {{86399, 86399, 0}, {86400, 86400, 1}, {1.9, 1, 0}, {-1, 0, 0}, {-86400.5, 0, 0}, {0, 0, 0}};
  for (const auto& c : cases) {
    clock_->set_unix(c.t);
    EXPECT_EQ(unix_now(), c.now) << c.t;
    EXPECT_EQ(current_day(), c.day) << c.t;
  }
}

// A missing file reads as defaults without creating the folder. The compact form shows the default
// values in file order.
TEST_F(Settings, MissingFileLoadsDefaultsAndCreatesNothing) {
  auto s = load_settings(settings_path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, AppSettings{});
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(settings_to_compact_json(*s),
            R"({"hotkey":"Ctrl+Shift+KeyV","prompt_words":[],"audio_device":null,"stt_engine":"doubao",)"
            R"("history_retention":"7d","desktop_token":null,"user_name":null,"user_phone":null,"user_image":null,)"
            R"("post_process":false,"translate_to":null})");
}

TEST_F(Settings, DefaultRecordIsWrittenAsThirteenLinesWithoutFinalNewline) {
  ASSERT_TRUE(save_settings(AppSettings{}, settings_path()).ok());
  EXPECT_EQ(read_file(settings_path()), kDefaultFile);
  struct stat st {};
  ASSERT_EQ(::stat(settings_path().c_str(), &st), 0);
  // The file is owner-only, 0600, and so is its folder, 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// In the file, each prompt word sits on its own line at four spaces, the tab is escaped, and UTF-8
// and the slash stay raw. The compact form carries desktop_token as given, while the file holds it
// sealed, as a later test shows.
TEST_F(Settings, FullRecordRoundTripsAndCompactFormKeepsKeyOrder) {
  AppSettings s;
  s.hotkey = "Alt+KeyQ";
  s.prompt_words = {"K8s", "caf\xc3\xa9", "tab\there", "a/b"};
  s.audio_device = "Mic \"USB\"";
  s.stt_engine = "elevenlabs";
  s.history_retention = "forever";
  s.desktop_token = "tok-123";
  s.user_name = "N";
  s.user_phone = "+1 555";
  s.user_image = "https://x/y.png";
  s.post_process = true;
  s.translate_to = "en";
  ASSERT_TRUE(save_settings(s, settings_path()).ok());
  auto text = read_file(settings_path());
  EXPECT_NE(
      text.find("  \"prompt_words\": [\n    \"K8s\",\n    \"caf\xc3\xa9\",\n    \"tab\\there\",\n    \"a/b\"\n  ],"),
      std::string::npos)
      << text;
  auto back = load_settings(settings_path());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(settings_to_compact_json(s),
            "{\"hotkey\":\"Alt+KeyQ\",\"prompt_words\":[\"K8s\",\"caf\xc3\xa9\",\"tab\\there\",\"a/b\"],"
            "\"audio_device\":\"Mic \\\"USB\\\"\",\"stt_engine\":\"elevenlabs\",\"history_retention\":\"forever\","
            "\"desktop_token\":\"tok-123\",\"user_name\":\"N\",\"user_phone\":\"+1 555\","
            "\"user_image\":\"https://x/y.png\",\"post_process\":true,\"translate_to\":\"en\"}");
}

// Rules the cases pin down. A byte order mark is rejected at column 1. Trailing whitespace,
// including \r\n, is allowed, but other trailing text is not. A repeated known field fails, while
// repeated unknown keys are skipped. Key names are case sensitive, so "Hotkey" is unknown. Only
// hotkey is required, and a missing field is reported after the closing brace. Null is accepted
// only where the field is optional. The array form reads fields by position. In the nesting case,
// column 132 is the 127th '[' after the five-character `{"x":`, so together with the object that
// is 128 levels deep.
TEST_F(Settings, ReadingRules) {
  // Twelve elements, one more than the record's 11 fields, so the reader stops at the twelfth and
  // reports trailing characters.
  const std::string twelve = R"(["k",[],null,"doubao","7d",null,null,null,null,false,null,1])";
  const ReadCase cases[] = {
      {"\xEF\xBB\xBF{\"hotkey\":\"a\"}", "expected value at line 1 column 1"},
      {R"({"hotkey":"a"} {})", "trailing characters at line 1 column 16"},
      {R"({"hotkey":"a"}x)", "trailing characters at line 1 column 15"},
      {"{\"hotkey\":\"a\"} \r\n\t ", ""},
      {R"({"hotkey":"a","hotkey":"b"})", "duplicate field `hotkey` at line 1 column 22"},
      {R"({"hotkey":"a","x":1,"x":2})", ""},
      {R"({"hotkey":"a","extra":{"x":[1,2.5e3,null,true,"s\u00e9"]},"Hotkey":5})", ""},
      {"{}", "missing field `hotkey` at line 1 column 2"},
      {"{\n  \"stt_engine\": \"doubao\"\n}", "missing field `hotkey` at line 3 column 1"},
      {R"({"hotkey":"a","audio_device":null})", ""},
      {R"({"hotkey":"a","stt_engine":null})", "invalid type: null, expected a string at line 1 column 31"},
      {R"({"hotkey":null})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"hotkey":5})", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"hotkey":"a","post_process":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 34"},
      {R"({"hotkey":"a","post_process":null})", "invalid type: null, expected a boolean at line 1 column 33"},
      {R"({"hotkey":"a","prompt_words":[1]})", "invalid type: integer `1`, expected a string at line 1 column 31"},
      {R"({"hotkey":"a","prompt_words":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 32"},
      {R"({"hotkey":"a","prompt_words":null})", "invalid type: null, expected a sequence at line 1 column 33"},
      {R"({"hotkey":"a","user_name":-1.5})",
       "invalid type: floating point `-1.5`, expected a string at line 1 column 30"},
      {R"("x")", "invalid type: string \"x\", expected struct AppSettings at line 1 column 3"},
      {R"(["k"])", ""},
      {"[]", "invalid length 0, expected struct AppSettings with 11 elements at line 1 column 2"},
      {twelve, "trailing characters at line 1 column 59"},
      {"{\r\n  \"hotkey\": \"a\",\r\n  \"post_process\": true\r\n}", ""},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"hotkey":"a",})", "trailing comma at line 1 column 15"},
      {R"({"hotkey" "a"})", "expected `:` at line 1 column 11"},
      {R"({"hotkey":"a")", "EOF while parsing an object at line 1 column 13"},
      {R"({"hotkey":"a\q"})", "invalid escape at line 1 column 14"},
      {R"({"hotkey":tru})", "expected ident at line 1 column 14"},
      {R"({"hotkey":"a","extra":01})", "invalid number at line 1 column 24"},
      {R"({"hotkey":"a","extra":1e999})", "number out of range at line 1 column 27"},
      {R"({"x":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded at line 1 column 132"},
      {std::string(2, '[') + std::string(2, ']'), "invalid type: sequence, expected a string at line 1 column 1"},
  };
  // Each case rewrites the same file. An empty expected text marks the inputs that read
  // successfully.
  for (const auto& c : cases) {
    write_file(settings_path(), c.text);
    expect_read(load_settings(settings_path()), c);
  }
}

// Unknown keys are dropped on read, so the next save no longer writes them.
TEST_F(Settings, MissingKeysTakeDefaultsAndUnknownKeysGoAtNextSave) {
  write_file(settings_path(), R"({"hotkey":"Ctrl+KeyA","legacy":{"a":[1]}})");
  auto s = load_settings(settings_path());
  ASSERT_TRUE(s.ok());
  AppSettings expect;
  expect.hotkey = "Ctrl+KeyA";
  EXPECT_EQ(*s, expect);
  ASSERT_TRUE(save_settings(*s, settings_path()).ok());
  EXPECT_EQ(read_file(settings_path()).find("legacy"), std::string::npos);
}

// Invalid UTF-8 fails the whole read with no position. The writer, by contrast, writes replacement
// characters.
TEST_F(Settings, InvalidUtf8FailsTheRead) {
  write_file(settings_path(), "{\"hotkey\":\"\xff\"}");
  auto s = load_settings(settings_path());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "stream did not contain valid UTF-8");
}

// update_settings loads, applies the change and saves, so the other fields and the token come back
// unchanged.
TEST_F(Settings, UpdateChangesOneFieldAndKeepsTheOthers) {
  AppSettings s;
  s.prompt_words = {"alpha"};
  s.desktop_token = "secret-token";
  ASSERT_TRUE(save_settings(s, settings_path()).ok());
  ASSERT_TRUE(update_settings(settings_path(), [](AppSettings& x) { x.stt_engine = "elevenlabs"; }).ok());
  auto back = load_settings(settings_path());
  ASSERT_TRUE(back.ok());
  s.stt_engine = "elevenlabs";
  EXPECT_EQ(*back, s);
}

TEST_F(Settings, UpdateOnMissingFileStartsFromDefaults) {
  ASSERT_TRUE(update_settings(settings_path(), [](AppSettings& x) { x.post_process = true; }).ok());
  AppSettings expect;
  expect.post_process = true;
  EXPECT_EQ(*load_settings(settings_path()), expect);
}

// The load error is returned as is, and the file is not rewritten, so the user's prompt words and
// token stay on disk.
TEST_F(Settings, UpdateOverABrokenFileRefusesWithTheLoadErrorAndKeepsTheFile) {
  const std::string broken = R"({"prompt_words":["mine"],"desktop_token":"t"})";
  write_file(settings_path(), broken);
  auto st = update_settings(settings_path(), [](AppSettings& x) { x.post_process = true; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "missing field `hotkey` at line 1 column 45");
  EXPECT_EQ(read_file(settings_path()), broken);
}

TEST_F(Settings, UnreadableFileDropsTheChange) {
  // Root can open the file despite the permissions, so this test cannot fail the read when run as
  // root.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ASSERT_TRUE(save_settings(AppSettings{}, settings_path()).ok());
  fs::permissions(settings_path(), fs::perms::none);
  auto st = update_settings(settings_path(), [](AppSettings& x) { x.post_process = true; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "Permission denied (os error 13)");
}

TEST_F(Settings, ReadErrorOtherThanMissingIsReported) {
  // Any read error other than a missing file is returned, not taken as defaults: here a folder
  // gives error 21.
  fs::create_directories(settings_path());  // a folder where the file should be
  auto s = load_settings(settings_path());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Is a directory (os error 21)");
  auto st = update_settings(settings_path(), [](AppSettings& x) { x.post_process = true; });
  EXPECT_FALSE(st.ok());
}

// A file in place of the data folder makes creating the folder fail with error 20. Loading treats
// that error as a missing file, while update fails at its save and leaves the blocking file
// untouched.
TEST_F(Settings, FolderThatCannotBeCreatedFailsTheSaveAndWritesNothing) {
  write_file(root_ / "data", "a file where the folder should be");
  auto st = save_settings(AppSettings{}, settings_path());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "Not a directory (os error 20)");
  // A file that cannot exist there is a missing file: the defaults.
  auto loaded = load_settings(settings_path());
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(*loaded, AppSettings{});
  EXPECT_FALSE(update_settings(settings_path(), [](AppSettings&) {}).ok());
  EXPECT_EQ(read_file(root_ / "data"), "a file where the folder should be");
}

// The token never appears on disk in clear, yet loads back intact. A fresh nonce per save makes
// two saves of the same token differ.
TEST_F(Settings, TokenIsSealedOnDiskAndOpensBack) {
  AppSettings s;
  s.desktop_token = "eyJhbGciOi.payload.sig";
  ASSERT_TRUE(save_settings(s, settings_path()).ok());
  auto text = read_file(settings_path());
  EXPECT_EQ(text.find("eyJhbGciOi"), std::string::npos);
  auto back = load_settings(settings_path());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->desktop_token, s.desktop_token);
  // Two saves of one token give two different sealed values (fresh nonce).
  ASSERT_TRUE(save_settings(s, settings_path()).ok());
  EXPECT_NE(read_file(settings_path()), text);
}

// A token stored in clear is still accepted, and the next save seals it.
TEST_F(Settings, ClearTokenFromAnEarlierVersionLoadsAndIsSealedAtNextSave) {
  write_file(settings_path(), R"({"hotkey":"a","desktop_token":"plain-token-abc"})");
  auto s = load_settings(settings_path());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->desktop_token, "plain-token-abc");
  ASSERT_TRUE(update_settings(settings_path(), [](AppSettings& x) { x.user_name = "U"; }).ok());
  EXPECT_EQ(read_file(settings_path()).find("plain-token-abc"), std::string::npos);
  EXPECT_EQ(load_settings(settings_path())->desktop_token, "plain-token-abc");
}

// A different key or a store that does not answer both give no token. A damaged value gives no
// token too. pos + 18 skips the 18 characters of `"desktop_token": "`. The character 20 places
// later is swapped between 'A' and 'B', which changes it whatever it was. looks_sealed accepts the
// undamaged text, so it checks only the form.
TEST_F(Settings, SealedTokenThatDoesNotOpenLoadsAsNoToken) {
  AppSettings s;
  s.desktop_token = "the-token";
  ASSERT_TRUE(save_settings(s, settings_path()).ok());
  const std::string text = read_file(settings_path());
  log::Capture cap;
  rig_.install(std::make_shared<platform::fake::FakeKeyStore>());  // another key
  auto other = load_settings(settings_path());
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->desktop_token, std::nullopt);
  EXPECT_TRUE(cap.contains("could not be opened"));
  // A key store that does not answer gives the reader no token too (the stored value is kept: below).
  rig_.install(keys_);
  keys_->set_failure("keyring locked");
  auto locked = load_settings(settings_path());
  ASSERT_TRUE(locked.ok());
  EXPECT_EQ(locked->desktop_token, std::nullopt);
  keys_->set_failure(std::nullopt);
  auto pos = text.find("\"desktop_token\": \"") + 18;
  std::string damaged = text;
  damaged[pos + 20] = damaged[pos + 20] == 'A' ? 'B' : 'A';
  write_file(settings_path(), damaged);
  EXPECT_EQ(load_settings(settings_path())->desktop_token, std::nullopt);
  EXPECT_TRUE(looks_sealed(text.substr(pos, text.find('"', pos) - pos)));
}

namespace {

// The stored value of "desktop_token" as the file holds it.
std::string stored_token(const fs::path& settings) {
  // Same reading as in the outage tests: the raw value text from the pretty layout, with quotes
  // kept and a trailing comma dropped.
  const std::string text = read_file(settings);
  const std::string key = "\"desktop_token\": ";
  auto pos = text.find(key);
  if (pos == std::string::npos) return "(no key)";
  pos += key.size();
  std::string value = text.substr(pos, text.find('\n', pos) - pos);
  if (!value.empty() && value.back() == ',') value.pop_back();
  return value;
}

}  // namespace

// While the store does not answer, the token loads as absent and the compact form shows null.
// Exactly one warning is logged, naming the store's failure. Both update_settings and
// save_settings still write the sealed text back unchanged. When the store answers again, the
// token opens and the later changes are kept.
TEST_F(Settings, KeyStoreThatDoesNotAnswerKeepsTheSealedTokenAcrossSaves) {
  const std::string token = "tok-kept-across-outage-41d7";
  AppSettings s;
  s.desktop_token = token;
  s.user_name = "Dana";
  ASSERT_TRUE(save_settings(s, settings_path()).ok());
  const std::string sealed = stored_token(settings_path());
  // The substr drops the surrounding quotes of the JSON string.
  ASSERT_TRUE(looks_sealed(sealed.substr(1, sealed.size() - 2)));

  keys_->set_failure("Could not connect: No such file or directory");
  log::Capture cap;
  auto during = load_settings(settings_path());
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(during->desktop_token, std::nullopt);
  EXPECT_NE(settings_to_compact_json(*during).find("\"desktop_token\":null"), std::string::npos);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_NE(cap.lines()[0].find("[WARN]"), std::string::npos);
  EXPECT_NE(cap.lines()[0].find("signed out for now"), std::string::npos) << cap.lines()[0];
  EXPECT_NE(cap.lines()[0].find("Could not connect"), std::string::npos) << cap.lines()[0];
  // Setting changes, through both ways of saving, write the stored text back byte for byte.
  ASSERT_TRUE(update_settings(settings_path(), [](AppSettings& x) { x.hotkey = "Alt+KeyQ"; }).ok());
  EXPECT_EQ(stored_token(settings_path()), sealed);
  auto again = load_settings(settings_path());
  ASSERT_TRUE(again.ok());
  again->post_process = true;
  ASSERT_TRUE(save_settings(*again, settings_path()).ok());
  EXPECT_EQ(stored_token(settings_path()), sealed);
  EXPECT_FALSE(keys_->key() == std::nullopt);  // the one key, made at the first save
  for (const auto& line : cap.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;

  keys_->set_failure(std::nullopt);
  auto back = load_settings(settings_path());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->desktop_token, token);
  EXPECT_EQ(back->hotkey, "Alt+KeyQ");
  EXPECT_TRUE(back->post_process);
}

// Loaded without a key, the record holds the sealed text in place of the token. A setting change
// or a copy keeps that text. Giving desktop_token any value, even an empty one, or replacing the
// whole record drops it. The store answers again before the save, so a kept text is written back
// and opens to the old token, while a new token is sealed fresh.
TEST_F(Settings, GivingTheTokenAnyValueDropsTheKeptSealedText) {
  const std::string token = "tok-old-77aa";
  struct Case {
    const char* name;
    std::function<void(AppSettings&)> change;
    std::optional<std::string> after;  // the token once the key store answers again
  };
  const Case cases[] = {
      {"a setting change", [](AppSettings& x) { x.hotkey = "Alt+KeyZ"; }, token},
      {"a copy of the record", [](AppSettings& x) { x = AppSettings(x); }, token},
      {"reset", [](AppSettings& x) { x.desktop_token.reset(); }, std::nullopt},
      {"none", [](AppSettings& x) { x.desktop_token = std::nullopt; }, std::nullopt},
      {"braces", [](AppSettings& x) { x.desktop_token = {}; }, std::nullopt},
      {"an empty optional", [](AppSettings& x) { x.desktop_token = std::optional<std::string>(); }, std::nullopt},
      {"a fresh record", [](AppSettings& x) { x = AppSettings{}; }, std::nullopt},
      {"a new sign-in", [](AppSettings& x) { x.desktop_token = "tok-new"; }, "tok-new"},
  };
  for (const auto& c : cases) {
    AppSettings s;
    s.desktop_token = token;
    ASSERT_TRUE(save_settings(s, settings_path()).ok());
    keys_->set_failure("keyring away");
    auto during = load_settings(settings_path());
    ASSERT_TRUE(during.ok());
    // kept_text reports whether the absent token still carries the stored sealed text.
    ASSERT_TRUE(during->desktop_token.kept_text()) << c.name;
    c.change(*during);
    keys_->set_failure(std::nullopt);  // so that a new token can be sealed
    ASSERT_TRUE(save_settings(*during, settings_path()).ok()) << c.name;
    EXPECT_EQ(load_settings(settings_path())->desktop_token, c.after) << c.name;
  }
}

// A store with two keys lists the first, the keyring's, ahead of the second, the file's. A token
// sealed with either key opens, and saves seal with the first. set_failure on this fake takes only
// the first key away. Text that no key on hand can open is kept while a key is away, but it
// becomes null once every key answered and none opened it.
TEST_F(Settings, EveryKeyOfTheStoreIsTriedBeforeGivingUp) {
  platform::TokenKey keyring{}, file{};
  keyring.fill(0x11);
  file.fill(0x22);
  auto seal_with = [&](const platform::TokenKey& k, const std::string& token) {
    rig_.install(std::make_shared<platform::fake::FakeKeyStore>(k));
    AppSettings s;
    s.desktop_token = token;
    ASSERT_TRUE(save_settings(s, settings_path()).ok());
  };
  auto both = std::make_shared<platform::fake::FakeKeyStore>(keyring);
  both->add_key(file);

  // Sealed with the second key (during an outage): opens with the first one back, and the next
  // save seals with the first.
  seal_with(file, "tok-file");
  rig_.install(both);
  EXPECT_EQ(load_settings(settings_path())->desktop_token, "tok-file");
  // Reinstalling a store with only the first key proves that this update resealed the token with
  // it.
  ASSERT_TRUE(update_settings(settings_path(), [](AppSettings& x) { x.hotkey = "Alt+KeyX"; }).ok());
  rig_.install(std::make_shared<platform::fake::FakeKeyStore>(keyring));
  EXPECT_EQ(load_settings(settings_path())->desktop_token, "tok-file");

  // With the first away, the second still opens what it sealed, and what it cannot open is kept.
  both->set_failure("keyring away");
  seal_with(file, "tok-file-2");
  rig_.install(both);
  EXPECT_EQ(load_settings(settings_path())->desktop_token, "tok-file-2");
  seal_with(keyring, "tok-keyring");
  rig_.install(both);
  const std::string sealed = stored_token(settings_path());
  auto during = load_settings(settings_path());
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(during->desktop_token, std::nullopt);
  ASSERT_TRUE(save_settings(*during, settings_path()).ok());
  EXPECT_EQ(stored_token(settings_path()), sealed);
  both->set_failure(std::nullopt);
  EXPECT_EQ(load_settings(settings_path())->desktop_token, "tok-keyring");

  // Every place answered and none opens it: signed out, and the next save writes null.
  rig_.install(std::make_shared<platform::fake::FakeKeyStore>(file));
  log::Capture cap;
  auto gone = load_settings(settings_path());
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(gone->desktop_token, std::nullopt);
  EXPECT_TRUE(cap.contains("could not be opened (wrong key or damaged value)"));
  ASSERT_TRUE(save_settings(*gone, settings_path()).ok());
  EXPECT_EQ(stored_token(settings_path()), "null");
}

// A seal that fails makes the save fail with the store's error text and leaves the previous file
// as it was.
TEST_F(Settings, FailedSealFailsTheSaveAndWritesNothing) {
  ASSERT_TRUE(save_settings(AppSettings{}, settings_path()).ok());
  keys_->set_failure("no keyring");
  AppSettings s;
  s.desktop_token = "t0k";
  auto st = save_settings(s, settings_path());
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text().find("no keyring"), std::string::npos);
  EXPECT_EQ(read_file(settings_path()), kDefaultFile);
  // Without a token nothing needs the key.
  EXPECT_TRUE(save_settings(AppSettings{}, settings_path()).ok());
}

// The token stays out of the log through a save and a load, and out of the error for a broken
// file. Even a warning that formats the token directly is logged with [redacted] in its place.
TEST_F(Settings, TokenNeverReachesTheLog) {
  const std::string token = "tok-NEVER-LOGGED-8f3a";
  AppSettings s;
  s.desktop_token = token;
  log::Capture cap;
  ASSERT_TRUE(save_settings(s, settings_path()).ok());
  ASSERT_TRUE(load_settings(settings_path()).ok());
  // A broken file around the token (no "hotkey") fails the read without the token in the error,
  // and a line that does carry it is redacted.
  write_file(settings_path(), "{\"desktop_token\":\"" + token + "\"}");
  auto broken = load_settings(settings_path());
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text().find(token), std::string::npos);
  EXPECT_FALSE(update_settings(settings_path(), [](AppSettings&) {}).ok());
  log::warn(log::kStore, "echo {}", token);
  for (const auto& line : cap.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
  EXPECT_TRUE(cap.contains("[redacted]"));
}
