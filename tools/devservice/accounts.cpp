/*
 * Keeps the service's accounts. Users and token digests are read from a JSON file once, at
 * construction, and the whole file is rewritten by save_locked after each sign-in or vocabulary
 * change; one-time codes and credits stay in memory only. Each public Accounts method except the
 * constructor takes mu_, and save_locked, credits_locked, user_for and new_token expect the caller
 * to already hold it. A phone sign-in runs issue_code and then verify_code, while an e-mail
 * sign-in calls sign_in_email directly. Either way the caller gets a random token whose SHA-256
 * digest maps to a user id, and user_of maps a presented token back the same way.
 */
#include "devservice/accounts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "devservice/log.h"
#include "devservice/tls_setup.h"

namespace qm::devservice {

namespace {

using nlohmann::json;

// Two lowercase hex digits per byte, high nibble first, so the output is always 2*n characters
// long.
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("no random bytes");
  return hex(b.data(), b.size());
}

// Yields 64 hex characters for SHA-256. Only this digest is ever stored, so the accounts file
// never holds a usable token.
std::string digest(const std::string& token) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(token.data(), token.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

// A length mismatch returns at once; equal lengths are compared with CRYPTO_memcmp, whose time
// does not depend on where the bytes differ.
bool same_text(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

constexpr auto kCodeLife = std::chrono::minutes(10);
constexpr int kCodeAttempts = 5;

}  // namespace

// The rate is 1 or 4 per started minute, depending on the engine. For example, 61 seconds on the
// rate-4 engine gives ceil(61/60) = 2 minutes, so 8 credits.
std::optional<double> dictation_cost(const std::string& engine, double audio_seconds) {
  double rate = 0;
  if (engine == "doubao") {
    rate = 1;
  } else if (engine == "elevenlabs") {
    rate = 4;
  } else {
    return std::nullopt;
  }
  if (audio_seconds <= 0) return 0.0;
  return rate * std::ceil(audio_seconds / 60.0);
}

Accounts::Accounts(std::filesystem::path file, double credits_per_account)
    : file_(std::move(file)), initial_credits_(credits_per_account) {
  std::ifstream in(file_);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions off, a parse error yields a discarded value, which is not an object. That
  // value, like a valid array or number, sends the file to .broken.
  const json j = json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) {
    std::error_code ec;
    // A failed rename is ignored through ec; the service still starts with no users.
    std::filesystem::rename(file_, file_.string() + ".broken", ec);
    log_line("accounts file " + file_.string() + " does not load: set aside as .broken");
    return;
  }
  auto text = [](const json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto u = j.find("users"); u != j.end() && u->is_array())
    for (const auto& e : *u) {
      // Entries that are not objects, or have no string id, are dropped. Fields of the wrong type
      // load as empty strings.
      if (!e.is_object() || text(e, "id").empty()) continue;
      User user{text(e, "id"), text(e, "name"), text(e, "email"), text(e, "phoneNumber"), {}};
      if (auto w = e.find("words"); w != e.end() && w->is_array())
        for (const auto& x : *w)
          if (x.is_string()) user.words.push_back(x.get<std::string>());
      users_.push_back(std::move(user));
    }
  if (auto t = j.find("tokens"); t != j.end() && t->is_object())
    for (const auto& [k, v] : t->items())
      if (v.is_string()) tokens_[k] = v.get<std::string>();
}

// Caller holds mu_. A failed write is only logged, so the in-memory state and the file can differ
// until the next save succeeds.
void Accounts::save_locked() {
  json users = json::array();
  for (const auto& u : users_)
    users.push_back({{"id", u.id}, {"name", u.name}, {"email", u.email}, {"phoneNumber", u.phone}, {"words", u.words}});
  const json j{{"users", users}, {"tokens", tokens_}};
  try {
    write_private_file(file_, j.dump(2) + "\n");
  } catch (const std::exception& e) {
    log_line(std::string("cannot save the accounts: ") + e.what());
  }
}

// A phone identity matches only the phone field. An e-mail identity matches only users with no
// phone, because phone users keep their number in email too. The returned reference stays valid
// only until users_ grows again.
User& Accounts::user_for(const std::string& identity, bool phone) {
  for (auto& u : users_)
    if ((phone ? u.phone : u.email) == identity && (phone || u.phone.empty())) return u;
  User u;
  // 8 random bytes give 16 hex digits after the "u_" prefix.
  u.id = "u_" + random_hex(8);
  u.email = identity;
  if (phone) {
    u.phone = identity;
    u.name = identity;
  } else {
    // With no '@', find returns npos and the whole identity becomes the name.
    u.name = identity.substr(0, identity.find('@'));
  }
  users_.push_back(std::move(u));
  return users_.back();
}

std::string Accounts::new_token(const std::string& user_id) {
  // 32 bytes give a 64-character token, returned once to the caller and then known only by its
  // digest.
  std::string token = random_hex(32);
  tokens_[digest(token)] = user_id;
  return token;
}

std::string Accounts::issue_code(const std::string& phone) {
  std::uint32_t r = 0;
  // 2^32 - 4294000000 = 967296 top values are redrawn, so each remainder below 10^6 occurs exactly
  // 4294 times.
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) throw std::runtime_error("no random bytes");
  } while (r >= 4294000000u);  // 4294 * 10^6: every six-digit code equally likely
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(r % 1000000u));
  std::lock_guard l(mu_);
  // Replaces any earlier code for the same phone and resets its attempt count to 0.
  codes_[phone] = Code{buf, std::chrono::steady_clock::now() + kCodeLife, 0};
  return buf;
}

