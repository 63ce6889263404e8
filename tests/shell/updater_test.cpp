// The update check and the updater: version order, minisign signatures made at test time by the
// minisign tool, the manifest and the package served by the project's TLS test service, and the
// install into a copy of the program.
#include "shell/updater.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.h"
#include "fixtures/run_command.h"
#include "shell/account_fixture.h"
#include "shell/minisign.h"
#include "shell/update_check.h"
#include "shell/updater_plugin.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HttpReply;
using namespace std::chrono_literals;

// Encodes bytes as standard padded base64, the form of both the configured key and the manifest's
// signature. libsodium's length counts room for a terminating NUL, so 3 bytes give a buffer of 5:
// four characters plus the NUL that is cut off below.
std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}
// Decodes standard padded base64. The buffer is sized to the text because decoding never grows it
// (4 characters give at most 3 bytes). A decode failure is only a non-fatal expectation, so the
// caller carries on with whatever was decoded.
std::string unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  // With no ignore set and no end pointer, any stray character or any unconsumed text makes the
  // call return nonzero and fails the test.
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                              nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // Trims the buffer to the byte count the decoder reports, e.g. 8 characters to 6 bytes.
  out.resize(len);
  return out;
}

// Two key pairs made by the minisign tool, once per run, and signing with them.
struct Keys {
  // The temporary directory that holds the four key files, shared by every test in the process.
  fs::path dir;
  std::string ours;    // the configured form: base64 of the public-key file
  std::string theirs;  // another key
  // Paths of the secret key files that sign() passes to minisign with -s.
  fs::path our_secret, their_secret;
};

// The function-local static is built once per process on first use, so both key pairs are
// generated at most once and every test signs and verifies with the same keys.
const Keys& keys() {
  static const Keys k = [] {
    Keys k;
    // mkdtemp rewrites the trailing X's in place, so the template must be a writable array rather
    // than a string literal.
    char tmpl[] = "/tmp/qm-minisign-XXXXXX";
    k.dir = mkdtemp(tmpl);
    // -G generates a pair and -W leaves the secret key without a password, so later signing needs
    // no prompt; the paths are single-quoted for the shell and stderr is folded into the output
    // for the failure message.
    for (const char* name : {"ours", "theirs"}) {
      const auto [out, rc] = testing::run("minisign -G -W -p '" + (k.dir / name).string() + ".pub' -s '" +
                                          (k.dir / name).string() + ".key' 2>&1");
      // A non-fatal failure: the lambda still goes on to read the files that should have been
      // written.
      if (rc != 0) ADD_FAILURE() << "minisign -G failed: " << out;
    }
    // The configured form is the whole .pub file in base64, untrusted comment line included, not
    // only the key line.
    k.ours = b64(read_file(k.dir / "ours.pub"));
    k.theirs = b64(read_file(k.dir / "theirs.pub"));
    k.our_secret = k.dir / "ours.key";
    k.their_secret = k.dir / "theirs.key";
    return k;
  }();
  return k;
}

// The manifest's form of a signature of `file`: base64 of the .minisig file.
std::string sign(const fs::path& file, const fs::path& secret, bool legacy = false,
                 const std::string& comment = "timestamp:1700000000\tfile:quillmoran") {
  // The signature file sits beside the signed file under minisign's usual name; it exists only for
  // the length of this call.
  const fs::path sig = file.string() + ".minisig";
  // -l selects minisign's legacy format, which signs the file itself instead of its hash; -x names
  // the output file and -t sets the trusted comment, which the global signature covers.
  const auto [out, rc] =
      testing::run("minisign -S " + std::string(legacy ? "-l " : "") + "-s '" + secret.string() + "' -m '" +
                   file.string() + "' -x '" + sig.string() + "' -t '" + comment + "' 2>&1");
  EXPECT_EQ(rc, 0) << out;
  // The .minisig text is read, the file removed so no signature is left beside the package, and
  // the text returned in base64 as the manifest carries it.
  const std::string text = read_file(sig);
  fs::remove(sig);
  return b64(text);
}

// The signature with one change to its decoded lines (index 1: the signature, 2: trusted comment).
std::string altered(const std::string& signature, int line, const std::function<void(std::string&)>& change) {
  std::string text = unb64(signature);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each newline ends a line; a final piece without one is still kept, and a trailing newline
  // yields no empty entry, e.g. "a\nb\n" gives {"a", "b"}.
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  if (line == 1) {
    std::string raw = unb64(lines[1]);
    change(raw);
    lines[1] = b64(raw);
  } else {
    change(lines[static_cast<std::size_t>(line)]);
  }
  std::string out;
  // Every line is written back with a newline, so the result ends with one whatever the input did.
  for (const auto& l : lines) out += l + "\n";
  return b64(out);
}

// The 8-byte key id of a configured key.
std::string key_id_of(const std::string& configured) {
  const std::string text = unb64(configured);
  // The text after the first newline, cut at the next one, is the base64 key line.
  std::string line = text.substr(text.find('\n') + 1);
  line = line.substr(0, line.find('\n'));
  // The decoded key line starts with a 2-byte algorithm id followed by the 8-byte key id.
  return unb64(line).substr(2, 8);
}

// A 300 KiB package (307200 bytes) whose content depends only on the index, so every call returns
// the same bytes and a signature made from one call matches another.
std::string package_bytes() {
  std::string p(300 * 1024, '\0');
  // Unsigned arithmetic keeps the product defined; truncating to char gives varied bytes, so a
  // single flipped byte anywhere changes the content.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<char>((i * 2654435761u) >> 13);
  return p;
}

// --- versions ----------------------------------------------------------------------------------
TEST(UpdateVersions, SemanticVersionOrder) {
  // Each pair of neighbours must compare strictly ascending: numbers compare by value (0.2.9 <
  // 0.2.10, 2.0.0 < 10.0.0), a pre-release sits below its release, a shorter identifier list below
  // a longer one (alpha < alpha.1), numeric identifiers below alphanumeric ones and by value
  // (beta.2 < beta.11).
  const std::vector<std::string> ascending = {"0.2.8",      "0.2.9-rc.1",   "0.2.9",         "0.2.10",
                                              "0.10.0",     "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                                              "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                                              "1.0.0",      "2.0.0",        "10.0.0"};
  // Writing the bound as i + 1 < size avoids the unsigned wrap that size - 1 would give on an
  // empty list.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    const auto a = shell::SemVer::parse(ascending[i]), b = shell::SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    // Both < and > are checked, so each operator is tested on its own rather than one being taken
    // to follow from the other.
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a);
  }
  // Build metadata after '+' takes no part in comparison, so differing builds are equal.
  EXPECT_EQ(*shell::SemVer::parse("1.2.3+build.1"), *shell::SemVer::parse("1.2.3+other"));
  // Refused forms include missing or extra parts, leading zeros in numeric parts or numeric
  // pre-release identifiers, empty pre-release, build or identifier, letters, a leading 'v' or
  // space and a sign; the check rows below still offer "v1.0.0", so that prefix is met before this
  // parser.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "a.b.c",
                          "1.2.3+", "v1.2.3", " 1.2.3", "1.2.-3"})
    EXPECT_FALSE(shell::SemVer::parse(bad)) << bad;
}

// --- signatures --------------------------------------------------------------------------------
class MinisignTest : public StoreTest {
 protected:
  // Always writes to the same path, so each call replaces the previous content; the loop below
  // relies on this to verify each row's bytes from the file.
  fs::path file(const std::string& bytes) {
    const fs::path p = root_ / "pkg";
    write_file(p, bytes);
    return p;
  }
};

