/*
 * Wraps PocketSphinx for streamed dictation. A session calls begin with its hotwords, feeds PCM as
 * it arrives, and reads the text with finish. Hotwords become a small unigram model mixed into the
 * main language model in a separate search, which is rebuilt only when the known word set changes.
 * DecoderPool loads decoders from one model folder and recycles them through an idle list under a
 * mutex; take falls back to a fresh load when the list is empty.
 */
#include "devservice/recognizer.h"

#include <pocketsphinx.h>

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

#include "devservice/log.h"

namespace qm::devservice {

Decoder::~Decoder() {
  if (ps_) {
    // An open utterance is ended before the decoder is freed.
    if (in_utterance_) ps_end_utt(ps_);
    ps_free(ps_);
  }
  if (config_) cmd_ln_free_r(config_);
}

namespace {

constexpr const char* kHotSearch = "hotwords";
constexpr float kHotWeight = 0.1f;  // share of the hotword unigrams in the interpolated model

}  // namespace

bool Decoder::use_hotwords(const std::vector<std::string>& words) {
  if (words == hot_) return true;
  // Leave the hotword search before it is replaced.
  ps_set_search(ps_, base_search_.c_str());
  hot_.clear();
  if (words.empty()) return true;
  // A unigram model of the words, interpolated with the main model.
  char path[] = "/tmp/qm-devservice-hotwords-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return false;
  // Unigram count is the words plus <s> and </s>. Each word and </s> gets log10(1/(n+1)); with 3
  // words that is log10(0.25), about -0.602. <s> gets -99, so an utterance never predicts it.
  std::string arpa = "\\data\\\nngram 1=" + std::to_string(words.size() + 2) + "\n\n\\1-grams:\n";
  const std::string p = std::to_string(std::log10(1.0 / static_cast<double>(words.size() + 1)));
  arpa += "-99 <s>\n" + p + " </s>\n";
  for (const auto& w : words) arpa += p + " " + w + "\n";
  arpa += "\n\\end\\\n";
  const bool written = ::write(fd, arpa.data(), arpa.size()) == static_cast<ssize_t>(arpa.size());
  ::close(fd);
  ngram_model_t* hot = written ? ngram_model_read(config_, path, NGRAM_ARPA, ps_get_logmath(ps_)) : nullptr;
  ::unlink(path);
  if (!hot) return false;
  // The extra reference lets the main model go into the set while the base search still uses it;
  // on failure both references are released.
  ngram_model_t* main_lm = ngram_model_retain(ps_get_lm(ps_, base_search_.c_str()));
  ngram_model_t* models[] = {main_lm, hot};
  char main_name[] = "main", hot_name[] = "hot";
  char* names[] = {main_name, hot_name};
  // Weights 0.9 for the main model and 0.1 for the hotwords.
  const float32 weights[] = {1.0f - kHotWeight, kHotWeight};
  ngram_model_t* set = ngram_model_set_init(config_, models, names, weights, 2);
  if (!set) {
    ngram_model_free(hot);
    ngram_model_free(main_lm);
    return false;
  }
  const bool ok = ps_set_lm(ps_, kHotSearch, set) == 0 && ps_set_search(ps_, kHotSearch) == 0;
  ngram_model_free(set);  // the search keeps its own reference
  if (!ok) {
    ps_set_search(ps_, base_search_.c_str());
    return false;
  }
  hot_ = words;
  return true;
}

void Decoder::begin(const std::vector<std::string>& hotwords) {
  if (in_utterance_) ps_end_utt(ps_);
  in_utterance_ = false;
  samples_ = 0;
  carry_.clear();
  std::set<std::string> known;
  int ignored = 0;
  for (const auto& phrase : hotwords) {
    std::istringstream words(phrase);
    std::string w;
    while (words >> w) {
      // Words are lowercased before dictionary lookup. The std::set then sorts and deduplicates
      // them, matching the form hot_ is compared in.
      for (auto& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      char* phones = ps_lookup_word(ps_, w.c_str());
      if (!phones) {
        ++ignored;
        log_line("hotword \"" + w + "\" is not in the dictionary: ignored");
        continue;
      }
      // ps_lookup_word returns an allocated string, which is freed here; only its presence
      // matters.
      std::free(phones);
      known.insert(w);
    }
  }
  const std::vector<std::string> words(known.begin(), known.end());
  const bool changed = words != hot_;
  if (!use_hotwords(words)) log_line("the hotwords could not be applied: recognising without them");
  if (!hotwords.empty() && changed)
    log_line("hotwords: " + std::to_string(hot_.size()) + " boosted, " + std::to_string(ignored) + " ignored");
  // If the utterance cannot start, feed and finish do nothing and finish returns an empty string.
  in_utterance_ = ps_start_utt(ps_) >= 0;
}

void Decoder::feed(const std::string& pcm) {
  if (!in_utterance_) return;
  std::string bytes = carry_ + pcm;
  carry_.clear();
  // An odd trailing byte is kept for the next call. For example, 5 bytes give 2 samples and carry
  // 1 byte.
  if (bytes.size() % 2) {
    carry_.push_back(bytes.back());
    bytes.pop_back();
  }
  std::vector<int16> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<int16>(static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                                               (static_cast<unsigned char>(bytes[2 * i + 1]) << 8)));
  // Counts only whole samples, so seconds() is samples_/16000.
  samples_ += samples.size();
  if (!samples.empty()) ps_process_raw(ps_, samples.data(), samples.size(), FALSE, FALSE);
}

std::string Decoder::finish() {
  if (!in_utterance_) return {};
  ps_end_utt(ps_);
  in_utterance_ = false;
  int32 score = 0;
  const char* hyp = ps_get_hyp(ps_, &score);
  // A null hypothesis gives an empty string, and runs of blanks collapse to one.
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
  // Returning null here lets the unique_ptr's destructor free config_.
  if (!d->ps_) {
    log_line("cannot load the recognition model from " + model_dir_);
    return nullptr;
  }
  // Recorded so use_hotwords can return to, and draw its main model from, the search the model
  // started with.
  d->base_search_ = ps_get_search(d->ps_);
  return d;
}

bool DecoderPool::warm_up() {
  auto d = load();
  if (!d) return false;
  // The tested decoder goes to the idle list, so the first session needs no load.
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
  // Loaded outside the lock so a slow load does not block other take or give_back calls.
  return load();
}

void DecoderPool::give_back(std::unique_ptr<Decoder> d) {
  if (!d) return;
  // Any open utterance is ended before the decoder is reused; a null pointer is ignored.
  if (d->in_utterance_) d->finish();
  std::lock_guard l(mu_);
  idle_.push_back(std::move(d));
}

}  // namespace qm::devservice