std::optional<Accounts::Verified> Accounts::verify_code(const std::string& phone, const std::string& code,
                                                        std::string& error, int& status) {
  std::lock_guard l(mu_);
  auto it = codes_.find(phone);
  if (it == codes_.end()) {
    status = 401;
    error = "Invalid code";
    return std::nullopt;
  }
  if (std::chrono::steady_clock::now() > it->second.expires) {
    codes_.erase(it);
    status = 401;
    error = "Code expired";
    return std::nullopt;
  }
  // Attempts count only wrong codes. The fifth wrong one erases the code and returns 429, while
  // the first four return 401.
  if (!same_text(it->second.code, code)) {
    if (++it->second.attempts >= kCodeAttempts) {
      codes_.erase(it);
      status = 429;
      error = "Too many attempts: request a new code";
    } else {
      status = 401;
      error = "Invalid code";
    }
    return std::nullopt;
  }
  // Erasing before issuing the token makes each code usable for one sign-in only.
  codes_.erase(it);
  User& u = user_for(phone, true);
  Verified v{new_token(u.id), u};
  save_locked();
  return v;
}

Accounts::Verified Accounts::sign_in_email(const std::string& email) {
  std::lock_guard l(mu_);
  User& u = user_for(email, false);
  Verified v{new_token(u.id), u};
  save_locked();
  return v;
}

std::optional<User> Accounts::user_of(const std::string& token) {
  if (token.empty()) return std::nullopt;
  // The digest is computed before taking the lock. A token whose user id no longer matches any
  // user yields nullopt.
  const std::string d = digest(token);
  std::lock_guard l(mu_);
  auto it = tokens_.find(d);
  if (it == tokens_.end()) return std::nullopt;
  for (const auto& u : users_)
    if (u.id == it->second) return u;
  return std::nullopt;
}

Credits& Accounts::credits_locked(const std::string& user_id) {
  auto it = credits_.find(user_id);
  // Created on first use with balance and quota both at initial_credits_. Nothing restores credits
  // from the file, so each run starts fresh.
  if (it == credits_.end()) it = credits_.emplace(user_id, Credits{initial_credits_, initial_credits_, 0}).first;
  return it->second;
}

Credits Accounts::credits(const std::string& user_id) {
  std::lock_guard l(mu_);
  return credits_locked(user_id);
}

double Accounts::charge(const std::string& user_id, double amount) {
  std::lock_guard l(mu_);
  Credits& c = credits_locked(user_id);
  // Clamped to [0, balance]. For example, a balance of 3 and an amount of 8 take 3, leaving 0 with
  // used raised by 3; a negative amount takes nothing.
  const double taken = std::min(std::max(amount, 0.0), c.balance);
  c.balance -= taken;
  c.used += taken;
  return c.balance;
}

std::vector<std::string> Accounts::words(const std::string& user_id) {
  std::lock_guard l(mu_);
  for (const auto& u : users_)
    if (u.id == user_id) return u.words;
  return {};
}

void Accounts::set_words(const std::string& user_id, std::vector<std::string> words) {
  std::lock_guard l(mu_);
  for (auto& u : users_)
    if (u.id == user_id) u.words = std::move(words);
  // Saves even when no user has that id, rewriting unchanged data.
  save_locked();
}

}  // namespace qm::devservice
