// Offline English recognition with PocketSphinx, fed while the audio streams. Decoders take a second
// or more to load, so they are kept in a pool and reused session after session.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ps_decoder_s;
struct cmd_ln_s;

namespace qm::devservice {

class Decoder {
 public:
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The hotwords' words that the dictionary knows get a share of the language model (a unigram model
  // of them interpolated with the main one, rebuilt only when the list changes); words the
  // dictionary does not know are ignored. Then a new utterance begins.
  void begin(const std::vector<std::string>& hotwords);
  // 16 kHz mono signed 16-bit little-endian bytes, any split (an odd byte waits for the next call).
  void feed(const std::string& pcm);
  // Ends the utterance: the words heard, lower case, separated by single blanks.
  std::string finish();
  double seconds() const { return static_cast<double>(samples_) / 16000.0; }

 private:
  friend class DecoderPool;
  Decoder() = default;
  bool use_hotwords(const std::vector<std::string>& words);  // sorted, unique, in the dictionary
  ps_decoder_s* ps_ = nullptr;
  cmd_ln_s* config_ = nullptr;
  bool in_utterance_ = false;
  std::uint64_t samples_ = 0;
  std::string carry_;
  std::string base_search_;       // the main model's search
  std::vector<std::string> hot_;  // the words of the hotword search in use
};

class DecoderPool {
 public:
  // model_dir holds the acoustic model folder "en-us", "en-us.lm.bin" and "cmudict-en-us.dict".
  explicit DecoderPool(std::string model_dir);
  // Loads one decoder now; false (with the reason logged) when the model does not load.
  bool warm_up();
  // A decoder of the pool, or a new one; null when none can be loaded.
  std::unique_ptr<Decoder> take();
  void give_back(std::unique_ptr<Decoder> d);

 private:
  std::unique_ptr<Decoder> load();
  std::string model_dir_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Decoder>> idle_;
};

}  // namespace qm::devservice