// Three signatures over the same bytes: the default prehashed form, the legacy form and one made
// with the other key.
TEST_F(MinisignTest, VerifiesBothFormsAndRefusesEveryChange) {
  const auto key = shell::parse_minisign_key(keys().ours);
  ASSERT_TRUE(key.ok()) << key.error().text();
  const std::string data = package_bytes();
  const auto pkg = file(data);
  const std::string prehashed = sign(pkg, keys().our_secret);
  const std::string legacy = sign(pkg, keys().our_secret, true);
  const std::string foreign = sign(pkg, keys().their_secret);

  const std::string mismatch = "The update package does not match its signature";
  const std::string comment = "The trusted comment of the update signature does not verify";
  struct Row {
    std::string name;
    std::string signature;
    std::string data;
    std::string error;  // empty: verifies
  };
  // A copy of the package differing in a single bit at offset 1234.
  std::string flipped = data;
  flipped[1234] ^= 0x01;
  // The last row copies our key id into the other key's signature, so the key id check passes and
  // only the signature check can refuse it, giving the mismatch rather than the other-key message;
  // offset 40 of the raw signature lies in its 64 signature bytes, which start at 10.
  const std::vector<Row> rows = {
      {"prehashed", prehashed, data, ""},
      {"legacy", legacy, data, ""},
      {"package byte flipped (prehashed)", prehashed, flipped, mismatch},
      {"package byte flipped (legacy)", legacy, flipped, mismatch},
      {"signature byte flipped", altered(prehashed, 1, [](std::string& raw) { raw[40] ^= 0x20; }), data, mismatch},
      {"trusted comment changed",
       altered(prehashed, 2, [](std::string& line) { line.back() = line.back() == 'x' ? 'y' : 'x'; }), data, comment},
      {"another key", foreign, data, "The update was signed with another key"},
      {"key id changed to ours, signature theirs",
       altered(foreign, 1, [](std::string& raw) { raw.replace(2, 8, key_id_of(keys().ours)); }), data, mismatch},
  };
  for (const auto& row : rows) {
    const auto sig = shell::parse_minisign_signature(row.signature);
    ASSERT_TRUE(sig.ok()) << row.name << ": " << sig.error().text();
    // The in-memory and the file checks must agree on every row; the file check gets the data's
    // exact size as its bound, which is allowed, so a legacy row is not refused for size.
    const auto in_memory = shell::verify_minisign(*key, *sig, row.data);
    const auto on_disk = shell::verify_minisign_file(*key, *sig, file(row.data), row.data.size());
    if (row.error.empty()) {
      EXPECT_TRUE(in_memory.ok()) << row.name << ": " << in_memory.error().text();
      EXPECT_TRUE(on_disk.ok()) << row.name << ": " << on_disk.error().text();
    } else {
      // Asserting failure first keeps error() from being read on a result that succeeded.
      ASSERT_FALSE(in_memory.ok()) << row.name;
      ASSERT_FALSE(on_disk.ok()) << row.name;
      EXPECT_EQ(in_memory.error().text(), row.error) << row.name;
      EXPECT_EQ(on_disk.error().text(), row.error) << row.name;
    }
  }
  // What minisign itself says about the prehashed signature (an independent check of the tool).
  write_file(root_ / "pkg.minisig", unb64(prehashed));
  write_file(root_ / "ours.pub", unb64(keys().ours));
  EXPECT_EQ(testing::run("minisign -V -q -p '" + (root_ / "ours.pub").string() + "' -m '" + pkg.string() + "'").second,
            0);
}

// The legacy form is checked on the whole file in memory: a file above the bound is refused unread,
// while the prehashed form reads any size in pieces.
TEST_F(MinisignTest, ALegacySignedFileAboveTheBoundIsRefusedUnread) {
  // The bound only limits the legacy form, which is checked on the whole file in memory.
  const auto key = shell::parse_minisign_key(keys().ours);
  ASSERT_TRUE(key.ok()) << key.error().text();
  const std::string data = package_bytes();
  const auto pkg = file(data);
  const auto legacy = shell::parse_minisign_signature(sign(pkg, keys().our_secret, true));
  const auto prehashed = shell::parse_minisign_signature(sign(pkg, keys().our_secret));
  ASSERT_TRUE(legacy.ok() && prehashed.ok());
  const std::uint64_t size = data.size();
  struct Row {
    // A reference member: the rows point at the parsed signatures above, which outlive the table.
    const shell::MinisignSignature& sig;
    std::uint64_t bound;
    std::string error;  // empty: verifies
  };
  // The bound is inclusive: a bound equal to the size passes, one byte less is refused, e.g.
  // 307200 bytes against 307199 gives "more than 307199 bytes"; a prehashed signature passes even
  // with a bound of 0.
  const std::vector<Row> rows = {
      {*legacy, size, ""},
      {*legacy, size - 1,
       "The update package is too large for its legacy signature: more than " + std::to_string(size - 1) + " bytes"},
      {*legacy, 0, "The update package is too large for its legacy signature: more than 0 bytes"},
      {*prehashed, 0, ""},
  };
  for (const auto& row : rows) {
    const auto st = shell::verify_minisign_file(*key, row.sig, pkg, row.bound);
    if (row.error.empty()) {
      EXPECT_TRUE(st.ok()) << row.bound << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.ok()) << row.bound;
      EXPECT_EQ(st.error().text(), row.error);
    }
  }
}

// Every malformed key must give the one same message, whatever part of it is wrong.
TEST_F(MinisignTest, RefusesMalformedKeysAndSignatures) {
  // The real key line with its trailing newline, used to build a key that differs from a good one
  // only in its first line.
  const std::string key_text = unb64(keys().ours);
  const std::string key_line = key_text.substr(key_text.find('\n') + 1);
  // The bad keys: empty, not base64, a single line, a key line decoding to 32 bytes instead of 42,
  // one of the right length under another algorithm id than minisign's "Ed", and a first line that
  // is not an untrusted comment.
  for (const std::string& bad :
       {std::string(""), std::string("not base64!"), b64("just one line\n"),
        b64("untrusted comment: x\n" + b64("Ed" + std::string(30, 'k')) + "\n"),
        b64("untrusted comment: x\n" + b64("Xd" + std::string(40, 'k')) + "\n"), b64("comment: x\n" + key_line)}) {
    auto k = shell::parse_minisign_key(bad);
    ASSERT_FALSE(k.ok()) << bad;
    EXPECT_EQ(k.error().text(), "The configured update key is not a valid minisign public key");
  }
  // A tiny package is enough here, since only the form of the signature is under test.
  const auto pkg = file("data");
  const std::string good = sign(pkg, keys().our_secret);
  const std::string text = unb64(good);
  // The bad signatures: not base64, two lines only, the global signature line dropped (rfind from
  // size - 2 finds the newline ending the third line, so +1 keeps three lines), the algorithm id
  // changed, the raw signature one byte short, and a trusted comment line that no longer starts
  // with its prefix.
  for (const std::string& bad :
       {std::string("%%%"), b64("only\ntwo lines\n"), b64(text.substr(0, text.rfind('\n', text.size() - 2) + 1)),
        altered(good, 1, [](std::string& raw) { raw[1] = 'X'; }),
        altered(good, 1, [](std::string& raw) { raw.pop_back(); }),
        altered(good, 2, [](std::string& line) { line = "untrusted " + line; })}) {
    auto s = shell::parse_minisign_signature(bad);
    // The decoded form is printed, which reads far better than its base64.
    ASSERT_FALSE(s.ok()) << unb64(bad);
    EXPECT_EQ(s.error().text(), "The update signature is not a valid minisign signature");
  }
}

// --- the updater against the test service ------------------------------------------------------
HttpReply redirect(int status, std::string location) {
  HttpReply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  r.body = "moved";
  return r;
}

// Builds on the account fixture's root_ and TLS test service svc_; each row that needs fresh
// routes and an empty request log replaces svc_.
class UpdaterTest : public AccountTest {
 public:  // the tables' setup functions reach in
  // The program's folder holds only the program, "old program" with mode 0755, which the install
  // tests compare against; the package is written under root_, outside that folder, so sign() has
  // a file without adding to the folder's listing.
  void SetUp() override {
    AccountTest::SetUp();
    app_dir_ = root_ / "app";
    fs::create_directories(app_dir_);
    exe_ = app_dir_ / "quillmoran";
    write_file(exe_, "old program");
    fs::permissions(exe_, fs::perms(0755));
    package_ = package_bytes();
    write_file(root_ / "package", package_);
  }

  // The default argument calls keys() at each call; trust is reset so only the test CA is added,
  // and the check and stall time-outs are set to 10 s and 2 s unless a row changes them.
  shell::UpdaterEnv updater_env(std::string pubkey = keys().ours) const {
    shell::UpdaterEnv e;
    e.config.endpoints = {svc_->origin() + "/latest.json"};
    e.config.pubkey = std::move(pubkey);
    e.config.current_version = "0.2.9";
    e.trust = {};
    e.trust.extra_ca_pem = testing::test_certs().ca_text();
    e.timings.update_check_timeout = 10000ms;
    e.timings.download_stall_timeout = 2000ms;
    return e;
  }

