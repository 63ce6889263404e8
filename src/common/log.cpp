/*
 * Every logger sends its lines through one distributing sink, which feeds standard output, an
 * optional size-limited file and any live Capture, all using the same formatter. Loggers are
 * created on demand and attached to that shared distributor, so a sink that init or a Capture adds
 * or removes later also reaches loggers made earlier. Every formatted line goes through redact,
 * and esc applies the same redaction to outside values before it escapes and cuts them. The
 * registry and the secret set are created once, never destroyed, and each guards its data with its
 * own mutex.
 */
#include "common/log.h"

#include <fcntl.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "common/os_fs.h"
#include "common/text.h"

namespace qm::log {
namespace {

// Maps spdlog levels to the words of the line format: critical shares ERROR, and any other value,
// such as off, reads as INFO.
std::string_view level_text(spdlog::level::level_enum lvl) {
  switch (lvl) {
    case spdlog::level::trace:
      return "TRACE";
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARN";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "ERROR";
    default:
      return "INFO";
  }
}

struct Secrets {
  std::mutex mu;
  std::set<std::string> values;
};
// Never destroyed, like the registry, so redaction still works for lines written during exit.
Secrets& secrets() {
  static Secrets* s = new Secrets;
  return *s;
}

std::string redact(std::string line) {
  auto& s = secrets();
  std::lock_guard lock(s.mu);
  for (const auto& secret : s.values) {
    // Each search resumes after the replacement it just made, because pos += 10 skips the ten
    // bytes of "[redacted]". Text inside a replacement is therefore never matched again by the
    // same secret. Secrets are applied in the set's sorted order.
    for (auto pos = line.find(secret); pos != std::string::npos; pos = line.find(secret, pos)) {
      line.replace(pos, secret.size(), "[redacted]");
      pos += 10;
    }
  }
  return line;
}

class LineFormatter final : public spdlog::formatter {
 public:
  // The whole line is redacted, target and timestamp included, and only then gets the line feed
  // that format_line leaves out.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string line = redact(format_line(msg.time, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                          msg.level, std::string_view(msg.payload.data(), msg.payload.size())));
    line.push_back('\n');
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// One file, started afresh instead of growing past the limit; no older copies.
class LimitedFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // A file that an earlier run left at or over the limit is deleted before opening, so writing
  // always starts below it.
  explicit LimitedFileSink(std::filesystem::path path) : path_(std::move(path)) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path_, ec);
    if (!ec && size >= kFileLimit) std::filesystem::remove(path_, ec);
    open();
  }
  ~LimitedFileSink() override {
    if (file_) std::fclose(file_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (!file_) return;
    // Only a non-empty file is restarted, so a single line longer than kFileLimit still goes into
    // an empty file. Example with the 40000 limit: size_ 39950 plus a 60-byte line gives 40010, so
    // the file is removed and reopened empty before the write.
    if (size_ > 0 && size_ + buf.size() > kFileLimit) {
      std::fclose(file_);
      file_ = nullptr;
      std::error_code ec;
      std::filesystem::remove(path_, ec);
      open();
      if (!file_) return;
    }
    // size_ grows only on a complete write. Each line is flushed at once, so the file is current
    // if the process stops.
    if (std::fwrite(buf.data(), 1, buf.size(), file_) == buf.size()) size_ += buf.size();
    std::fflush(file_);
  }
  void flush_() override {
    if (file_) std::fflush(file_);
  }

 private:
  // The file holds transcripts and service texts: only its owner may read it, also when an
  // older run left it readable.
  void open() {
    // O_APPEND keeps every write at the end. The 0600 mode applies only when the file is created,
    // which is why an existing file's mode is checked next.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && (st.st_mode & 0077) != 0) ::fchmod(fd, 0600);
    file_ = ::fdopen(fd, "ab");
    if (!file_) {
      ::close(fd);
      return;
    }
    // The size is read at the end of the file, so lines kept from an earlier run count toward the
    // limit.
    std::fseek(file_, 0, SEEK_END);
    long pos = std::ftell(file_);
    size_ = pos > 0 ? static_cast<std::size_t>(pos) : 0;
  }

  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
  std::size_t size_ = 0;
};

// spdlog's base_sink holds mutex_ while it calls sink_it_, so lines() and clear() lock that same
// mutex. The on_line callback runs while it is held, which is why the callback must not log.
class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  void on_line(std::function<void(std::string_view)> f) {
    std::lock_guard lock(mutex_);
    on_line_ = std::move(f);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    // Drops the formatter's line feed so that captured lines equal format_line output.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(std::move(line));
    if (on_line_) on_line_(lines_.back());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
  std::function<void(std::string_view)> on_line_;
};

struct Registry {
  std::mutex mu;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> stdout_sink;
  std::shared_ptr<spdlog::sinks::sink> file_sink;
  std::optional<std::filesystem::path> file_path;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  Registry() {
    stdout_sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    stdout_sink->set_formatter(std::make_unique<LineFormatter>());
    dist->add_sink(stdout_sink);
  }
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may log during exit
  return *r;
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point t, std::string_view target, spdlog::level::level_enum lvl,
                        std::string_view message) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_text(lvl), message);
}

