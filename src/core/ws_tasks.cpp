#include "core/ws_tasks.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "audio/resample.h"
#include "common/log.h"
#include "common/names.h"
#include "common/text.h"
#include "core/engine_timings.h"
#include "core/runtime.h"
#include "core/ws_protocol.h"

namespace qm::core {

namespace {

using SteadyClock = std::chrono::steady_clock;

struct ReadyWait;

// What a session's canceller reaches: the connection or the ready wait (only on the task's
// strand) and the audio channel (thread-safe).
struct StreamCtx {
  WsConnection* conn = nullptr;      // strand only
  std::shared_ptr<ReadyWait> ready;  // strand only
  std::mutex mu;
  std::shared_ptr<AudioChannel> audio;
};

struct CtxReset {
  std::shared_ptr<StreamCtx> ctx;
  ~CtxReset() {
    ctx->conn = nullptr;
    ctx->ready.reset();
    std::lock_guard l(ctx->mu);
    ctx->audio.reset();
  }
};

Error cancelled_error() {
  return Error("WS session cancelled");
}

// "type" of a service message, or nullptr when there is none / it is not a string.
const std::string* message_type(const nlohmann::json& j) {
  if (!j.is_object()) return nullptr;
  auto it = j.find("type");
  if (it == j.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// A text message from the service and its JSON.
struct ServiceText {
  std::string data;
  nlohmann::json json;
};

// The next text message before `deadline` (keep-alive Ping/Pong are skipped, on_control is called
// for each), parsed; a timeout, close, cancel or non-text frame ends the wait with its error (the
// notation of an unexpected frame follows its text). `lost`, when given, tells whether the wait
// ended because the connection did: the deadline, the end of the stream, a close frame, a read error.
asio::awaitable<Result<ServiceText>> read_service_text(WsConnection& conn, DictationSession& session,
                                                       SteadyClock::time_point deadline,
                                                       std::function<void()> on_control, const char* timeout_text,
                                                       const char* eof_text, const char* unexpected_text,
                                                       bool* lost = nullptr) {
  auto f = co_await conn.read(deadline, std::move(on_control));
  if (session.cancelled()) co_return cancelled_error();
  if (lost)
    *lost = f.kind == WsFrame::Kind::timeout || f.kind == WsFrame::Kind::eof || f.kind == WsFrame::Kind::close ||
            f.kind == WsFrame::Kind::error;
  switch (f.kind) {
    case WsFrame::Kind::timeout:
      co_return Error(timeout_text);
    case WsFrame::Kind::eof:
      co_return Error(eof_text);
    case WsFrame::Kind::cancelled:
      co_return cancelled_error();
    case WsFrame::Kind::error:
      co_return Error(f.detail);
    case WsFrame::Kind::binary:
    case WsFrame::Kind::close:
      co_return Error(unexpected_text + f.notation());
    case WsFrame::Kind::text:
      break;
  }
  ServiceText m;
  try {
    m.json = nlohmann::json::parse(f.data);
  } catch (const std::exception& e) {
    co_return Error(e.what());
  }
  m.data = std::move(f.data);
  co_return std::move(m);
}

// One way to a ready session: the standby connection, or a fresh one.
struct Attempt {
  enum class State { running, ready, lost, refused, stopped };
  const bool standby;
  Connection conn;  // once connected
  const std::shared_ptr<ConnectAbort> abort = std::make_shared<ConnectAbort>();
  std::optional<SteadyClock::time_point> start_sent;
  State state = State::running;
  std::optional<Error> failure;
  bool finished = false;  // its coroutine touches it no more

  explicit Attempt(bool on_standby) : standby(on_standby) {}
  bool ended() const { return state != State::running; }
};

// The attempts of one ready wait and what they share; strand only. Every change of an attempt
// cancels `wake`, where the stream task waits.
struct ReadyWait {
  explicit ReadyWait(asio::any_io_executor ex) : wake(std::move(ex)) {}
  asio::steady_timer wake;
  std::optional<SteadyClock::time_point> deadline;  // the first start message + the ready wait
  std::vector<std::unique_ptr<Attempt>> attempts;   // stable addresses
  bool stopping = false;

  void changed() { wake.cancel(); }
  // Ends every attempt but `keep`: a connect under way is aborted, a connection closed.
  void stop_others(const Attempt* keep) {
    for (auto& a : attempts) {
      if (a.get() == keep || a->finished) continue;
      a->abort->abort();
      if (a->conn) a->conn->cancel();
    }
  }
  void stop_all() {
    stopping = true;
    stop_others(nullptr);
  }
  bool all_finished() const {
    return std::all_of(attempts.begin(), attempts.end(), [](const auto& a) { return a->finished; });
  }
  Attempt* find(Attempt::State st) {
    for (auto& a : attempts)
      if (a->state == st) return a.get();
    return nullptr;
  }
};

// Sleeps on the wait's wake timer until an attempt changes or `until` passes.
asio::awaitable<void> wait_for_change(ReadyWait& w, SteadyClock::time_point until) {
  w.wake.expires_at(until);
  boost::system::error_code ec;
  co_await w.wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// One attempt, to its end: the connect (without a connection), the start message and the read of
// the answer within the shared deadline. A connection that ends, fails or says nothing in time is
// "lost"; any other answer than ready is the service's refusal.
asio::awaitable<void> run_attempt(std::shared_ptr<ReadyWait> w, Attempt* a, std::shared_ptr<DictationSession> session,
                                  std::string start_message, std::chrono::milliseconds connect_limit,
                                  std::string connect_failed_text) {
  auto finish = [&](Attempt::State st, std::optional<Error> failure) {
    if (w->stopping || a->abort->aborted()) st = Attempt::State::stopped;
    a->state = st;
    a->failure = std::move(failure);
    a->finished = true;
    w->changed();
  };
  if (!a->conn) {
    const auto t0 = SteadyClock::now();
    auto c = co_await WsConnection::connect(ws_endpoint(), connect_limit, a->abort);
    if (!c) {
      finish(Attempt::State::lost, Error(connect_failed_text, std::move(c).error()));
      co_return;
    }
    log::debug(log::kApp, "[WS stream] fresh connect took {}ms", ms_since(t0));
    a->conn = std::move(c.value());
    if (w->stopping || a->abort->aborted()) {
      finish(Attempt::State::stopped, std::nullopt);
      co_return;
    }
  }
  if (log::enabled(log::kApp, spdlog::level::debug))
    log::debug(log::kApp, "[WS stream] sending start message: {}",
               log::esc(build_start_message(session->settings, false)));
  auto st = co_await a->conn->send_text(start_message);
  a->start_sent = SteadyClock::now();
  if (!w->deadline) w->deadline = *a->start_sent + timings().ready_deadline;
  w->changed();
  if (!st) {
    finish(Attempt::State::lost, Error("WS send start failed", st.error()));
    co_return;
  }
  bool lost = false;
  std::function<void()> on_control = [] {
    log::debug(log::kApp, "[WS stream] skipping keepalive Ping/Pong while waiting for ready");
  };
  auto m = co_await read_service_text(*a->conn, *session, *w->deadline, std::move(on_control),
                                      "WS ready timeout: deadline has elapsed", "WS closed before ready",
                                      "Unexpected message waiting for ready: ", &lost);
  if (!m) {
    finish(lost ? Attempt::State::lost : Attempt::State::refused, std::move(m).error());
    co_return;
  }
  const std::string* type = message_type(m.value().json);
  if (type && *type == "ready") {
    finish(Attempt::State::ready, std::nullopt);
    co_return;
  }
  if (is_credits_refusal(m.value().json)) session->refused_for_credits = true;
  finish(Attempt::State::refused, Error("Expected ready, got: " + m.value().data));
}

// The start message and the ready wait, one deadline from the first start message for everything.
// A standby connection that is plainly dead (the write fails, the stream ends, a close frame or a
// read error) is replaced by one fresh connection; one that only says nothing for
// `standby_ready` gets a fresh connection beside it, both are read, and the first ready wins.
// Whatever the winner, no audio has been read from the buffer yet.
asio::awaitable<Result<Connection>> await_ready(std::shared_ptr<StreamCtx> ctx,
                                                std::shared_ptr<DictationSession> session,
                                                std::optional<Connection> standby) {
  auto ex = co_await asio::this_coro::executor;
  const auto t = timings();
  auto w = std::make_shared<ReadyWait>(ex);
  ctx->ready = w;
  const std::string start_message = build_start_message(session->settings);
  auto spawn = [&](std::unique_ptr<Attempt> a, std::chrono::milliseconds connect_limit, std::string failed_text) {
    Attempt* raw = a.get();
    w->attempts.push_back(std::move(a));
    asio::co_spawn(ex, run_attempt(w, raw, session, start_message, connect_limit, std::move(failed_text)),
                   asio::detached);
  };
  auto left = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(*w->deadline - SteadyClock::now()); };
  // Every attempt has ended before the wait returns; the winner's connection leaves with it.
  auto settle = [&](const Attempt* keep) -> asio::awaitable<void> {
    w->stop_others(keep);
    while (!w->all_finished()) co_await wait_for_change(*w, SteadyClock::time_point::max());
    ctx->ready.reset();
  };

  const bool on_standby = standby.has_value();
  if (on_standby) {
    auto a = std::make_unique<Attempt>(true);
    a->conn = std::move(*standby);
    spawn(std::move(a), t.connect_deadline, "");
  } else {
    spawn(std::make_unique<Attempt>(false), t.connect_deadline, "WS connect failed (no standby)");
  }
  bool fresh_tried = !on_standby;
  for (;;) {
    if (session->cancelled()) {
      w->stop_all();
      co_await settle(nullptr);
      co_return cancelled_error();
    }
    if (Attempt* won = w->find(Attempt::State::ready)) {
      co_await settle(won);
      if (session->cancelled()) co_return cancelled_error();
      log::debug(log::kApp, "[WS stream] received ready in {}ms{}", ms_since(*won->start_sent),
                 on_standby && !won->standby ? " on the fresh connection" : "");
      if (on_standby && !won->standby)
        log::info(log::kApp, "WS stream task: ready on the fresh connection; the standby connection is closed");
      else if (won->standby && w->attempts.size() > 1)
        log::info(log::kApp, "WS stream task: ready on the standby connection; the fresh connection is closed");
      co_return std::move(won->conn);
    }
    if (Attempt* refused = w->find(Attempt::State::refused)) {
      Error e = std::move(*refused->failure);
      co_await settle(nullptr);
      co_return e;
    }
    Attempt& first = *w->attempts.front();
    if (!fresh_tried && w->deadline && left() > std::chrono::milliseconds::zero()) {
      const bool dead = first.state == Attempt::State::lost;
      const bool silent =
          !first.ended() && first.start_sent && SteadyClock::now() >= *first.start_sent + t.standby_ready;
      if (dead || silent) {
        fresh_tried = true;
        if (dead) {
          log::info(log::kApp, "WS stream task: standby connection failed before ready, connecting now...");
          log::debug(log::kApp, "[WS stream] standby failed before ready ({}) \u2014 connecting fresh",
                     log::esc(first.failure->text_with_causes(), 300));
        } else {
          log::info(log::kApp,
                    "WS stream task: no ready on the standby connection within {}ms, connecting a "
                    "second one beside it...",
                    t.standby_ready.count());
        }
        spawn(std::make_unique<Attempt>(false), std::min(t.connect_deadline, left()),
              dead ? "WS connect failed (standby connection lost)" : "WS connect failed (standby connection silent)");
        continue;
      }
    }
    if (w->all_finished()) {
      // Nothing answered: the fresh connection's failure says the most, else the first one's.
      Attempt& last = *w->attempts.back();
      Error e = std::move(last.failure).value_or(Error("WS session ended before ready"));
      if (w->attempts.size() > 1 && first.failure)
        log::debug(log::kApp, "[WS stream] the standby connection failed too: {}",
                   log::esc(first.failure->text_with_causes(), 300));
      ctx->ready.reset();
      co_return e;
    }
    auto until = SteadyClock::time_point::max();
    if (!fresh_tried && first.start_sent && !first.ended()) until = *first.start_sent + t.standby_ready;
    co_await wait_for_change(*w, until);
  }
}

}  // namespace

asio::awaitable<void> clear_ws_session(std::shared_ptr<EngineShared> engine, std::uint64_t keep) {
  auto& slot = engine->ws_session;
  std::optional<SessionPair> old;  // dropped after the unlock
  {
    auto g = co_await slot.mu.lock();
    if (slot.value && slot.value->generation != keep) {
      old = std::move(slot.value);
      slot.value.reset();
    }
  }
}

// g++ 12 at -O2 inlines the coroutine frame's allocation (Asio's recycling allocator, which ends in
// ::operator new) but not the frame's own operator delete, and then reports the pair as mismatched.
// Both come from Asio's awaitable_frame_base, which frees what it allocated.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
asio::awaitable<Result<StreamEnd>> ws_stream_task(std::shared_ptr<EngineShared> engine,
                                                  std::shared_ptr<DictationSession> session) {
  auto ex = co_await asio::this_coro::executor;
  const auto t = timings();
  auto ctx = std::make_shared<StreamCtx>();
  CtxReset ctx_reset{ctx};
  session->set_canceller([ctx, ex] {
    {
      std::lock_guard l(ctx->mu);
      if (ctx->audio) ctx->audio->cancel();
    }
    asio::post(ex, [ctx] {
      if (ctx->conn) ctx->conn->cancel();
      if (ctx->ready) ctx->ready->stop_all();
    });
  });
  if (session->cancelled()) co_return cancelled_error();

  // 1-8: the standby connection, or a fresh one, up to the service's ready message.
  std::optional<Connection> standby;
  if (auto taken = co_await engine->ws_standby.take(); taken && *taken) {
    standby = std::move(*taken);
    log::info(log::kApp, "WS stream task: using pre-established connection");
    log::debug(log::kApp, "[WS stream] took standby connection");
  } else {
    log::info(log::kApp, "WS stream task: no standby, connecting now...");
    log::debug(log::kApp, "[WS stream] no standby \u2014 connecting fresh (adds latency)");
  }
  if (session->cancelled()) co_return cancelled_error();
  auto ready = co_await await_ready(ctx, session, std::move(standby));
  if (!ready) co_return std::move(ready).error();
  Connection conn = std::move(ready.value());
  ctx->conn = conn.get();
  if (session->cancelled()) co_return cancelled_error();

  // 9-11: the channels, the pair, the polling task.
  auto audio_ch = make_audio_channel(kAudioChannelCapacity);
  auto result_ch = make_result_channel();
  {
    std::lock_guard l(ctx->mu);
    ctx->audio = audio_ch.receiver.channel();
  }
  if (session->cancelled()) co_return cancelled_error();
  {
    // Named first: g++ 12 destroys some temporaries of a co_await expression twice.
    SessionPair pair{session->generation(), AudioSender(audio_ch.sender), std::move(result_ch.receiver)};
    std::optional<SessionPair> old;
    bool superseded = false;
    {
      // A late ready never displaces the pair of a dictation started after this one.
      auto g = co_await engine->ws_session.mu.lock();
      if (engine->ws_session.value && engine->ws_session.value->generation > pair.generation) {
        superseded = true;
      } else {
        old = std::move(engine->ws_session.value);
        engine->ws_session.value = std::move(pair);
      }
    }
    if (superseded) co_return Error("WS session superseded by a newer dictation");
  }
  asio::co_spawn(runtime().make_strand(), ws_polling_task(session, std::move(audio_ch.sender)), asio::detached);

  // 12-13: forward the audio, then the end message.
  for (;;) {
    auto r = co_await audio_ch.receiver.receive();
    if (r.status == AudioChannel::Recv::cancelled || session->cancelled()) co_return cancelled_error();
    if (r.status == AudioChannel::Recv::end) break;
    if (auto st = co_await conn->send_binary(r.block); !st) co_return Error("WS send chunk failed", st.error());
  }
  log::debug(log::kApp, "[WS stream] all chunks sent \u2014 sending end message");
  if (auto st = co_await conn->send_text(kEndMessage); !st) co_return Error("WS send end failed", st.error());

  // 14-15: the transcript wait: the first text message decides (pings and pongs are skipped).
  const auto transcript_deadline = SteadyClock::now() + t.transcript_deadline;
  auto m = co_await read_service_text(*conn, *session, transcript_deadline, {}, "WS transcript timeout",
                                      "WS closed before transcript", "Expected text transcript message, got ");
  if (!m) co_return std::move(m).error();
  const nlohmann::json& j = m.value().json;
  const std::string* type = message_type(j);
  if (type && *type == "error") {
    auto msg = j.find("message");
    co_return Error("WS error: " +
                    (msg != j.end() && msg->is_string() ? msg->get<std::string>() : std::string("unknown")));
  }
  if (!type || *type != "transcript") co_return Error("Unexpected WS response: " + m.value().data);
  auto tx = j.find("text");
  const std::string raw = tx != j.end() && tx->is_string() ? tx->get<std::string>() : std::string();
  std::string text = trim_unicode_ws(raw);
  if (!text.empty()) {
    log::debug(log::kApp, "[WS stream] transcript received ({} chars) \u2014 returning stream to standby",
               count_chars(text));
    co_return StreamEnd{std::move(conn), std::move(result_ch.sender), std::move(text)};
  }
  log::debug(log::kApp, "[WS stream] transcript empty \u2014 sending error on result channel");
  co_return StreamEnd{std::move(conn), std::move(result_ch.sender), Error("Backend returned empty transcript")};
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

asio::awaitable<void> stream_task_and_complete(std::shared_ptr<EngineShared> engine,
                                               std::shared_ptr<platform::AppHandle> handle,
                                               std::shared_ptr<DictationSession> session) {
  const auto gen = session->generation();
  Result<StreamEnd> res = Error("WS stream task did not run");
  try {
    res = co_await ws_stream_task(engine, session);
  } catch (const std::exception& e) {
    res = Error(std::string("WS stream task error: ") + e.what());
  }
  // From here on a cancel (the watcher's, after the pipeline failed on this very result) no
  // longer takes the connection away.
  const bool live = session->settle();

  if (res.ok()) {
    StreamEnd& end = res.value();
    bool returned = false;
    if (live) {
      std::optional<Connection> old;  // dropped after the unlock
      {
        auto g = co_await engine->ws_standby.mu.lock();
        if (engine->is_current(gen)) {
          log::debug(log::kApp, "[WS] stream task OK \u2014 returning stream to standby, emitting connected");
          old = std::move(engine->ws_standby.value);
          engine->ws_standby.value = std::move(end.conn);
          returned = true;
        }
      }
    }
    if (returned) engine->ws_status.set(*handle, names::kWsConnected);
    // A session that is no longer current drops its connection here. Only now the pipeline learns
    // the outcome: after an empty transcript the dictation ends at once, and the next one must
    // find the connection in standby.
    if (live) (void)end.result_sender.send(std::move(end.result));
  } else {
    log::warn(log::kApp, "WS stream task failed: {}", log::esc(res.error().text_with_causes(), 300));
    log::debug(log::kApp, "[WS] stream task failed \u2014 recording_active=false, keepalive will reconnect");
  }
  engine->set_recording_active(gen, false);
  log::debug(log::kApp, "[WS] recording_active=false");
}

}  // namespace

void spawn_stream_task(std::shared_ptr<EngineShared> engine, std::shared_ptr<platform::AppHandle> handle,
                       std::shared_ptr<DictationSession> session) {
  asio::co_spawn(runtime().make_strand(),
                 stream_task_and_complete(std::move(engine), std::move(handle), std::move(session)), asio::detached);
}

asio::awaitable<void> ws_polling_task(std::shared_ptr<DictationSession> session, AudioSender sender) {
  auto ex = co_await asio::this_coro::executor;
  const audio::SharedSampleBuffer samples = session->samples;
  const std::uint32_t sample_rate = session->sample_rate;
  asio::steady_timer timer(ex);
  const auto interval = timings().poll_interval;
  auto next = SteadyClock::now();  // the first tick completes at once
  std::size_t sent = 0;
  for (;;) {
    timer.expires_at(next);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    next += interval;  // missed ticks follow one another without delay
    if (session->cancelled()) break;
    const bool stop = session->stop.load();
    std::vector<float> block;
    {
      std::lock_guard l(samples->mu);
      if (samples->samples.size() > sent)
        block.assign(samples->samples.begin() + static_cast<std::ptrdiff_t>(sent), samples->samples.end());
    }
    sent += block.size();
    if (!block.empty()) {
      // Sent even when too short for one output sample.
      auto pcm = audio::f32_to_pcm16_le(audio::resample_linear(block, sample_rate, audio::kTargetRate));
      if (session->cancelled() || !co_await sender.send(std::move(pcm))) break;
    }
    if (stop) {
      log::debug(log::kApp, "[timing] Poll loop final drain done, sent {}samples total", sent);
      break;
    }
  }
  log::debug(log::kApp, "WS polling task finished, sent {} native samples total", sent);
  sender.reset();
}

asio::awaitable<void> ws_keepalive_task(std::shared_ptr<EngineShared> engine,
                                        std::shared_ptr<platform::AppHandle> handle) {
  auto ex = co_await asio::this_coro::executor;
  auto& standby = engine->ws_standby;
  auto& recording_active = engine->recording_active;
  asio::steady_timer timer(ex);
  auto sleep_for = [&timer](std::chrono::milliseconds d) -> asio::awaitable<void> {
    timer.expires_after(d);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  auto quit = [&engine] { return engine->keepalive_quit.load(); };

  while (!quit()) {
    const auto t = timings();
    // The flag first: a dictation puts its connection back before it clears the flag, so a pass that
    // saw the flag cleared also sees the returned connection (and never opens one beside it).
    const bool was_active = recording_active.load();
    bool has_stream = false;
    {
      auto g = co_await standby.mu.lock();
      has_stream = standby.value.has_value();
    }
    log::debug(log::kApp, "[WS keepalive] loop tick \u2014 has_stream={} recording_active={}", has_stream,
               recording_active.load());
    if (!has_stream) {
      if (was_active || recording_active.load()) {
        log::debug(log::kApp, "[WS keepalive] no stream but recording_active=true \u2014 waiting for stream return");
        co_await sleep_for(t.busy_wait);
        continue;
      }
      log::info(log::kApp, "WS keepalive: connecting...");
      const auto t0 = SteadyClock::now();
      engine->ws_status.set(*handle, names::kWsConnecting);
      WsEndpoint endpoint = ws_endpoint();
      auto c = co_await WsConnection::connect(std::move(endpoint), t.connect_deadline);
      if (!c) {
        log::warn(log::kApp, "WS keepalive: connect failed after {}ms: {}", ms_since(t0),
                  log::esc(c.error().text_with_causes(), 300));
        engine->ws_status.set(*handle, names::kWsFailed);
        log::debug(log::kApp, "[WS keepalive] waiting 5s before retry");
        co_await sleep_for(t.retry_wait);
        continue;
      }
      log::info(log::kApp, "WS keepalive: connected ({}ms)", ms_since(t0));
      engine->ws_status.set(*handle, names::kWsConnected);
      auto old = co_await standby.replace(std::move(c.value()));
    }
    log::debug(log::kApp, "[WS keepalive] entering 30s ping sleep");
    co_await sleep_for(t.ping_interval);
    log::debug(log::kApp, "[WS keepalive] ping sleep done \u2014 recording_active={}", recording_active.load());
    if (quit()) break;
    if (recording_active.load()) {
      log::debug(log::kApp, "[WS keepalive] recording active \u2014 skipping ping");
      continue;
    }
    bool ping_failed = false;
    {
      // Held through the ping: a dictation that starts now waits for it before taking the connection.
      auto g = co_await standby.mu.lock();
      if (!standby.value) {
        log::debug(log::kApp, "[WS keepalive] no stream after ping sleep \u2014 recording likely took it");
        continue;
      }
      log::debug(log::kApp, "[WS keepalive] sending ping");
      auto st = co_await (*standby.value)->ping(t.connect_deadline);
      if (st) {
        log::debug(log::kApp, "[WS keepalive] ping OK \u2014 stream healthy");
      } else {
        log::info(log::kApp, "WS keepalive: ping failed, will reconnect");
        log::debug(log::kApp, "[WS keepalive] ping failed \u2014 dropping stream, emitting failed");
        standby.value.reset();
        ping_failed = true;
      }
    }
    if (ping_failed) engine->ws_status.set(*handle, names::kWsFailed);  // announced with no lock held
  }
}

void spawn_keepalive_task(std::shared_ptr<EngineShared> engine, std::shared_ptr<platform::AppHandle> handle) {
  asio::co_spawn(runtime().make_strand(), ws_keepalive_task(std::move(engine), std::move(handle)), asio::detached);
}

}  // namespace qm::core
