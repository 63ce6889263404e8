/*
 * Records audio from PulseAudio through one threaded mainloop and one context, which a host, its
 * devices and their streams share through a PulseConnection. Each call into the library holds the
 * mainloop lock and waits on the mainloop's condition with a timer as time-out, while callbacks on
 * the mainloop thread signal it. The host lists sources that are not monitors; a device asks for
 * its source again for defaults and builds a corked record stream, whose StreamCore cuts the bytes
 * it is handed into whole frames for the data callback. A failed context is rebuilt on the next
 * call.
 */
#include "platform/linux/audio_pulse.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/log.h"

namespace qm::platform::linux_backend {
namespace {

using std::chrono::milliseconds;

// A copy of the fields used from a source's info, so it outlives the info callback.
struct SourceInfo {
  std::string name;         // the server's name of the source
  std::string description;  // what a user sees
  pa_sample_spec spec{};
  bool monitor = false;
};

SourceInfo to_info(const pa_source_info* i) {
  SourceInfo s;
  s.name = i->name ? i->name : "";
  // A source without a description shows its server name.
  s.description = i->description ? i->description : s.name;
  s.spec = i->sample_spec;
  // Sources that mirror a sink are marked, so input_devices() leaves them out.
  s.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
  return s;
}

// PulseAudio converts whatever the source has; we read 16-bit sources as such and all else as float.
SampleFormat format_for(const pa_sample_spec& spec) {
  // S16LE and S16BE give I16; any other format, such as S24LE or a float format, gives F32.
  return (spec.format == PA_SAMPLE_S16LE || spec.format == PA_SAMPLE_S16BE) ? SampleFormat::I16 : SampleFormat::F32;
}

// The mainloop lock (recursive), held for a scope.
class Lock {
 public:
  explicit Lock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~Lock() { pa_threaded_mainloop_unlock(ml_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

// One mainloop thread and one context, shared by the host, its devices and their streams.
class PulseConnection {
 public:
  explicit PulseConnection(PulseOptions options) : options_(std::move(options)) {
    ml_ = pa_threaded_mainloop_new();
    // A thread that fails to start leaves ml_ null: context_locked() then always fails, and the
    // destructor does nothing.
    if (ml_ && pa_threaded_mainloop_start(ml_) < 0) {
      pa_threaded_mainloop_free(ml_);
      ml_ = nullptr;
    }
  }

  ~PulseConnection() {
    if (!ml_) return;
    {
      Lock lock(ml_);
      // The context is dropped under the lock; the thread is stopped only once this scope has
      // released it.
      drop_context_locked();
    }
    pa_threaded_mainloop_stop(ml_);
    pa_threaded_mainloop_free(ml_);
  }

  pa_threaded_mainloop* loop() const { return ml_; }
  const PulseOptions& options() const { return options_; }
  // Wakes every thread blocked in pa_threaded_mainloop_wait without waiting for it to accept.
  void signal() { pa_threaded_mainloop_signal(ml_, 0); }

  // Waits (lock held, released while waiting) until done() or the time is up; false on time-out.
  template <class Done>
  bool wait_locked(Done done, milliseconds timeout) {
    // Nothing to wait for, so no timer is made.
    if (done()) return true;
    // The timer lives on this stack frame; time_free runs before the frame ends, so its callback
    // cannot touch it afterwards.
    struct Timer {
      PulseConnection* self;
      bool fired = false;
    } timer{this};
    timeval tv;
    pa_gettimeofday(&tv);
    // For example, a time-out of 500 ms adds 500000 microseconds to the current time.
    pa_timeval_add(&tv, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(ml_);
    pa_time_event* ev = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* ud) {
          auto* t = static_cast<Timer*>(ud);
          t->fired = true;
          t->self->signal();
        },
        &timer);
    while (!done() && !timer.fired) pa_threaded_mainloop_wait(ml_);
    api->time_free(ev);
    // Taken from done() rather than from the timer, so a result that lands just as the timer fires
    // still counts.
    return done();
  }

  // Waits for an operation to finish; cancels it on time-out (its callback then never runs).
  bool wait_operation_locked(pa_operation* op, milliseconds timeout) {
    // A null operation, one the library could not send, counts as not finished.
    if (!op) return false;
    bool finished = wait_locked([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
    // The callbacks' user data are the caller's locals, which go out of scope after a time-out.
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    return finished;
  }

  // The context, connected, with a reference of the caller's own (released under the lock, at the
  // end of the caller's locked scope); lock held.
  using ContextRef = std::unique_ptr<pa_context, void (*)(pa_context*)>;
  Result<ContextRef> context_locked() {
    if (!ml_) return fail("the mainloop thread could not be started");
    // The mainloop thread must run the callbacks that would end the wait, so waiting on it cannot
    // end.
    if (pa_threaded_mainloop_in_thread(ml_)) return fail("called from the audio thread");
    // A failed or terminated context is dropped here and a new one built below.
    if (ctx_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) drop_context_locked();
    if (!ctx_) {
      ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), options_.app_name.c_str());
      if (!ctx_) return fail("cannot create a context");
      pa_context_set_state_callback(
          ctx_, [](pa_context*, void* ud) { static_cast<PulseConnection*>(ud)->signal(); }, this);
      // An empty server option lets the library choose the server.
      const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
      // NOAUTOSPAWN: no sound server is started when none is running.
      if (pa_context_connect(ctx_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        std::string why = pa_strerror(pa_context_errno(ctx_));
        drop_context_locked();
        return fail("cannot connect to the sound server: " + why);
      }
    }
    // Another caller may be connecting the same context; it stays alive through our reference.
    ContextRef ctx(pa_context_ref(ctx_), &pa_context_unref);
    auto state = [&] { return pa_context_get_state(ctx.get()); };
    bool settled = wait_locked([&] { return state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state()); },
                               options_.connect_timeout);
    if (!settled) {
      // The lock is released while waiting, so another caller may already have replaced ctx_; only
      // the context still current is dropped.
      if (ctx_ == ctx.get()) drop_context_locked();
      // For example, a connect time-out of 2000 ms reads "did not answer within 2000 ms".
      return fail("the sound server did not answer within " + std::to_string(options_.connect_timeout.count()) + " ms");
    }
    if (state() != PA_CONTEXT_READY) {
      std::string why = pa_strerror(pa_context_errno(ctx.get()));
      if (ctx_ == ctx.get()) drop_context_locked();
      return fail("cannot connect to the sound server: " + why);
    }
    return ctx;
  }

  // Every source, in the server's order; lock held.
  Result<std::vector<SourceInfo>> sources_locked() {
    auto ctx = context_locked();
    if (!ctx.ok()) return std::move(ctx).error();
    struct Collect {
      PulseConnection* self;
      std::vector<SourceInfo> list;
      bool failed = false;
    } c{this, {}};
    pa_operation* op = pa_context_get_source_info_list(
        ctx->get(),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* c = static_cast<Collect*>(ud);
          // A negative eol is an error, a positive one the end of the list, zero one entry; either
          // end signals the waiter.
          if (eol < 0) c->failed = true;
          if (eol == 0 && i) c->list.push_back(to_info(i));
          if (eol != 0) c->self->signal();
        },
        &c);
    if (!wait_operation_locked(op, options_.operation_timeout)) return fail("the source list did not arrive");
    if (c.failed) return fail(std::string("cannot list the sources: ") + pa_strerror(pa_context_errno(ctx->get())));
    return std::move(c.list);
  }

  // One source by its server name; nullopt when the server has none of that name; lock held.
  Result<std::optional<SourceInfo>> source_locked(const std::string& name) {
    auto ctx = context_locked();
    if (!ctx.ok()) return std::move(ctx).error();
    struct One {
      PulseConnection* self;
      std::optional<SourceInfo> info;
    } o{this, {}};
    pa_operation* op = pa_context_get_source_info_by_name(
        ctx->get(), name.c_str(),
        [](pa_context*, const pa_source_info* i, int eol, void* ud) {
          auto* o = static_cast<One*>(ud);
          // An error answer, as for an unknown name, leaves info empty, so it reads as no such
          // source rather than as a failure.
          if (eol == 0 && i) o->info = to_info(i);
          if (eol != 0) o->self->signal();
        },
        &o);
    if (!wait_operation_locked(op, options_.operation_timeout)) return fail("the source did not answer");
    return std::move(o.info);
  }

  // The server's default source name ("" when it has none); lock held.
  Result<std::string> default_source_locked() {
    auto ctx = context_locked();
    if (!ctx.ok()) return std::move(ctx).error();
    struct Info {
      PulseConnection* self;
      std::string name;
    } s{this, {}};
    pa_operation* op = pa_context_get_server_info(
        ctx->get(),
        [](pa_context*, const pa_server_info* i, void* ud) {
          auto* s = static_cast<Info*>(ud);
          // A server with no default source leaves the name "".
          if (i && i->default_source_name) s->name = i->default_source_name;
          s->self->signal();
        },
        &s);
    if (!wait_operation_locked(op, options_.operation_timeout)) return fail("the server information did not arrive");
    return std::move(s.name);
  }

 private:
  // Every failure is logged as a warning and carries the "PulseAudio: " prefix.
  Error fail(std::string what) {
    std::string text = "PulseAudio: " + what;
    log::warn(log::kPlatform, "{}", text);
    return Error(std::move(text));
  }

  void drop_context_locked() {
    if (!ctx_) return;
    // The callback goes first, so no state change reaches this object after it lets go of the
    // context.
    pa_context_set_state_callback(ctx_, nullptr, nullptr);
    pa_context_disconnect(ctx_);
    // Only ctx_'s own reference is dropped; callers holding a ContextRef keep the context alive
    // until their scope ends.
    pa_context_unref(ctx_);
    ctx_ = nullptr;
  }

  PulseOptions options_;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// The state one record stream shares with its mainloop callbacks. Touched only under the lock.
struct StreamCore {
  // Keeps the connection, and with it the mainloop, alive as long as the stream exists.
  std::shared_ptr<PulseConnection> conn;
  pa_stream* stream = nullptr;
  SampleFormat format = SampleFormat::F32;
  // Defaults match F32; build_input_stream sets both from the format and channel count.
  std::size_t sample_bytes = 4;
  std::size_t frame_bytes = 4;
  DataCallback on_data;
  ErrorCallback on_error;
  bool ready = false;
  bool running = false;
  bool closed = false;
  bool error_reported = false;
  std::vector<unsigned char> carry;  // a split frame or a misaligned fragment

  void deliver(const void* data, std::size_t bytes) {
    // The data callback reads samples in place, so the pointer must sit on a sample boundary for
    // the direct path.
    const bool aligned = reinterpret_cast<std::uintptr_t>(data) % sample_bytes == 0;
    // Direct path: nothing carried over, aligned, and whole frames only; the count is in samples,
    // frames times channels.
    if (carry.empty() && aligned && bytes % frame_bytes == 0) {
      call({format, data, bytes / sample_bytes});
      return;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    carry.insert(carry.end(), p, p + bytes);
    // For example, with F32 stereo (8 bytes a frame), 3 carried bytes plus 20 new make 23: 16 are
    // handed over as 4 samples and 7 stay for the next read.
    const std::size_t whole = carry.size() - carry.size() % frame_bytes;
    if (whole == 0) return;
    call({format, carry.data(), whole / sample_bytes});
    carry.erase(carry.begin(), carry.begin() + static_cast<std::ptrdiff_t>(whole));
  }

  void call(const InputBlock& block) {
    try {
      on_data(block);
    } catch (...) {
      // Nothing may unwind into the mainloop; the block is lost.
    }
  }

  void report(const std::string& message) {
    // At most one error report per stream, none after close and none without a callback.
    if (error_reported || closed || !on_error) return;
    error_reported = true;
    try {
      on_error(message);
    } catch (...) {
    }
  }

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* core = static_cast<StreamCore*>(ud);
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      // Takes fragments until the buffer is empty, so one read callback drains all that has
      // arrived.
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      if (!data) {
        core->carry.clear();  // a hole: lost audio, and the next byte starts a frame
      } else if (core->running && !core->closed) {
        core->deliver(data, n);
      }
      // A hole also takes a drop to move past it.
      pa_stream_drop(s);
    }
  }

  static void on_state(pa_stream* s, void* ud) {
    auto* core = static_cast<StreamCore*>(ud);
    switch (pa_stream_get_state(s)) {
      case PA_STREAM_READY:
        core->ready = true;
        break;
      case PA_STREAM_FAILED:
        // Failures before the stream was ready are returned by build_input_stream instead of
        // reported.
        if (core->ready) {
          int err = pa_context_errno(pa_stream_get_context(s));
          // A killed stream means its source went away; the stream was connected with DONT_MOVE,
          // so it is not moved to another source.
          core->report(err == PA_ERR_KILLED ? "the audio device is no longer available"
                                            : std::string("the audio stream failed: ") + pa_strerror(err));
        }
        break;
      case PA_STREAM_TERMINATED:
        if (core->ready) core->report("the audio stream was closed by the sound server");
        break;
      default:
        break;
    }
    // Every state change wakes build_input_stream's wait for READY or failure.
    core->conn->signal();
  }
};

class PulseInputStream final : public InputStream {
 public:
  explicit PulseInputStream(std::unique_ptr<StreamCore> core) : core_(std::move(core)) {}