  // A manifest with one platform entry; an empty url means the service's own download path, and
  // the default target is the platform the check looks up, as the rows with another target show.
  std::string manifest(const std::string& version, const std::string& signature, const std::string& url = "",
                       const std::string& target = "linux-x86_64") const {
    json m = {
        {"version", version},
        {"notes", "Fixes"},
        {"pub_date", "2026-01-02T03:04:05Z"},
        {"platforms",
         {{target, {{"url", url.empty() ? svc_->origin() + "/download/quillmoran" : url}, {"signature", signature}}}}}};
    return m.dump();
  }
  // Serves the manifest and the package at the paths the manifest names; an empty package is
  // passed where the test never fetches it.
  void serve(const std::string& manifest_text, std::string package) const {
    HttpReply m;
    m.body = manifest_text;
    m.headers = {{"Content-Type", "application/json"}};
    svc_->set_http_route("GET", "/latest.json", m);
    HttpReply p;
    p.body = std::move(package);
    svc_->set_http_route("GET", "/download/quillmoran", p);
  }
  // Counts only requests for the exact download path: a package reached through a redirect to
  // another path is not counted.
  int package_requests() const {
    int n = 0;
    for (const auto& r : svc_->http_requests()) n += r.target == "/download/quillmoran";
    return n;
  }
  // Only the program is in its folder: no update file was left behind.
  std::vector<std::string> app_files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(app_dir_)) out.push_back(e.path().filename().string());
    return out;
  }

  // The program's folder and its file, set anew for each test in SetUp.
  fs::path app_dir_, exe_;
  // The package bytes, also on disk under root_ for signing.
  std::string package_;
};

// Each row runs the check against a fresh service and requires exactly two log lines: the start
// line, then the answer as INFO or the failure as ERROR.
TEST_F(UpdaterTest, CheckForUpdatesAnswersAndLogs) {
  struct Row {
    std::string name;
    std::function<void(UpdaterTest&)> setup;
    std::string answer;  // empty: a failure
    std::string error;   // the failure's text, or its start when it ends with "..."
    std::function<void(shell::UpdaterEnv&)> change = {};
    std::chrono::milliseconds within{0};  // the outcome comes sooner than this; 0: not timed
  };
  // Builds a setup that serves only the manifest, with a raw body and status and no JSON content
  // type; the body is captured by value so it outlives the call that made the lambda.
  auto serve_manifest = [](std::string body, int status = 200) {
    return [body, status](UpdaterTest& t) {
      HttpReply r;
      r.status = status;
      r.body = body;
      t.svc_->set_http_route("GET", "/latest.json", r);
    };
  };
  // The check answers with this placeholder in every row, so it only requires a signature to be
  // present and leaves verifying it to the download.
  const std::string sig = "c2ln";
  // The current version is 0.2.9, so 0.2.9-rc.1 counts as older; with the same version and no
  // entry for this platform the check still answers up to date, so the platform is looked up only
  // for a newer version.
  const std::vector<Row> rows = {
      {"newer", [&](UpdaterTest& t) { t.serve(t.manifest("9.9.9", sig), t.package_); }, "Update available: 9.9.9", ""},
      {"newer patch", [&](UpdaterTest& t) { t.serve(t.manifest("0.2.10", sig), t.package_); },
       "Update available: 0.2.10", ""},
      {"pre-release of a newer minor", [&](UpdaterTest& t) { t.serve(t.manifest("0.3.0-beta.1", sig), ""); },
       "Update available: 0.3.0-beta.1", ""},
      {"with a v", [&](UpdaterTest& t) { t.serve(t.manifest("v1.0.0", sig), ""); }, "Update available: v1.0.0", ""},
      {"same", [&](UpdaterTest& t) { t.serve(t.manifest("0.2.9", sig), ""); }, "Already up to date", ""},
      {"older", [&](UpdaterTest& t) { t.serve(t.manifest("0.2.8", sig), ""); }, "Already up to date", ""},
      {"our pre-release", [&](UpdaterTest& t) { t.serve(t.manifest("0.2.9-rc.1", sig), ""); }, "Already up to date",
       ""},
      {"same, no entry for us", serve_manifest(R"({"version":"0.2.9","platforms":{}})"), "Already up to date", ""},
      {"404", serve_manifest("", 404), "", "Update check failed: The update server answered with status 404"},
      {"not JSON", serve_manifest("<html>"), "",
       "Update check failed: The update manifest could not be read: error decoding response body: ..."},
      {"no version", serve_manifest(R"({"platforms":{}})"), "",
       "Update check failed: The update manifest has no version"},
      {"version not semantic", serve_manifest(R"({"version":"nine"})"), "",
       "Update check failed: The update manifest's version is not a semantic version: nine"},
      {"newer, no entry for us", [&](UpdaterTest& t) { t.serve(t.manifest("9.9.9", sig, "", "windows-x86_64"), ""); },
       "", "Update check failed: The update manifest has no package for linux-x86_64"},
      {"newer, no signature",
       serve_manifest(R"({"version":"9.9.9","platforms":{"linux-x86_64":{"url":"https://x/y"}}})"), "",
       "Update check failed: The update manifest gives no signature for the linux-x86_64 package"},
      {"newer, package over http", [&](UpdaterTest& t) { t.serve(t.manifest("9.9.9", sig, "http://localhost/p"), ""); },
       "", "Update check failed: The update package address must be an https address: http://localhost/p"},
      {"no answer in time",
       [](UpdaterTest& t) {
         HttpReply r;
         r.delay = 4s;
         t.svc_->set_http_route("GET", "/latest.json", r);
       },
       "", "Update check failed: Could not fetch the update manifest: Operation timed out..."},
      {"first endpoint closed, the next one answers",
       [&](UpdaterTest& t) { t.serve(t.manifest("9.9.9", sig), t.package_); }, "Update available: 9.9.9", "",
       [](shell::UpdaterEnv& e) {
         // A closed port is put before the working endpoint: the check moves on to the next
         // endpoint and succeeds there.
         e.config.endpoints.insert(e.config.endpoints.begin(),
                                   "https://localhost:" + std::to_string(closed_port()) + "/latest.json");
       }},
      // Each hop gets what is left of the time-out: the second one only 300 ms.
      {"two redirect hops of 700 ms in 1 s",
       [&](UpdaterTest& t) {
         // With a 1 s time-out the first hop uses 700 ms and leaves 300 ms; had the second hop
         // been given a fresh second it would answer at about 1.4 s and the check would succeed,
         // so the time-out error shows the remaining time is what is passed on.
         HttpReply first = redirect(302, "/next/latest.json");
         first.delay = 700ms;
         t.svc_->set_http_route("GET", "/latest.json", first);
         HttpReply second;
         second.body = t.manifest("9.9.9", sig);
         second.delay = 700ms;
         t.svc_->set_http_route("GET", "/next/latest.json", second);
       },
       "", "Update check failed: Could not fetch the update manifest: Operation timed out...",
       [](shell::UpdaterEnv& e) { e.timings.update_check_timeout = 1000ms; }, 1900ms},
  };
  // A fresh service for each row, so neither routes nor the request log carry over from the row
  // before.
  for (const auto& row : rows) {
    svc_ = std::make_unique<testing::WsTestService>();
    row.setup(*this);
    auto e = updater_env();
    // This row keys its time-out on the name instead of a change function.
    if (row.name == "no answer in time") e.timings.update_check_timeout = 1500ms;
    if (row.change) row.change(e);
    // Collects the log lines written while it is alive, so the check's two lines can be inspected.
    log::Capture cap;
    const auto started = std::chrono::steady_clock::now();
    auto r = shell::check_for_updates(e);
    const auto took = std::chrono::steady_clock::now() - started;
    if (row.within.count() > 0) {
      EXPECT_LT(took, row.within) << row.name << ": " << std::chrono::duration<double>(took).count() << " s";
    }
    const auto lines = cap.lines();
    // Exactly two lines: more would mean the check logged something besides its start and outcome.
    ASSERT_EQ(lines.size(), 2u) << row.name;
    EXPECT_NE(lines[0].find("[quillmoran_lib][INFO] Checking for updates..."), std::string::npos) << lines[0];
    if (!row.answer.empty()) {
      ASSERT_TRUE(r.ok()) << row.name << ": " << r.error().text();
      EXPECT_EQ(*r, json(row.answer)) << row.name;
      EXPECT_NE(lines[1].find("[quillmoran_lib][INFO] " + row.answer), std::string::npos) << lines[1];
    } else {
      ASSERT_FALSE(r.ok()) << row.name << ": answered " << r->dump();
      // An expected text ending in "..." is matched as a prefix, e.g. "...body: ..." keeps
      // "...body: " and compares the start of the actual text; rfind(expected, 0) == 0 is a
      // starts-with test.
      const bool prefix = row.error.size() > 3 && row.error.substr(row.error.size() - 3) == "...";
      const std::string expected = prefix ? row.error.substr(0, row.error.size() - 3) : row.error;
      if (prefix) {
        EXPECT_EQ(r.error().text().rfind(expected, 0), 0u) << row.name << ": " << r.error().text();
      } else {
        EXPECT_EQ(r.error().text(), expected) << row.name;
      }
      // The failure is logged with its full text under the ERROR tag.
      EXPECT_NE(lines[1].find("[quillmoran_lib][ERROR] " + r.error().text()), std::string::npos) << lines[1];
    }
    // Checked after every row, the answered ones included.
    EXPECT_EQ(package_requests(), 0) << row.name;  // a check downloads nothing
    EXPECT_EQ(read_file(exe_), "old program");
  }
}

// Each row fails either when the updater is made (prefix "Failed to create updater") or when the
// manifest is fetched; for fetch failures only the prefix is compared, since the rest comes from
// the transport.
TEST_F(UpdaterTest, AnUpdaterThatCannotBeMadeOrReachedFails) {
  // A service whose certificate names localhost only as its subject's common name.
  testing::WsTestService nameless(testing::common_name_only_certs());
  HttpReply m;
  m.body = manifest("9.9.9", "c2ln");
  nameless.set_http_route("GET", "/latest.json", m);
  struct Row {
    std::string name;
    std::function<void(shell::UpdaterEnv&)> change;
    std::string error_start;
  };
  const std::vector<Row> rows = {
      {"http endpoint", [&](shell::UpdaterEnv& e) { e.config.endpoints = {"http://localhost:1/latest.json"}; },
       "Failed to create updater: The update endpoint must be an https address: http://localhost:1/latest.json"},
      {"no endpoint", [](shell::UpdaterEnv& e) { e.config.endpoints.clear(); },
       "Failed to create updater: No update endpoint is configured"},
      {"unreachable",
       [](shell::UpdaterEnv& e) {
         e.config.endpoints = {"https://localhost:" + std::to_string(closed_port()) + "/latest.json"};
       },
       "Update check failed: Could not fetch the update manifest: "},
      {"untrusted certificate",
       [](shell::UpdaterEnv& e) { e.trust.extra_ca_pem = testing::untrusted_certs().ca_text(); },
       "Update check failed: Could not fetch the update manifest: "},
      {"certificate named only by its common name",
       [&](shell::UpdaterEnv& e) {
         // Points at the nameless service and trusts the CA that signed its certificate.
         e.config.endpoints = {nameless.origin() + "/latest.json"};
         e.trust.extra_ca_pem = testing::common_name_only_certs().ca_text();
       },
       "Update check failed: Could not fetch the update manifest: "},
  };
  for (const auto& row : rows) {
    auto e = updater_env();
    row.change(e);
    log::Capture cap;
    auto r = shell::check_for_updates(e);
    ASSERT_FALSE(r.ok()) << row.name;
    EXPECT_EQ(r.error().text().rfind(row.error_start, 0), 0u) << row.name << ": " << r.error().text();
    // Even a failure to make the updater logs the start line and the error.
    ASSERT_EQ(cap.lines().size(), 2u);
    EXPECT_NE(cap.lines()[1].find("[quillmoran_lib][ERROR] " + r.error().text()), std::string::npos);
  }
  // The nameless service recorded no request: the connection was refused before any request was
  // sent.
  EXPECT_TRUE(nameless.http_requests().empty());
}

// Each row runs a full check, download and install; downloads tells whether the package had to be
// fetched before the failure.
TEST_F(UpdaterTest, OnlyAPackageSignedWithOurKeyIsInstalled) {
  const std::string good = sign(root_ / "package", keys().our_secret);
  std::string flipped_package = package_;
  // A single bit changed at offset 777, so the bytes differ from what was signed.
  flipped_package[777] ^= 0x40;
  struct Row {
    std::string name;
    std::string signature;
    std::string package;
    std::string pubkey;
    std::string error;  // empty: installs; ends with "...": its start
    // Key and signature problems that need no package bytes (another key's id, a missing or
    // malformed key or signature) are expected before any download.
    bool downloads = true;
  };
  const std::vector<Row> rows = {
      {"signed (prehashed)", good, package_, keys().ours, ""},
      {"signed (legacy)", sign(root_ / "package", keys().our_secret, true), package_, keys().ours, ""},
      {"package byte flipped", good, flipped_package, keys().ours, "The update package does not match its signature"},
      {"signature byte flipped", altered(good, 1, [](std::string& raw) { raw[50] ^= 0x01; }), package_, keys().ours,
       "The update package does not match its signature"},
      {"trusted comment changed", altered(good, 2, [](std::string& line) { line += "!"; }), package_, keys().ours,
       "The trusted comment of the update signature does not verify"},
      {"another key's signature", sign(root_ / "package", keys().their_secret), package_, keys().ours,
       "The update was signed with another key", false},
      {"no key configured", good, package_, "", "no update key configured", false},
      {"malformed key", good, package_, "bm8=", "The configured update key is not a valid minisign public key", false},
      {"malformed signature", "!!", package_, keys().ours, "The update signature is not a valid minisign signature",
       false},
      {"empty signature", "", package_, keys().ours, "The update has no signature", false},
  };
  for (const auto& row : rows) {
    // Fresh service and program content per row, since a row that installs replaces the program.
    svc_ = std::make_unique<testing::WsTestService>();
    write_file(exe_, "old program");
    serve(manifest("9.9.9", row.signature), row.package);
    auto updater = shell::Updater::create(updater_env(row.pubkey));
    ASSERT_TRUE(updater.ok()) << updater.error().text();
    auto found = updater->check();
    // The check yields an optional update: both the call's success and the presence of an update
    // are required, and **found is the update itself.
    ASSERT_TRUE(found.ok() && *found) << row.name;
    std::vector<shell::DownloadEvent> events;
    auto st = updater->download_and_install(**found, exe_, [&](const shell::DownloadEvent& e) { events.push_back(e); });
    // Whether the install succeeded or failed, nothing but the program is left in its folder.
    EXPECT_EQ(app_files(), std::vector<std::string>{"quillmoran"}) << row.name;
    EXPECT_EQ(package_requests(), row.downloads ? 1 : 0) << row.name;
    if (!row.error.empty()) {
      ASSERT_FALSE(st.ok()) << row.name;
      EXPECT_EQ(st.error().text(), row.error) << row.name;
      EXPECT_EQ(read_file(exe_), "old program") << row.name;
      continue;
    }
    ASSERT_TRUE(st.ok()) << row.name << ": " << st.error().text();
    EXPECT_EQ(read_file(exe_), package_) << row.name;
    // The replaced program keeps the 0755 mode it had.
    EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0755)) << row.name;
    // At least a start, one progress event and a finish; the sum runs over every event, so only
    // progress events may carry a chunk length for it to match the package size.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, shell::DownloadEvent::Kind::started);
    EXPECT_EQ(events.front().content_length, package_.size());
    EXPECT_EQ(events.back().kind, shell::DownloadEvent::Kind::finished);
    std::uint64_t sum = 0;
    for (const auto& e : events) sum += e.chunk_length;
    EXPECT_EQ(sum, package_.size());
  }
}

