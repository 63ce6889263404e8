/*
 * Turns the argument list into Options: each option except --help takes the next argument as its
 * value, and that value is checked as it is read. The first refused argument stops parsing with a
 * reason in error. An option given twice keeps the later value. Defaults come from Options, the
 * compile-time model folder, and the environment for the data folder.
 */
#include "devservice/options.h"

#include <charconv>
#include <cstdlib>

namespace qm::devservice {

const char* const kUsage =
    "usage: quillmoran-devservice [--port N] [--host 127.0.0.1|localhost|::1] [--data-dir DIR]\n"
    "                             [--credits N] [--transcript TEXT] [--model-dir DIR]\n"
    "  A local stand-in for the Quillmoran service over TLS: the transcription WebSocket with offline\n"
    "  English recognition, the account API, the browser sign-in page and the update manifest.\n"
    "  --port N          port to listen on (default 47800; 0 picks a free one)\n"
    "  --host H          loopback address to listen on (default 127.0.0.1)\n"
    "  --data-dir DIR    CA, certificate and accounts (default $XDG_DATA_HOME/dev.quillmoran.devservice)\n"
    "  --credits N       credits of every account at each start (default 100)\n"
    "  --transcript TEXT answer every dictation with TEXT (no recognition)\n"
    "  --model-dir DIR   PocketSphinx en-us model folder\n";

namespace {

std::filesystem::path default_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // XDG_DATA_HOME is used only when it holds an absolute path; otherwise HOME is used, or the
  // current folder when HOME is unset or empty.
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / "dev.quillmoran.devservice";
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : ".") / ".local/share/dev.quillmoran.devservice";
}

template <class T>
bool parse_number(const std::string& s, T& out) {
  const auto* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  // The whole string must be consumed: "12x", " 12" and "+12" are all refused, and "-1" is refused
  // for unsigned types.
  return ec == std::errc() && p == end;
}

}  // namespace

std::string bind_address(const std::string& host) {
  return host == "localhost" ? "127.0.0.1" : host;
}

std::optional<Options> parse_options(const std::vector<std::string>& args, std::string& error) {
  Options o;
#ifdef QM_PS_MODEL_DIR
  // Default model folder from the build; a later --model-dir overrides it.
  o.model_dir = QM_PS_MODEL_DIR;
#endif
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") {
      o.help = true;
      continue;
    }
    // A last argument with no value: "--x" is reported as needing a value, and anything else as an
    // unknown argument.
    if (i + 1 >= args.size()) {
      error = a.rfind("--", 0) == 0 ? a + " needs a value" : "unknown argument: " + a;
      return std::nullopt;
    }
    // Consumes the value even for an unknown option, which is then refused below.
    const std::string& v = args[++i];
    if (a == "--port") {
      unsigned p = 0;
      if (!parse_number(v, p) || p > 65535) {
        error = "--port needs a number from 0 to 65535: " + v;
        return std::nullopt;
      }
      o.port = static_cast<std::uint16_t>(p);
    } else if (a == "--host") {
      if (v != "127.0.0.1" && v != "localhost" && v != "::1") {
        error = "--host must be a loopback address (127.0.0.1, localhost or ::1): " + v;
        return std::nullopt;
      }
      o.host = v;
    } else if (a == "--data-dir") {
      if (v.empty()) {
        error = "--data-dir needs a folder";
        return std::nullopt;
      }
      // Resolved against the current folder now, so a relative path stays fixed if the working
      // folder changes later.
      o.data_dir = std::filesystem::absolute(v);
    } else if (a == "--credits") {
      long long n = 0;
      // Read as a whole number and bounded to 10^9, then kept as a double for the credit
      // arithmetic.
      if (!parse_number(v, n) || n < 0 || n > 1000000000) {
        error = "--credits needs a whole number of 0 or more: " + v;
        return std::nullopt;
      }
      o.credits = static_cast<double>(n);
    } else if (a == "--transcript") {
      o.transcript = v;
    } else if (a == "--model-dir") {
      o.model_dir = v;
    } else {
      error = "unknown option: " + a;
      return std::nullopt;
    }
  }
  // The environment is read only when no --data-dir was given.
  if (o.data_dir.empty()) o.data_dir = default_data_dir();
  return o;
}

}  // namespace qm::devservice