  ~PulseInputStream() override {
    auto conn = core_->conn;
    Lock lock(conn->loop());
    // close_locked() removes the stream's callbacks before the core is freed, so the mainloop
    // never calls into a freed core.
    close_locked();
  }

  Status start() override {
    auto& conn = *core_->conn;
    Lock lock(conn.loop());
    if (core_->closed || !core_->stream || pa_stream_get_state(core_->stream) != PA_STREAM_READY)
      return Error("PulseAudio: the stream is not ready");
    // Set before the uncork, so the first data afterwards is delivered.
    core_->running = true;
    struct Done {
      PulseConnection* conn;
      int success = 0;
    } done{&conn};
    pa_operation* op = pa_stream_cork(
        core_->stream, 0,
        [](pa_stream*, int success, void* ud) {
          auto* d = static_cast<Done*>(ud);
          d->success = success;
          d->conn->signal();
        },
        &done);
    // A cork that was not sent, timed out or was refused leaves the stream stopped.
    if (!conn.wait_operation_locked(op, conn.options().operation_timeout) || !done.success) {
      core_->running = false;
      return Error("PulseAudio: the stream could not be started");
    }
    return {};
  }

  Status stop() override {
    Lock lock(core_->conn->loop());
    core_->running = false;  // the read callback delivers nothing from now on
    if (!core_->closed && core_->stream && pa_stream_get_state(core_->stream) == PA_STREAM_READY) {
      // Sent without waiting, so stop() succeeds even when the cork could not be sent.
      if (pa_operation* op = pa_stream_cork(core_->stream, 1, nullptr, nullptr)) pa_operation_unref(op);
    }
    return {};
  }