// Each failure leaves the program's content unchanged and no partial file beside it.
TEST_F(UpdaterTest, AFailedDownloadLeavesTheProgramAsItWas) {
  const std::string good = sign(root_ / "package", keys().our_secret);
  struct Row {
    std::string name;
    HttpReply reply;
    std::string error_start;
    std::chrono::milliseconds stall = 2000ms;
    std::chrono::milliseconds within{0};  // the download fails sooner than this; 0: not timed
  };
  // cut sends 1000 bytes and then closes, stalled holds the body 5 s while the stall guard is 2 s,
  // and missing answers 404.
  HttpReply cut;
  cut.body = package_;
  cut.cut_body_at = 1000;
  HttpReply missing;
  missing.status = 404;
  HttpReply stalled;
  stalled.body = package_;
  stalled.body_delay = 5s;
  // Only error prefixes are compared; the text after them comes from the transport.
  const std::vector<Row> rows = {
      {"404", missing, "The update download failed with status 404"},
      {"cut short", cut, "The update download failed: transfer closed"},
      {"stalled", stalled, "The update download failed: "},
      // A guard under a second still guards: it waits one second.
      {"stalled, a guard of 500 ms", stalled, "The update download failed: ", 500ms, 1900ms},
  };
  for (const auto& row : rows) {
    svc_ = std::make_unique<testing::WsTestService>();
    // The manifest is served as usual, then the download route is replaced with the row's reply.
    serve(manifest("9.9.9", good), "");
    svc_->set_http_route("GET", "/download/quillmoran", row.reply);
    auto e = updater_env();
    // The 500 ms row must still fail, and before 1.9 s, well short of the body's 5 s delay.
    e.timings.download_stall_timeout = row.stall;
    auto updater = shell::Updater::create(e);
    auto found = updater->check();
    ASSERT_TRUE(found.ok() && *found);
    const auto started = std::chrono::steady_clock::now();
    auto st = updater->download_and_install(**found, exe_);
    const auto took = std::chrono::steady_clock::now() - started;
    if (row.within.count() > 0) {
      EXPECT_LT(took, row.within) << row.name << ": " << std::chrono::duration<double>(took).count() << " s";
    }
    ASSERT_FALSE(st.ok()) << row.name;
    EXPECT_EQ(st.error().text().rfind(row.error_start, 0), 0u) << row.name << ": " << st.error().text();
    // The program and its folder are checked after every row.
    EXPECT_EQ(read_file(exe_), "old program");
    EXPECT_EQ(app_files(), std::vector<std::string>{"quillmoran"});
  }
  // A package offered over http is refused before anything is fetched.
  auto updater = shell::Updater::create(updater_env());
  shell::UpdateInfo info;
  info.version = "9.9.9";
  // The live service's port, so a request made in spite of the refusal would have somewhere to go.
  info.url = "http://localhost:" + std::to_string(svc_->port()) + "/download/quillmoran";
  info.signature = good;
  auto st = updater->download_and_install(info, exe_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "The update package address must be an https address: " + info.url);
  EXPECT_EQ(read_file(exe_), "old program");
}

