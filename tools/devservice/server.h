// The stand-in service on one loopback TLS port: the transcription WebSocket on /ws/transcribe and
// the HTTP routes (account API, browser sign-in page, update manifest). One thread per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devservice/accounts.h"
#include "devservice/recognizer.h"
#include "devservice/tls_setup.h"

namespace qm::devservice {

struct ServerConfig {
  std::string bind_address = "127.0.0.1";
  std::uint16_t port = 0;
  std::optional<std::string> fixed_transcript;  // answered instead of recognition
  std::string version;                          // what the update manifest announces
};

class Server {
 public:
  // `pool` may be null only with a fixed transcript. Throws std::runtime_error when the port cannot
  // be bound or the certificate does not load.
  Server(ServerConfig config, const TlsFiles& tls, Accounts& accounts, DecoderPool* pool);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // Ends the accept loop and every connection, and waits for their threads.
  void stop();

 private:
  struct Impl;
  void accept_loop();
  void serve(std::size_t id, void* socket);
  void reap_locked();  // joins the threads of finished connections

  ServerConfig config_;
  Accounts& accounts_;
  DecoderPool* pool_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::size_t next_id_ = 0;
  std::map<std::size_t, int> open_fds_;  // connection -> socket, while open
  std::map<std::size_t, std::thread> threads_;
  std::vector<std::size_t> finished_;
  std::thread acceptor_;
};

}  // namespace qm::devservice