  void close_locked() {
    core_->running = false;
    core_->closed = true;
    if (!core_->stream) return;
    pa_stream_set_read_callback(core_->stream, nullptr, nullptr);
    pa_stream_set_state_callback(core_->stream, nullptr, nullptr);
    // Disconnected only while its state is still good; the reference is always let go.
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(core_->stream))) pa_stream_disconnect(core_->stream);
    pa_stream_unref(core_->stream);
    core_->stream = nullptr;
  }

 private:
  std::unique_ptr<StreamCore> core_;
};

class PulseInputDevice final : public InputDevice {
 public:
  PulseInputDevice(std::shared_ptr<PulseConnection> conn, SourceInfo info)
      : conn_(std::move(conn)), info_(std::move(info)) {}

  Result<std::string> name() const override { return info_.description; }

  Result<InputConfig> default_input_config() const override {
    Lock lock(conn_->loop());
    auto info = conn_->source_locked(info_.name);
    if (!info.ok()) return std::move(info).error();
    if (!*info) return Error("PulseAudio: the source '" + info_.name + "' is no longer available");
    InputConfig c;
    c.channels = (*info)->spec.channels;
    c.sample_rate = (*info)->spec.rate;
    c.format = format_for((*info)->spec);
    // For example, 48000 Hz and a 20 ms fragment give 960 frames, reported as both the least and
    // the most buffer.
    const auto frames = static_cast<std::uint32_t>(c.sample_rate * conn_->options().fragment.count() / 1000);
    c.min_buffer_frames = c.max_buffer_frames = frames;
    return c;
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                          DataCallback on_data, ErrorCallback on_error) override {
    if (format != SampleFormat::I16 && format != SampleFormat::F32)
      return Error("PulseAudio: records I16 or F32, not " + std::string(sample_format_name(format)));
    pa_sample_spec spec{};
    // Native-endian samples, so the bytes can be read as the platform's int16 or float.
    spec.format = format == SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
    spec.rate = config.sample_rate;
    // Clamped before narrowing to 8 bits, so 300 channels become PA_CHANNELS_MAX, which differs
    // from 300, and the check below refuses them instead of letting them wrap to 44.
    spec.channels = static_cast<std::uint8_t>(std::min<std::uint16_t>(config.channels, PA_CHANNELS_MAX));
    if (!pa_sample_spec_valid(&spec) || spec.channels != config.channels)
      return Error("PulseAudio: cannot record " + std::to_string(config.channels) + " channels at " +
                   std::to_string(config.sample_rate) + " Hz");
    if (!on_data) return Error("PulseAudio: no data callback");

    Lock lock(conn_->loop());
    auto ctx = conn_->context_locked();
    if (!ctx.ok()) return std::move(ctx).error();

    auto core = std::make_unique<StreamCore>();
    core->conn = conn_;
    core->format = format;
    core->sample_bytes = sample_format_bytes(format);
    // For example, F32 with 2 channels gives 8-byte frames.
    core->frame_bytes = core->sample_bytes * spec.channels;
    core->on_data = std::move(on_data);
    core->on_error = std::move(on_error);

    pa_channel_map map;
    const pa_channel_map* mapp = pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    core->stream = pa_stream_new(ctx->get(), "Microphone", &spec, mapp);
    if (!core->stream)
      return Error(std::string("PulseAudio: cannot create a stream: ") + pa_strerror(pa_context_errno(ctx->get())));
    // Reserved up front so the carry rarely grows on the mainloop thread.
    core->carry.reserve(64 * 1024);
    StreamCore* c = core.get();
    // Wrapped before connecting, so every failure below goes through close_locked(); c stays valid
    // because the core keeps its heap address.
    auto stream = std::make_unique<PulseInputStream>(std::move(core));

    pa_stream_set_state_callback(c->stream, &StreamCore::on_state, c);
    pa_stream_set_read_callback(c->stream, &StreamCore::on_read, c);

    pa_buffer_attr attr;
    // All-ones asks the server for its default value of each field.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    const auto block = config.block.count() > 0 ? config.block : conn_->options().fragment;
    // For example, 20 ms at 48000 Hz in F32 stereo is 960 frames of 8 bytes, 7680 bytes a
    // fragment.
    attr.fragsize =
        static_cast<std::uint32_t>(pa_usec_to_bytes(static_cast<pa_usec_t>(block.count()) * PA_USEC_PER_MSEC, &spec));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(c->stream, info_.name.c_str(), &attr, flags) < 0) {
      std::string why = pa_strerror(pa_context_errno(ctx->get()));
      stream->close_locked();
      return Error("PulseAudio: cannot record from '" + info_.name + "': " + why);
    }
    auto state = [&] { return pa_stream_get_state(c->stream); };
    bool settled = conn_->wait_locked([&] { return state() == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state()); },
                                      conn_->options().operation_timeout);
    // A stream that settled without becoming ready reports the server's error; an unsettled one
    // reports no answer.
    if (!settled || state() != PA_STREAM_READY) {
      std::string why = settled ? pa_strerror(pa_context_errno(ctx->get())) : "no answer from the sound server";
      stream->close_locked();
      return Error("PulseAudio: cannot record from '" + info_.name + "': " + why);
    }
    std::unique_ptr<InputStream> out = std::move(stream);
    return out;
  }

 private:
  std::shared_ptr<PulseConnection> conn_;
  SourceInfo info_;
};