// Release addresses answer with a redirect to the tagged file, and package addresses again to a
// storage host: both are followed to https addresses, five at most.
TEST_F(UpdaterTest, RedirectsToHttpsAddressesAreFollowedFiveAtMost) {
  const std::string good = sign(root_ / "package", keys().our_secret);
  struct Row {
    std::string name;
    // The manifest's and the package's routes, given the two origins of the service.
    std::function<void(UpdaterTest&, const std::string& localhost, const std::string& ip)> routes;
    std::string check_error;    // empty: the check offers the update
    std::string install_error;  // empty: it installs
    std::string final_path;     // the request that got the package (or the manifest)
    std::string final_host;     // its Host header, "localhost" or "127.0.0.1" with the port
  };
  // Serves a manifest at any path; an empty url points the package at the usual download path.
  auto manifest_at = [](UpdaterTest& t, const std::string& path, const std::string& signature,
                        const std::string& url = "") {
    HttpReply m;
    m.body = t.manifest("9.9.9", signature, url);
    t.svc_->set_http_route("GET", path, m);
  };
  // Serves the package bytes at any path, for packages reached through redirects.
  auto package_at = [](UpdaterTest& t, const std::string& path) {
    HttpReply p;
    p.body = t.package_;
    t.svc_->set_http_route("GET", path, p);
  };
  // The redirect limit's text, shared by the manifest and the package rows.
  const std::string too_many = "Too many redirects: more than 5";
  // The "five" row mixes kinds and forms: an absolute path, another origin, a query, a relative
  // "r4" resolved against /r3's directory, and back to the other origin.
  const std::vector<Row> rows = {
      {"manifest: 302 to another path",
       [&](UpdaterTest& t, const std::string&, const std::string&) {
         t.svc_->set_http_route("GET", "/latest.json", redirect(302, "/releases/download/v9.9.9/latest.json"));
         manifest_at(t, "/releases/download/v9.9.9/latest.json", good);
         package_at(t, "/download/quillmoran");
       },
       "", "", "/releases/download/v9.9.9/latest.json", "localhost"},
      {"manifest: 301 to another loopback name",
       [&](UpdaterTest& t, const std::string&, const std::string& ip) {
         t.svc_->set_http_route("GET", "/latest.json", redirect(301, ip + "/tagged/latest.json"));
         manifest_at(t, "/tagged/latest.json", good);
         package_at(t, "/download/quillmoran");
       },
       "", "", "/tagged/latest.json", "127.0.0.1"},
      {"manifest: 307, 302, 308, 303, 301: five",
       [&](UpdaterTest& t, const std::string& localhost, const std::string& ip) {
         t.svc_->set_http_route("GET", "/latest.json", redirect(307, "/r1"));
         t.svc_->set_http_route("GET", "/r1", redirect(302, ip + "/r2"));
         t.svc_->set_http_route("GET", "/r2", redirect(308, localhost + "/r3?x=1"));
         t.svc_->set_http_route("GET", "/r3", redirect(303, "r4"));
         t.svc_->set_http_route("GET", "/r4", redirect(301, ip + "/r5"));
         manifest_at(t, "/r5", good);
         package_at(t, "/download/quillmoran");
       },
       "", "", "/r5", "127.0.0.1"},
      {"manifest: six redirects",
       [&](UpdaterTest& t, const std::string&, const std::string&) {
         // Six redirects in a row: /latest.json then /r1 through /r5 are fetched, six requests in
         // all, and the sixth redirect to /r6 is refused without a request.
         t.svc_->set_http_route("GET", "/latest.json", redirect(302, "/r1"));
         for (int i = 1; i <= 5; ++i)
           t.svc_->set_http_route("GET", "/r" + std::to_string(i), redirect(302, "/r" + std::to_string(i + 1)));
         manifest_at(t, "/r6", good);
       },
       "Update check failed: Could not fetch the update manifest: " + too_many, "", "/r5", "localhost"},
      {"manifest: a loop",
       [&](UpdaterTest& t, const std::string& localhost, const std::string&) {
         // A redirect to its own address counts against the limit like any other, so the loop ends
         // at six requests too.
         t.svc_->set_http_route("GET", "/latest.json", redirect(302, localhost + "/latest.json"));
       },
       "Update check failed: Could not fetch the update manifest: " + too_many, "", "/latest.json", "localhost"},
      {"manifest: to http",
       [&](UpdaterTest& t, const std::string& localhost, const std::string&) {
         const std::string http = "http" + localhost.substr(5);
         t.svc_->set_http_route("GET", "/latest.json", redirect(302, http + "/plain/latest.json"));
         manifest_at(t, "/plain/latest.json", good);
       },
       "Update check failed: Could not fetch the update manifest: Refused a redirect to an address that is not "
       "https: http://localhost:PORT/plain/latest.json",
       "", "/latest.json", "localhost"},
      {"manifest: to another scheme",
       [&](UpdaterTest& t, const std::string&, const std::string&) {
         t.svc_->set_http_route("GET", "/latest.json", redirect(302, "ftp://localhost/latest.json"));
       },
       "Update check failed: Could not fetch the update manifest: Refused a redirect to an address that is not "
       "https: ftp://localhost/latest.json",
       "", "/latest.json", "localhost"},
      {"package: 302 to a storage host",
       [&](UpdaterTest& t, const std::string& localhost, const std::string& ip) {
         // The package address and the address it is redirected to differ in host, path and query;
         // the recorded target holds the query as well.
         manifest_at(t, "/latest.json", good, localhost + "/releases/download/v9.9.9/quillmoran");
         t.svc_->set_http_route("GET", "/releases/download/v9.9.9/quillmoran",
                                redirect(302, ip + "/storage/quillmoran?signature=abc&expires=1"));
         package_at(t, "/storage/quillmoran");
       },
       "", "", "/storage/quillmoran?signature=abc&expires=1", "127.0.0.1"},
      {"package: 307 then 301",
       [&](UpdaterTest& t, const std::string&, const std::string& ip) {
         manifest_at(t, "/latest.json", good);
         t.svc_->set_http_route("GET", "/download/quillmoran", redirect(307, ip + "/a/quillmoran"));
         t.svc_->set_http_route("GET", "/a/quillmoran", redirect(301, "/b/quillmoran"));
         package_at(t, "/b/quillmoran");
       },
       "", "", "/b/quillmoran", "127.0.0.1"},
      {"package: to http",
       [&](UpdaterTest& t, const std::string& localhost, const std::string&) {
         manifest_at(t, "/latest.json", good);
         t.svc_->set_http_route("GET", "/download/quillmoran",
                                redirect(302, "http" + localhost.substr(5) + "/plain/quillmoran"));
         package_at(t, "/plain/quillmoran");
       },
       "",
       "The update download failed: Refused a redirect to an address that is not https: "
       "http://localhost:PORT/plain/quillmoran",
       "/download/quillmoran", "localhost"},
      {"package: a loop",
       [&](UpdaterTest& t, const std::string&, const std::string& ip) {
         manifest_at(t, "/latest.json", good);
         t.svc_->set_http_route("GET", "/download/quillmoran", redirect(302, ip + "/download/quillmoran"));
       },
       "", "The update download failed: " + too_many, "/download/quillmoran", "127.0.0.1"},
  };
  // The final request's path and Host are compared for refused rows too, where they are those of
  // the last request before the refusal.
  for (const auto& row : rows) {
    svc_ = std::make_unique<testing::WsTestService>();
    write_file(exe_, "old program");
    const std::string port = std::to_string(svc_->port());
    // Both origins name the same service; the Host header tells which one a request used.
    row.routes(*this, "https://localhost:" + port, "https://127.0.0.1:" + port);
    // Puts the service's port in place of the first "PORT" in an expected text.
    auto with_port = [&](std::string text) {
      if (auto at = text.find("PORT"); at != std::string::npos) text.replace(at, 4, port);
      return text;
    };
    auto checked = shell::check_for_updates(updater_env());
    // The most recent request, or an empty record when none arrived.
    const auto last = [&] {
      const auto reqs = svc_->http_requests();
      return reqs.empty() ? testing::HttpRecord{} : reqs.back();
    };
    if (!row.check_error.empty()) {
      ASSERT_FALSE(checked.ok()) << row.name;
      EXPECT_EQ(checked.error().text(), with_port(row.check_error)) << row.name;
      EXPECT_EQ(last().target, row.final_path) << row.name;
      EXPECT_EQ(last().header("Host"), row.final_host + ":" + port) << row.name;
      // Only the rows refused for too many redirects have a known request count.
      if (row.check_error.find(too_many) != std::string::npos) {
        EXPECT_EQ(svc_->http_requests().size(), 6u) << row.name;  // the first and five redirects
      }
      continue;
    }
    ASSERT_TRUE(checked.ok()) << row.name << ": " << checked.error().text();
    EXPECT_EQ(*checked, json("Update available: 9.9.9")) << row.name;
    // Manifest rows check the last request right after the check; the install below would add its
    // own requests.
    if (row.name.rfind("manifest", 0) == 0) {
      EXPECT_EQ(last().target, row.final_path) << row.name;
      EXPECT_EQ(last().header("Host"), row.final_host + ":" + port) << row.name;
    }
    // A separate updater fetches the manifest again before it downloads.
    auto updater = shell::Updater::create(updater_env());
    auto found = updater->check();
    ASSERT_TRUE(found.ok() && *found) << row.name;
    auto st = updater->download_and_install(**found, exe_);
    EXPECT_EQ(app_files(), std::vector<std::string>{"quillmoran"}) << row.name;
    if (!row.install_error.empty()) {
      ASSERT_FALSE(st.ok()) << row.name;
      EXPECT_EQ(st.error().text(), with_port(row.install_error)) << row.name;
      EXPECT_EQ(read_file(exe_), "old program") << row.name;
    } else {
      ASSERT_TRUE(st.ok()) << row.name << ": " << st.error().text();
      EXPECT_EQ(read_file(exe_), package_) << row.name;
    }
    // Package rows check the last request after the install, since it is the download's.
    if (row.name.rfind("package", 0) == 0) {
      EXPECT_EQ(last().target, row.final_path) << row.name;
      EXPECT_EQ(last().header("Host"), row.final_host + ":" + port) << row.name;
    }
    // No recorded request has a /plain/ path, so no refused http address was reached.
    for (const auto& r : svc_->http_requests())
      EXPECT_EQ(r.target.find("/plain/"), std::string::npos) << row.name << ": http was spoken";
  }
}

