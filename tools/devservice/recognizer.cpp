#include "devservice/recognizer.h"

#include <pocketsphinx.h>

#include <cctype>
#include <cstdlib>
#include <sstream>

#include "devservice/log.h"

namespace qm::devservice {

Decoder::~Decoder() {
  if (ps_) {
    if (in_utterance_) ps_end_utt(ps_);
    ps_free(ps_);
  }
  if (config_) cmd_ln_free_r(config_);
}

void Decoder::begin(const std::vector<std::string>& hotwords) {
  if (in_utterance_) ps_end_utt(ps_);
  in_utterance_ = false;
  samples_ = 0;
  carry_.clear();
  ngram_model_t* lm = ps_get_lm(ps_, ps_get_search(ps_));
  std::vector<std::pair<std::string, std::string>> to_add;  // word, phones
  int known = 0, unknown = 0;
  for (const auto& phrase : hotwords) {
    std::istringstream words(phrase);
    std::string w;
    while (words >> w) {
      for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      char* phones = ps_lookup_word(ps_, w.c_str());
      if (!phones) {
        ++unknown;
        log_line("hotword \"" + w + "\" is not in the dictionary: ignored");
        continue;
      }
      if (lm && ngram_wid(lm, w.c_str()) == ngram_unknown_wid(lm)) {
        to_add.emplace_back(w, phones);
      } else {
        ++known;
      }
      std::free(phones);
    }
  }
  for (std::size_t i = 0; i < to_add.size(); ++i) {
    const bool last = i + 1 == to_add.size();
    if (ps_add_word(ps_, to_add[i].first.c_str(), to_add[i].second.c_str(), last) >= 0)
      log_line("hotword \"" + to_add[i].first + "\" added to the language model");
  }
  if (!hotwords.empty())
    log_line("hotwords: " + std::to_string(known) + " already known, " + std::to_string(to_add.size()) + " added, " +
             std::to_string(unknown) + " ignored");
  in_utterance_ = ps_start_utt(ps_) >= 0;
}

void Decoder::feed(const std::string& pcm) {
  if (!in_utterance_) return;
  std::string bytes = carry_ + pcm;
  carry_.clear();
  if (bytes.size() % 2) {
    carry_.push_back(bytes.back());
    bytes.pop_back();
  }
  std::vector<int16> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16>(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                               (static_cast<unsigned char>(bytes[2 * i + 1]) << 8)));
  samples_ += samples.size();
  if (!samples.empty()) ps_process_raw(ps_, samples.data(), samples.size(), FALSE, FALSE);
}

std::string Decoder::finish() {
  if (!in_utterance_) return {};
  ps_end_utt(ps_);
  in_utterance_ = false;
  int32 score = 0;
  const char* hyp = ps_get_hyp(ps_, &score);
  std::istringstream in(hyp ? hyp : "");
  std::string out, w;
  while (in >> w) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

DecoderPool::DecoderPool(std::string model_dir) : model_dir_(std::move(model_dir)) {}

std::unique_ptr<Decoder> DecoderPool::load() {
  const std::string hmm = model_dir_ + "/en-us";
  const std::string lm = model_dir_ + "/en-us.lm.bin";
  const std::string dict = model_dir_ + "/cmudict-en-us.dict";
  std::unique_ptr<Decoder> d(new Decoder);
  d->config_ = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                           "-logfn", "/dev/null", nullptr);
  if (!d->config_) {
    log_line("cannot configure the recogniser (model in " + model_dir_ + ")");
    return nullptr;
  }
  d->ps_ = ps_init(d->config_);
  if (!d->ps_) {
    log_line("cannot load the recognition model from " + model_dir_);
    return nullptr;
  }
  return d;
}

bool DecoderPool::warm_up() {
  auto d = load();
  if (!d) return false;
  give_back(std::move(d));
  return true;
}

std::unique_ptr<Decoder> DecoderPool::take() {
  {
    std::lock_guard l(mu_);
    if (!idle_.empty()) {
      auto d = std::move(idle_.back());
      idle_.pop_back();
      return d;
    }
  }
  return load();
}

void DecoderPool::give_back(std::unique_ptr<Decoder> d) {
  if (!d) return;
  if (d->in_utterance_) d->finish();
  std::lock_guard l(mu_);
  idle_.push_back(std::move(d));
}

}  // namespace qm::devservice
