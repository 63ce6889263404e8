// The command line of quillmoran-devservice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qm::devservice {

struct Options {
  std::string host = "127.0.0.1";         // loopback only: 127.0.0.1, localhost or ::1
  std::uint16_t port = 47800;             // 0: the system picks one (printed in the "listening on" line)
  std::filesystem::path data_dir;         // default: $XDG_DATA_HOME/dev.quillmoran.devservice
  double credits = 100;                   // each account's balance at every start
  std::optional<std::string> transcript;  // fixed answer instead of recognition
  std::string model_dir;                  // PocketSphinx en-us model folder
  bool help = false;
};

extern const char* const kUsage;

// The options, or the reason they are refused in `error`.
std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error);

// The address to bind for a --host value (127.0.0.1 for localhost).
std::string bind_address(const std::string& host);

}  // namespace qm::devservice