// Credentials go only to the first request's origin (scheme, host and port, the default one
// whether written or not); other headers follow. The service's real address has no port: those
// rows reach the service through localhost:443, and the other one through localhost:8443.
TEST_F(UpdaterTest, ARedirectToAnotherOriginCarriesNoCredentials) {
  // A second service for the rows whose redirect leaves for another port; it answers only /final.
  testing::WsTestService other_port;
  HttpReply ok;
  ok.body = "{}";
  other_port.set_http_route("GET", "/final", ok);
  struct Row {
    std::string name;
    std::string start;     // the first request's origin; "" is the service's, with its port
    std::string location;  // where /start sends the request; "PORT" is the service's port
    bool credentials;      // the final request carries them
    // The service that should get the final request; null means svc_.
    testing::WsTestService* final_service;
  };
  const std::string other = std::to_string(other_port.port());
  // Host names compare without case, a default port matches whether written or not, and leaving
  // the first origin and coming back brings the credentials back.
  const std::vector<Row> rows = {
      {"same origin, another path", "", "/final", true, nullptr},
      {"same origin, spelled in full", "", "https://LOCALHOST:PORT/final", true, nullptr},
      {"another host", "", "https://127.0.0.1:PORT/final", false, nullptr},
      {"another port", "", "https://localhost:" + other + "/final", false, &other_port},
      {"another host, then back", "", "https://127.0.0.1:PORT/back", true, nullptr},
      {"no port, the same origin with 443", "https://localhost", "https://localhost:443/final", true, nullptr},
      {"no port, the same origin without one", "https://localhost", "https://localhost/final", true, nullptr},
      {"no port, another port", "https://localhost", "https://localhost:8443/final", false, &other_port},
      {"443, the same origin without a port", "https://localhost:443", "https://localhost/final", true, nullptr},
  };
  for (const auto& row : rows) {
    // A fresh service per row, so its port and request log are the row's own.
    svc_ = std::make_unique<testing::WsTestService>();
    const std::string port = std::to_string(svc_->port());
    std::string location = row.location;
    // Puts the service's port in place of "PORT" in the row's location.
    if (auto at = location.find("PORT"); at != std::string::npos) location.replace(at, 4, port);
    svc_->set_http_route("GET", "/start", redirect(302, location));
    svc_->set_http_route("GET", "/back", redirect(302, "https://localhost:" + port + "/final"));
    svc_->set_http_route("GET", "/final", ok);

    shell::HttpRequest req;
    req.url = (row.start.empty() ? svc_->origin() : row.start) + "/start";
    if (!row.start.empty()) req.connect_to = {"localhost:443:127.0.0.1:" + port, "localhost:8443:127.0.0.1:" + other};
    req.timeout = 10s;
    req.max_redirects = 5;
    // The proxy header is sent in lower case while the checks look it up in mixed case, so header
    // names are expected to match whatever their case.
    req.headers = {{"Authorization", "Bearer secret"},
                   {"proxy-authorization", "Basic c2VjcmV0"},
                   {"Cookie", "session=secret"},
                   {"Accept", "application/json"}};
    shell::HttpTrust trust;
    trust.extra_ca_pem = testing::test_certs().ca_text();
    // Calls the request layer directly, with the same CA trust the updater uses.
    const auto o = shell::http_perform(req, trust);
    ASSERT_EQ(o.kind, shell::HttpOutcome::Kind::response) << row.name << ": " << o.error;
    EXPECT_EQ(o.response.status, 200) << row.name;

    // The first request, to /start, carried all three credentials.
    const auto first = svc_->http_requests();
    ASSERT_FALSE(first.empty()) << row.name;
    EXPECT_EQ(first[0].target, "/start") << row.name;
    for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"}) {
      EXPECT_TRUE(first[0].header(name).has_value()) << row.name << ": " << name;
    }
    // The last request of the service where the redirect ended must be /final, with Accept always
    // kept and credentials only when the row expects them.
    auto& final_service = row.final_service ? *row.final_service : *svc_;
    const auto reqs = final_service.http_requests();
    ASSERT_FALSE(reqs.empty()) << row.name;
    const auto& last = reqs.back();
    EXPECT_EQ(last.target, "/final") << row.name;
    EXPECT_EQ(last.header("Accept"), "application/json") << row.name;
    for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"}) {
      EXPECT_EQ(last.header(name).has_value(), row.credentials) << row.name << ": " << name;
    }
    // Every hop away from the first origin went without them.
    const std::string first_host = row.start.empty() ? "localhost:" + port : "localhost";
    for (const auto& r : svc_->http_requests()) {
      std::string host = r.header("Host").value_or("");
      // Host is lowered so a request to "LOCALHOST" counts as the first origin.
      std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
      if (host != first_host) {
        EXPECT_EQ(r.header("Authorization"), std::nullopt) << row.name << ": " << r.target;
      }
    }
  }
}