// An earlier file sink is detached first, so calling init again, or calling it with no folder,
// stops writes to the old file. When create_dirs reports an error, no file sink is attached and
// file() stays empty, while standard output keeps working.
void init(const std::optional<std::filesystem::path>& folder, std::string_view file_name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.file_sink) {
    r.dist->remove_sink(r.file_sink);
    r.file_sink.reset();
    r.file_path.reset();
  }
  if (folder) {
    // Folders made here are private (0700), the data folder too when the log comes first.
    if (!create_dirs(*folder)) {
      auto sink = std::make_shared<LimitedFileSink>(*folder / std::string(file_name));
      sink->set_formatter(std::make_unique<LineFormatter>());
      r.file_sink = sink;
      r.file_path = *folder / std::string(file_name);
      r.dist->add_sink(sink);
    }
  }
}

std::optional<std::filesystem::path> file() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.file_path;
}

void flush() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.dist->flush();
  std::fflush(stdout);
}

// Loggers are cached by target. The first call sets the level to info, so debug lines are dropped,
// and flush_on(info) flushes the sinks after every line that passes.
std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.dist);
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

std::string esc(std::string_view raw, std::size_t max_bytes) {
  // Secrets go before the cut: a cut secret would no longer match at the line's redaction.
  const std::string text = redact(std::string(raw));
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 8);
  std::string unit;  // the escaped form of one character (or of one byte that is not UTF-8)
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    unit.clear();
    if (c == '\n') {
      unit = "\\n";
    } else if (c == '\r') {
      unit = "\\r";
    } else if (c == '\t') {
      unit = "\\t";
    } else if (c == '\\') {
      unit = "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      unit = fmt::format("\\x{:02x}", c);
    } else if (c < 0x80) {
      unit.push_back(static_cast<char>(c));
    } else if (auto seq = decode_utf8_at(text, i); seq.len == 0) {
      unit = fmt::format("\\x{:02x}", c);
    } else {
      len = seq.len;
      // C1 controls (U+0085 among them) and the line and paragraph separators read as line
      // breaks or terminal controls in some tools.
      if (seq.cp <= 0x9f || seq.cp == 0x2028 || seq.cp == 0x2029) {
        // Strict decoding rejects overlong forms, so a multi-byte code point here is at least
        // U+0080; this branch escapes U+0080 to U+009F and the two separators.
        unit = fmt::format("\\u{:04x}", static_cast<std::uint32_t>(seq.cp));
      } else {
        unit.assign(text, i, len);
      }
    }
    // The cut falls between escaped units, never inside one. Example with max_bytes 3 on "a\nb":
    // "a" makes 1 byte and "\\n" makes 3, so adding "b" would exceed the limit. The loop stops at
    // i 2 and "…" is appended, which adds three bytes beyond max_bytes.
    if (out.size() + unit.size() > max_bytes) break;
    out += unit;
    i += len;
  }
  if (i < text.size()) out += "…";
  return out;
}

void add_secret(std::string_view secret) {
  // find would match an empty text at every position.
  if (secret.empty()) return;
  auto& s = secrets();
  std::lock_guard lock(s.mu);
  s.values.emplace(secret);
}

struct Capture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

// The capture sink gets the same formatter as the other outputs and joins the distributor, so it
// sees the lines of every logger until it is destroyed.
Capture::Capture() : impl_(std::make_shared<Impl>()) {
  impl_->sink->set_formatter(std::make_unique<LineFormatter>());
  registry().dist->add_sink(impl_->sink);
}
Capture::~Capture() {
  registry().dist->remove_sink(impl_->sink);
}
std::vector<std::string> Capture::lines() const {
  return impl_->sink->lines();
}
bool Capture::contains(std::string_view needle) const {
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}
void Capture::clear() {
  impl_->sink->clear();
}
void Capture::on_line(std::function<void(std::string_view)> f) {
  impl_->sink->on_line(std::move(f));
}

}  // namespace qm::log
