// Users, sign-in tokens, one-time codes, credits and vocabularies of the stand-in service.
// Users, token digests and vocabularies are kept in a file of the data folder; credits live for
// one run of the service (every account starts each run with the same balance).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qm::devservice {

struct User {
  std::string id;
  std::string name;
  std::string email;  // for a one-time-code user, the phone number given
  std::string phone;  // empty for a browser sign-in
  std::vector<std::string> words;
};

struct Credits {
  double balance = 0;
  double monthly_quota = 0;
  double used = 0;
};

// Credits one dictation uses: the engine's rate per started minute of audio (no audio: none).
// nullopt for an engine the service does not offer.
std::optional<double> dictation_cost(const std::string& engine, double audio_seconds);

class Accounts {
 public:
  // `file` may be missing (no users yet); a file that does not load is set aside as .broken.
  Accounts(std::filesystem::path file, double credits_per_account);

  // A fresh six-digit code for that phone number, valid for ten minutes, replacing an earlier one.
  std::string issue_code(const std::string& phone);

  struct Verified {
    std::string token;
    User user;
  };
  // A token for the phone's user (made at the first sign-in), or the failure text.
  std::optional<Verified> verify_code(const std::string& phone, const std::string& code, std::string& error,
                                      int& status);

  // The browser sign-in: a token for the user with that e-mail address.
  Verified sign_in_email(const std::string& email);

  std::optional<User> user_of(const std::string& token);
  // The account that dictates without a token.
  static constexpr const char* kGuest = "guest";

  Credits credits(const std::string& user_id);
  // Takes up to `amount` off the balance (never below 0); the balance after.
  double charge(const std::string& user_id, double amount);

  std::vector<std::string> words(const std::string& user_id);
  void set_words(const std::string& user_id, std::vector<std::string> words);

 private:
  struct Code {
    std::string code;
    std::chrono::steady_clock::time_point expires;
    int attempts = 0;
  };
  User& user_for(const std::string& identity, bool phone);
  std::string new_token(const std::string& user_id);
  Credits& credits_locked(const std::string& user_id);
  void save_locked();

  std::filesystem::path file_;
  double initial_credits_;
  std::mutex mu_;
  std::vector<User> users_;
  std::map<std::string, std::string> tokens_;  // SHA-256 of a token (hex) -> user id
  std::map<std::string, Code> codes_;          // phone -> code
  std::map<std::string, Credits> credits_;
};

}  // namespace qm::devservice