// The program installs an update over its own file, runs on from the replaced one, and installs
// the next update in the same run over the same file again.
TEST_F(UpdaterTest, TwoInstallsInOneRunBothReplaceTheProgram) {
  const std::string good = sign(root_ / "package", keys().our_secret);
  serve(manifest("9.9.9", good), package_);
  // The helper's path comes from the build as the macro QM_UPDATE_TWICE_HELPER.
  fs::copy_file(QM_UPDATE_TWICE_HELPER, exe_, fs::copy_options::overwrite_existing);
  fs::permissions(exe_, fs::perms(0755));
  // Wraps each argument in single quotes for the shell.
  auto quote = [](const std::string& s) { return "'" + s + "'"; };
  const auto [out, rc] =
      testing::run(quote(exe_.string()) + " " + quote(svc_->origin() + "/latest.json") + " " + quote(keys().ours) +
                   " " + quote(testing::test_certs().ca_pem.string()) + " 2>&1");
  EXPECT_EQ(rc, 0) << out;
  // Both installs report the same path, the copied program's.
  EXPECT_EQ(out, "installed " + exe_.string() + "\ninstalled " + exe_.string() + "\n");
  EXPECT_EQ(app_files(), std::vector<std::string>{"quillmoran"});
  EXPECT_EQ(read_file(exe_), package_);
  // Two installs, two package downloads.
  EXPECT_EQ(package_requests(), 2);
}

// The manifest is read up to 1 MiB and the package up to its ceiling; past either the call fails
// and keeps nothing.
TEST_F(UpdaterTest, AnswersPastTheirBoundAreRefused) {
  const std::string good = sign(root_ / "package", keys().our_secret);
  constexpr std::size_t mib = 1024 * 1024;
  // A manifest of exactly n bytes: the notes fill it.
  auto manifest_of = [&](std::size_t n) {
    std::string m = manifest("9.9.9", good);
    const std::string mark = "\"notes\":\"Fixes";
    m.insert(m.find(mark) + mark.size(), n - m.size(), 'x');
    return m;
  };
  struct Row {
    std::string name;
    std::size_t manifest_size;
    bool manifest_chunked;
    std::uint64_t ceiling;
    bool package_chunked;
    std::string error;  // empty: installs
  };
  const std::uint64_t size = package_.size();
  // A sized answer is refused from its announced length ("announces 1048577 bytes"), a chunked one
  // once its count passes the bound ("is larger than 1 MiB"); the package ceiling is set one byte
  // under its size.
  const std::vector<Row> rows = {
      {"both at their bound", mib, false, size, false, ""},
      {"both at their bound, in chunks", mib, true, size, true, ""},
      {"manifest announced past 1 MiB", mib + 1, false, size, false,
       "Update check failed: The update manifest could not be read: The response announces 1048577 bytes, more "
       "than 1 MiB"},
      {"manifest past 1 MiB in chunks", mib + 1, true, size, false,
       "Update check failed: The update manifest could not be read: The response is larger than 1 MiB"},
      {"package announced past the ceiling", 4000, false, size - 1, false,
       "The update download failed: The response announces " + std::to_string(size) + " bytes, more than " +
           std::to_string(size - 1) + " bytes"},
      {"package past the ceiling in chunks", 4000, false, size - 1, true,
       "The update download failed: The response is larger than " + std::to_string(size - 1) + " bytes"},
  };
  for (const auto& row : rows) {
    svc_ = std::make_unique<testing::WsTestService>();
    write_file(exe_, "old program");
    HttpReply m;
    m.body = manifest_of(row.manifest_size);
    m.chunked = row.manifest_chunked;
    svc_->set_http_route("GET", "/latest.json", m);
    HttpReply p;
    p.body = package_;
    p.chunked = row.package_chunked;
    svc_->set_http_route("GET", "/download/quillmoran", p);
    auto e = updater_env();
    e.config.max_package_bytes = row.ceiling;
    std::vector<shell::DownloadEvent> events;
    // Starts as success; a check failure replaces it, and the install is tried only when the check
    // passed.
    Status st = ok_status();
    {
      // The capture keeps the check's log lines out of the test output; only the status is kept.
      log::Capture cap;
      auto checked = shell::check_for_updates(e);
      if (!checked) st = checked.error();
    }
    if (st) {
      auto updater = shell::Updater::create(e);
      auto found = updater->check();
      ASSERT_TRUE(found.ok() && *found) << row.name;
      st = updater->download_and_install(**found, exe_, [&](const shell::DownloadEvent& ev) { events.push_back(ev); });
    }
    EXPECT_EQ(app_files(), std::vector<std::string>{"quillmoran"}) << row.name;
    if (row.error.empty()) {
      ASSERT_TRUE(st.ok()) << row.name << ": " << st.error().text();
      EXPECT_EQ(read_file(exe_), package_) << row.name;
      continue;
    }
    ASSERT_FALSE(st.ok()) << row.name;
    EXPECT_EQ(st.error().text(), row.error) << row.name;
    EXPECT_EQ(read_file(exe_), "old program") << row.name;
    // A package refused from its announced length emits no event, not even the start; a chunked
    // one may have reported progress before the bound was passed.
    if (!row.package_chunked) {
      EXPECT_TRUE(events.empty()) << row.name << ": refused before a byte was taken";
    }
  }
}

// Files that downloads left beside the program: only those of the update pattern, of this user and
// held by no download are removed, before each download.
TEST_F(UpdaterTest, StaleUpdateFilesBesideTheProgramAreRemoved) {
  // Only the exact form counts as stale: a leading dot, the program's name, ".update-" and six
  // letters or digits; five or seven characters, '_' or '.', a missing dot, another name, another
  // case or an empty suffix are kept.
  const std::vector<std::pair<std::string, bool>> names = {
      {".quillmoran.update-Ab12Cd", true},  {".quillmoran.update-zzzzzz", true},
      {".quillmoran.update-Ab12C", false},  {".quillmoran.update-Ab12Cde", false},
      {".quillmoran.update-Ab_2Cd", false}, {".quillmoran.update-Ab.2Cd", false},
      {"quillmoran.update-Ab12Cd", false},  {".quillmoran-probe.update-Ab12Cd", false},
      {".other.update-Ab12Cd", false},      {".quillmoran.update-", false},
      {".quillmoran.updatE-Ab12Cd", false}, {"notes.txt", false},
  };
  // Seeds the folder with the named files plus a directory and a symlink that match the pattern;
  // both are kept, and so is the file the link points to.
  auto seed = [&] {
    for (const auto& [name, stale] : names) write_file(app_dir_ / name, "partial");
    fs::create_directories(app_dir_ / ".quillmoran.update-Dir123");
    write_file(root_ / "elsewhere", "kept");
    fs::create_symlink(root_ / "elsewhere", app_dir_ / ".quillmoran.update-Lnk123");
  };
  // What must remain: the program, the directory, the link and every name not marked stale, sorted
  // for comparison.
  auto expected = [&] {
    std::vector<std::string> out = {"quillmoran", ".quillmoran.update-Dir123", ".quillmoran.update-Lnk123"};
    for (const auto& [name, stale] : names)
      if (!stale) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
  };
  // The folder's names sorted, as directory order is unspecified.
  auto files = [&] {
    auto f = app_files();
    std::sort(f.begin(), f.end());
    return f;
  };
  seed();
  // One held by a download that is still running.
  const fs::path busy = app_dir_ / ".quillmoran.update-Busy12";
  write_file(busy, "downloading");
  const int fd = ::open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  // Only the two stale names go; the locked file stays.
  EXPECT_EQ(shell::remove_stale_update_files(exe_), 2u);
  auto want = expected();
  want.push_back(busy.filename().string());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(files(), want);
  ::close(fd);
  // With the descriptor closed the lock is gone, so the same file now counts as stale and is the
  // one removed.
  EXPECT_EQ(shell::remove_stale_update_files(exe_), 1u);
  EXPECT_EQ(files(), expected());
  EXPECT_EQ(read_file(root_ / "elsewhere"), "kept");

  // Another user's file is not ours (root plays the other user).
  if (::geteuid() == 0) {
    write_file(app_dir_ / ".quillmoran.update-Nobody", "theirs");
    ASSERT_EQ(::chown((app_dir_ / ".quillmoran.update-Nobody").c_str(), 65534, 65534), 0);
    EXPECT_EQ(shell::remove_stale_update_files(exe_), 0u);
    fs::remove(app_dir_ / ".quillmoran.update-Nobody");
  }

  // A download removes them first, also one that then fails.
  for (const auto& [name, stale] : names)
    if (stale) write_file(app_dir_ / name, "partial");
  const std::string good = sign(root_ / "package", keys().our_secret);
  serve(manifest("9.9.9", good), "");
  HttpReply missing;
  missing.status = 404;
  svc_->set_http_route("GET", "/download/quillmoran", missing);
  auto updater = shell::Updater::create(updater_env());
  auto found = updater->check();
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_FALSE(updater->download_and_install(**found, exe_).ok());
  EXPECT_EQ(files(), expected());
}