class PulseAudioHost final : public AudioHost {
 public:
  // One connection per host, shared with every device and stream it makes.
  explicit PulseAudioHost(PulseOptions options) : conn_(std::make_shared<PulseConnection>(std::move(options))) {}

  std::string name() const override { return "PulseAudio"; }

  Result<std::vector<std::shared_ptr<InputDevice>>> input_devices() override {
    Lock lock(conn_->loop());
    auto sources = conn_->sources_locked();
    if (!sources.ok()) return std::move(sources).error();
    std::vector<std::shared_ptr<InputDevice>> out;
    for (auto& s : *sources)
      if (!s.monitor) out.push_back(std::make_shared<PulseInputDevice>(conn_, std::move(s)));
    return out;
  }

  std::shared_ptr<InputDevice> default_input_device() override {
    Lock lock(conn_->loop());
    auto name = conn_->default_source_locked();
    // A failure or a server without a default source both give nullptr; the failure has already
    // been logged by fail().
    if (!name.ok() || name->empty()) return nullptr;
    auto info = conn_->source_locked(*name);
    if (!info.ok() || !*info) return nullptr;
    return std::make_shared<PulseInputDevice>(conn_, std::move(**info));
  }

 private:
  std::shared_ptr<PulseConnection> conn_;
};

}  // namespace

std::shared_ptr<AudioHost> make_pulse_audio_host(PulseOptions options) {
  return std::make_shared<PulseAudioHost>(std::move(options));
}

}  // namespace qm::platform::linux_backend
