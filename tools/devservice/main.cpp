// quillmoran-devservice: a local stand-in for the speech-to-text and account service.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "build_config.h"
#include "devservice/accounts.h"
#include "devservice/log.h"
#include "devservice/options.h"
#include "devservice/recognizer.h"
#include "devservice/server.h"
#include "devservice/tls_setup.h"

namespace {

namespace fs = std::filesystem;
using namespace qm::devservice;

// The data folder exists and only its owner may enter it.
bool prepare_data_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // create_directories reports no error for an existing folder, so the is_directory check also
  // catches a path that is a plain file.
  if (ec || !fs::is_directory(dir)) {
    std::fprintf(stderr, "cannot make the data folder %s: %s\n", dir.c_str(), ec.message().c_str());
    return false;
  }
  // Applied every start, so an existing folder with wider permissions is narrowed to owner-only.
  if (::chmod(dir.c_str(), 0700) != 0) {
    std::fprintf(stderr, "cannot restrict the data folder %s to its owner\n", dir.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string error;
  const auto opts = parse_options(std::vector<std::string>(argv + 1, argv + argc), error);
  if (!opts) {
    std::fprintf(stderr, "quillmoran-devservice: %s\n%s", error.c_str(), kUsage);
    // Exit code 2 for a refused command line, 1 for a failure at startup.
    return 2;
  }
  if (opts->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Signals are taken by sigwait below; threads started from here on inherit the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  // Must come before the Server starts its threads so that only sigwait receives these signals.
  // Ignoring SIGPIPE turns writes to a closed peer into errors instead of ending the process.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  if (!prepare_data_dir(opts->data_dir)) return 1;
  try {
    const TlsFiles tls = ensure_tls_files(opts->data_dir);
    log_line(std::string(tls.made_ca ? "made a new CA: " : "using the CA ") + tls.ca_pem.string());
    if (tls.made_cert && !tls.made_ca) log_line("made a new server certificate");

    // Stays null in fixed-transcript mode, and the Server receives it as null.
    std::unique_ptr<DecoderPool> pool;
    if (opts->transcript) {
      log_line("fixed-transcript mode: every dictation is answered with " + opts->transcript->substr(0, 200));
    } else {
      pool = std::make_unique<DecoderPool>(opts->model_dir);
      if (!pool->warm_up()) {
        std::fprintf(stderr,
                     "quillmoran-devservice: the PocketSphinx en-us model does not load from %s "
                     "(install pocketsphinx-en-us, or use --transcript TEXT)\n",
                     opts->model_dir.c_str());
        return 1;
      }
      log_line("recogniser ready (PocketSphinx, US English)");
    }
    // Declared before server, so it is destroyed after the server and outlives every request that
    // uses it.
    Accounts accounts(opts->data_dir / "accounts.json", opts->credits);
    ServerConfig config;
    config.bind_address = bind_address(opts->host);
    config.port = opts->port;
    config.fixed_transcript = opts->transcript;
    config.version = qm::build::kVersion;
    Server server(config, tls, accounts, pool.get());
    log_line("credits per account: " + std::to_string(static_cast<long long>(opts->credits)));
    // server.port() reports the port actually bound, which matters when --port 0 let the system
    // choose.
    log_line("listening on https://localhost:" + std::to_string(server.port()));
    int sig = 0;
    sigwait(&stop_signals, &sig);
    log_line("stopping");
    server.stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillmoran-devservice: %s\n", e.what());
    return 1;
  }
  return 0;
}
