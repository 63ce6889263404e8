/*
 * Parses minisign public keys and signatures whose whole file text arrives base64-encoded, then
 * verifies data or a file against them with libsodium Ed25519. A key file has two lines and a
 * signature file four. The binary line of each holds a two-byte algorithm tag, an 8-byte key id,
 * then the 32-byte key or the 64-byte signature. Verification checks the key id first, then the
 * signature over the raw data ("Ed") or over its 64-byte BLAKE2b hash ("ED"), and last the global
 * signature over the signature plus the trusted comment. verify_minisign_file streams the hashed
 * form and reads the legacy form whole, bounded by max_bytes.
 */
#include "shell/minisign.h"

#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace qm::shell {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

void init_sodium() {
  // sodium_init runs once, on the first verify, through a function-local static. Its result is not
  // checked.
  static const int once = sodium_init();
  (void)once;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Room for the decoded bytes: every 4 characters give at most 3 bytes, plus 3 spare. Example: 56
  // characters give 45 bytes of room.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored, and decoding must consume the whole text. A stray or trailing
  // character leaves end short and fails just like a decode error.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The lines of a minisign file, each without its line end; a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A CR before the LF is dropped, so CRLF files split the same way as LF files.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    // A text ending in a newline leaves the remaining text empty, so no empty last line is added.
    // "a\n\nb" still gives three lines, the middle one empty.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::optional<std::string> decode_file_text(std::string_view base64_text) {
  // The outer base64 text is trimmed of ASCII blanks and line ends first, so a trailing newline in
  // the configured value does not matter.
  auto bytes = from_base64(trim(base64_text));
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

Status check_global(const MinisignKey& key, const MinisignSignature& sig) {
  // The global signature covers the 64 signature bytes followed by the trusted comment, without
  // its "trusted comment: " prefix.
  std::vector<std::uint8_t> signed_part(sig.signature.begin(), sig.signature.end());
  signed_part.insert(signed_part.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_part.data(), signed_part.size(),
                                  key.public_key.data()) != 0)
    return Error("The trusted comment of the update signature does not verify");
  return ok_status();
}

Status check_key_id(const MinisignKey& key, const MinisignSignature& sig) {
  if (key.key_id != sig.key_id) return Error("The update was signed with another key");
  return ok_status();
}

const char* kMismatch = "The update package does not match its signature";

}  // namespace

Result<MinisignKey> parse_minisign_key(std::string_view base64_key_file) {
  const Error bad("The configured update key is not a valid minisign public key");
  const auto text = decode_file_text(base64_key_file);
  if (!text) return bad;
  const auto lines = lines_of(*text);
  // The file must have exactly two lines. A blank line between them or after the last line ending
  // makes the count wrong and the key is refused.
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) return bad;
  const auto raw = from_base64(trim(lines[1]));
  // 42 bytes: the "Ed" tag, the 8-byte key id and the 32-byte public key.
  if (!raw || raw->size() != 2 + 8 + 32 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return bad;
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view base64_signature_file) {
  const Error bad("The update signature is not a valid minisign signature");
  const auto text = decode_file_text(base64_signature_file);
  if (!text) return bad;
  const auto lines = lines_of(*text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted)
    return bad;
  const auto raw = from_base64(trim(lines[1]));
  const auto global = from_base64(trim(lines[3]));
  // 74 bytes: the tag, the key id and the signature. The global signature line decodes to its 64
  // bytes alone.
  if (!raw || raw->size() != 2 + 8 + 64 || !global || global->size() != 64) return bad;
  MinisignSignature sig;
  if ((*raw)[0] != 'E') return bad;
  // 'D' marks the hashed form and 'd' the whole-data form. Any other second byte is refused.
  if ((*raw)[1] == 'D') {
    sig.prehashed = true;
  } else if ((*raw)[1] == 'd') {
    sig.prehashed = false;
  } else {
    return bad;
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  // Kept without its prefix, in the same form that check_global signs.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  return sig;
}

Status verify_minisign(const MinisignKey& key, const MinisignSignature& sig, std::string_view data) {
  init_sodium();
  // A key-id mismatch is reported before any signature check, with its own message.
  if (auto st = check_key_id(key, sig); !st) return st;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int rc;
  if (sig.prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.public_key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), bytes, data.size(), key.public_key.data());
  }
  if (rc != 0) return Error(kMismatch);
  // The global signature is checked only after the data verifies, so a bad package reports
  // kMismatch even if its comment is also bad.
  return check_global(key, sig);
}

Status verify_minisign_file(const MinisignKey& key, const MinisignSignature& sig, const std::filesystem::path& path,
                            std::uint64_t max_bytes) {
  init_sodium();
  if (auto st = check_key_id(key, sig); !st) return st;
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return Error("Cannot read the downloaded update");
  std::vector<unsigned char> buf(1 << 16);
  if (!sig.prehashed) {  // the legacy form signs the whole file
    const Error too_large("The update package is too large for its legacy signature: more than " +
                          std::to_string(max_bytes) + " bytes");
    struct stat st {};
    if (::fstat(::fileno(f.get()), &st) != 0) return Error("Cannot read the downloaded update");
    // The stat size is only a first check. It refuses an oversized file before reading it, and the
    // read loop checks the running total again.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large;
    std::string all;
    all.reserve(static_cast<std::size_t>(st.st_size));
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) {
      if (all.size() + n > max_bytes) return too_large;  // grew meanwhile
      all.append(reinterpret_cast<char*>(buf.data()), n);
    }
    // fread returning 0 means end of file or an error; ferror tells them apart here.
    if (std::ferror(f.get())) return Error("Cannot read the downloaded update");
    // verify_minisign repeats the key-id check and the init on the collected bytes.
    return verify_minisign(key, sig, all);
  }
  crypto_generichash_state st;
  // An unkeyed 64-byte BLAKE2b, the same as in verify_minisign, so both paths hash the same bytes
  // to the same value.
  crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) crypto_generichash_update(&st, buf.data(), n);
  if (std::ferror(f.get())) return Error("Cannot read the downloaded update");
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash_final(&st, hash, sizeof hash);
  // Verifies the signature over the 64-byte hash, just as the prehashed branch of verify_minisign
  // does.
  if (crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.public_key.data()) != 0)
    return Error(kMismatch);
  return check_global(key, sig);
}

}  // namespace qm::shell