// A package downloaded and waiting for its install is not stale for the next download.
TEST_F(UpdaterTest, AWaitingPackageSurvivesTheNextDownload) {
  const std::string good = sign(root_ / "package", keys().our_secret);
  serve(manifest("9.9.9", good), package_);
  auto updater = shell::Updater::create(updater_env());
  auto found = updater->check();
  ASSERT_TRUE(found.ok() && *found);
  auto first = updater->download(**found, exe_);
  ASSERT_TRUE(first.ok()) << first.error().text();
  auto second = updater->download(**found, exe_);
  ASSERT_TRUE(second.ok()) << second.error().text();
  // The first package is still there after the second download's stale removal.
  EXPECT_TRUE(fs::exists(first->file()));
  EXPECT_EQ(app_files().size(), 3u);
  ASSERT_TRUE(shell::Updater::install(*first, exe_).ok());
  EXPECT_EQ(read_file(exe_), package_);
  EXPECT_EQ(app_files().size(), 2u);
}

// The install keeps the mode the program had.
TEST_F(UpdaterTest, TheInstallKeepsTheProgramsMode) {
  const std::string good = sign(root_ / "package", keys().our_secret);
  for (const auto mode : {fs::perms(0750), fs::perms(0700), fs::perms(0755), fs::perms(0711)}) {
    // A fresh service each round, and the program restored to "old program" with the round's mode.
    svc_ = std::make_unique<testing::WsTestService>();
    serve(manifest("9.9.9", good), package_);
    write_file(exe_, "old program");
    fs::permissions(exe_, mode);
    auto updater = shell::Updater::create(updater_env());
    auto found = updater->check();
    ASSERT_TRUE(found.ok() && *found);
    auto st = updater->download_and_install(**found, exe_);
    ASSERT_TRUE(st.ok()) << st.error().text();
    EXPECT_EQ(read_file(exe_), package_);
    // The mode is printed as a number when the check fails.
    EXPECT_EQ(fs::status(exe_).permissions(), mode) << static_cast<int>(mode);
  }
}

// A program installed where its user cannot write (a system-wide install) is not touched: the
// user is told to update it through the package manager. Root writes everywhere, so a child
// process does it as nobody.
TEST_F(UpdaterTest, ASystemWideInstallIsLeftToThePackageManager) {
  const std::string good = sign(root_ / "package", keys().our_secret);
  serve(manifest("9.9.9", good), package_);
  auto updater = shell::Updater::create(updater_env());
  auto found = updater->check();
  ASSERT_TRUE(found.ok() && *found);
  const fs::path staged = app_dir_ / ".quillmoran.update-staged";
  write_file(staged, package_);
  // As root the staged file is handed to uid 65534, so it belongs to the user the child becomes.
  if (::geteuid() == 0) {  // as if nobody had downloaded it
    ASSERT_EQ(::chown(staged.c_str(), 65534, 65534), 0);
  }
  fs::permissions(app_dir_, fs::perms(0555));
  fs::permissions(root_, fs::perms(0755));

  // The child's two refusal texts come back through this pipe.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child drops the group before the user, since after setuid it could no longer change its
  // group, and leaves with _exit so the forked copy runs no test teardown or exit handlers.
  if (pid == 0) {
    ::close(fds[0]);
    // Exit code 2 when dropping root fails, which fails the parent's exit check.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    // Both the download and the install of the staged package must refuse, each with its own line.
    std::string out = updater->download(**found, exe_).error().text() + "\n";
    shell::DownloadedUpdate package{staged};
    out += shell::Updater::install(package, exe_).error().text() + "\n";
    package.release();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // Reads until the child closes its end, then waits for it.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The folder is made writable again before any assertion can end the test, so the fixture can
  // still clean up.
  fs::permissions(app_dir_, fs::perms(0755));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string refusal = "Cannot update here: the folder " + app_dir_.string() +
                              " is not writable (a system-wide install). Update Quillmoran through your package "
                              "manager.";
  // The same refusal twice, with nothing downloaded and the program unchanged.
  EXPECT_EQ(got, refusal + "\n" + refusal + "\n");
  EXPECT_EQ(read_file(exe_), "old program");
  EXPECT_EQ(package_requests(), 0);
}

// The pages' calls: check, then download and install, with the progress events.
TEST_F(UpdaterTest, ThePluginCallsCheckDownloadAndInstall) {
  const std::string good = sign(root_ / "package", keys().our_secret);
  serve(manifest("9.9.9", good), package_);
  // The emit callback appends under a lock, so events from any thread go in one at a time.
  std::mutex mu;
  std::vector<json> events;
  shell::UpdaterPluginEnv env;
  env.updater = updater_env();
  // The program's path is given to the plugin through this callback.
  env.executable = [this]() -> Result<fs::path> { return exe_; };
  env.emit = [&](std::string_view event, const json& payload) {
    std::lock_guard l(mu);
    // Every progress event carries the one progress event name.
    EXPECT_EQ(event, shell::kUpdateProgressEvent);
    events.push_back(payload);
  };

  // The check answers with the new and current versions, the notes as body, the publication date,
  // the whole manifest and an integer handle.
  auto meta = shell::updater_plugin_call("check", json::object(), env);
  ASSERT_TRUE(meta.ok()) << meta.error().text();
  EXPECT_EQ((*meta)["version"], "9.9.9");
  EXPECT_EQ((*meta)["currentVersion"], "0.2.9");
  EXPECT_EQ((*meta)["body"], "Fixes");
  EXPECT_EQ((*meta)["date"], "2026-01-02T03:04:05Z");
  EXPECT_EQ((*meta)["rawJson"]["version"], "9.9.9");
  const json rid = (*meta)["rid"];
  ASSERT_TRUE(rid.is_number_integer());

  // Download alone leaves the program as it was and puts the package beside it: two entries in the
  // folder.
  auto bytes_rid = shell::updater_plugin_call("download", {{"rid", rid}}, env);
  ASSERT_TRUE(bytes_rid.ok()) << bytes_rid.error().text();
  EXPECT_EQ(read_file(exe_), "old program");  // downloaded, not yet installed
  EXPECT_EQ(app_files().size(), 2u);
  // Install takes the update handle and the package handle and answers null; the program is
  // replaced and the package file is gone.
  auto installed = shell::updater_plugin_call("install", {{"updateRid", rid}, {"bytesRid", *bytes_rid}}, env);
  ASSERT_TRUE(installed.ok()) << installed.error().text();
  EXPECT_EQ(*installed, nullptr);
  EXPECT_EQ(read_file(exe_), package_);
  EXPECT_EQ(app_files(), std::vector<std::string>{"quillmoran"});
  // The same handles cannot be installed a second time.
  auto again = shell::updater_plugin_call("install", {{"updateRid", rid}, {"bytesRid", *bytes_rid}}, env);
  EXPECT_FALSE(again.ok());

  ASSERT_GE(events.size(), 3u);
  // The start event carries the content length; the finish event has no data.
  EXPECT_EQ(events.front(), json({{"event", "Started"}, {"data", {{"contentLength", package_.size()}}}}));
  EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
  std::uint64_t sum = 0;
  for (const auto& e : events)
    if (e["event"] == "Progress") sum += e["data"]["chunkLength"].get<std::uint64_t>();
  EXPECT_EQ(sum, package_.size());

  // The installed update's handle is refused by download_and_install as well.
  EXPECT_FALSE(shell::updater_plugin_call("download_and_install", {{"rid", rid}}, env).ok());  // installed
  // The program is put back so a new check finds an update and hands out a new handle.
  write_file(exe_, "old program");
  meta = shell::updater_plugin_call("check", json::object(), env);
  ASSERT_TRUE(meta.ok() && meta->is_object());
  auto done = shell::updater_plugin_call("download_and_install", {{"rid", (*meta)["rid"]}}, env);
  ASSERT_TRUE(done.ok()) << done.error().text();
  EXPECT_EQ(read_file(exe_), package_);

  // An unknown handle, a download without a handle and an unknown command are all refused.
  EXPECT_FALSE(shell::updater_plugin_call("download_and_install", {{"rid", 999999}}, env).ok());
  EXPECT_FALSE(shell::updater_plugin_call("download", json::object(), env).ok());
  EXPECT_FALSE(shell::updater_plugin_call("bogus", json::object(), env).ok());

  // With the manifest at the current version the check answers null instead of an object.
  serve(manifest("0.2.9", good), package_);
  auto none = shell::updater_plugin_call("check", json::object(), env);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
}

}  // namespace
}  // namespace qm::test
