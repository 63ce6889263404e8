// The stream task against the local TLS test service.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/log.h"
#include "core/ws_protocol.h"
#include "fixtures/test_dir.h"
#include "stream_harness.h"

namespace qm::core::test {
namespace {

using testing::ServiceFrame;
using testing::ServiceScript;
using testing::WsTestService;

// Every test talks to the fixture's own local TLS service through one driver, with log lines
// captured. TearDown restores the engine defaults that individual tests change.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { use_test_service(service); }
  void TearDown() override { restore_engine_defaults(); }

  // got_pair stays false when no session pair arrived. result defaults to closed, and text is
  // empty when no value came back.
  struct Outcome {
    bool got_pair = false;
    ResultReceiver::Outcome result = ResultReceiver::Outcome::closed;
    std::string text;  // the transcript or the error text
    bool is_error = false;
  };
  // One dictation as the pipeline sees it: samples before ready, more after, then the stop.
  Outcome dictate(std::vector<float> before, std::vector<float> after, std::uint32_t rate,
                  store::AppSettings settings = {}) {
    return dictate_with(driver, std::move(before), std::move(after), rate, std::move(settings));
  }
  // Puts 'before' in the buffer and starts the session, then waits for its pair. It appends
  // 'after' under the buffer's mutex, sets stop, lets go of the audio end and waits up to 10 s for
  // the result.
  static Outcome dictate_with(StreamDriver& driver, std::vector<float> before, std::vector<float> after,
                              std::uint32_t rate, store::AppSettings settings = {}) {
    auto buf = buffer_with(std::move(before));
    auto s = driver.start(buf, rate, std::move(settings));
    Outcome o;
    auto pair = driver.take_pair(s->generation());
    if (!pair) {
      // Without a pair the session is cancelled, and the driver is waited on, so no half-started
      // session outlives this call.
      s->cancel();
      EXPECT_TRUE(eventually([&] { return driver.done(); }));
      return o;
    }
    o.got_pair = true;
    {
      std::lock_guard l(buf->mu);
      buf->samples.insert(buf->samples.end(), after.begin(), after.end());
    }
    // The late samples are appended before stop is set, so the final drain still sends them.
    s->stop = true;
    pair->audio.reset();
    auto w = pair->result.wait_for(10s);
    o.result = w.outcome;
    // A closed result leaves value empty. Then text stays empty and is_error false, and only
    // result tells the outcome.
    if (w.value) {
      o.is_error = !w.value->ok();
      o.text = w.value->ok() ? w.value->value() : w.value->error().message;
    }
    // Waits for the driver to finish, so standby and status have settled before the caller checks
    // them.
    EXPECT_TRUE(eventually([&] { return driver.done(); }));
    return o;
  }

  WsTestService service;
  StreamDriver driver;
  log::Capture capture;
};

TEST_F(StreamTest, DictationStreamsStartAudioEndAndReturnsTheConnection) {
  auto before = tone(3200);
  auto after = tone(8000, 0.8f, 3200);
  auto o = dictate(before, after, 16000);
  ASSERT_TRUE(o.got_pair);
  EXPECT_EQ(o.result, ResultReceiver::Outcome::value);
  EXPECT_FALSE(o.is_error);
  EXPECT_EQ(o.text, "hello world");
  // A successful session hands its connection back to standby, sets the status to connected and
  // emits a ws_status event.
  EXPECT_TRUE(driver.standby_filled());
  EXPECT_EQ(driver.status(), "connected");
  EXPECT_TRUE(driver.handle->wait_for("ws_status", 1s));

  auto frames = service.frames();
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames.front().kind, ServiceFrame::Kind::text);
  // Default settings give the bare start message, which must be the first frame; the end message
  // must be the last.
  EXPECT_EQ(frames.front().data, R"({"engine":"doubao","type":"start"})");
  EXPECT_EQ(frames.back().kind, ServiceFrame::Kind::text);
  EXPECT_EQ(frames.back().data, kEndMessage);
  // 16 kHz needs no resampling: the frames together are the whole recording as PCM.
  std::vector<float> all = before;
  all.insert(all.end(), after.begin(), after.end());
  // All binary frames together equal the PCM16 of before followed by after: 3200 + 8000 samples,
  // nothing dropped or repeated.
  EXPECT_EQ(concat_binary(frames), as_string(audio::f32_to_pcm16_le(all)));
  // The first tick sends everything captured before ready as one block.
  auto bins = service.frames(ServiceFrame::Kind::binary);
  ASSERT_FALSE(bins.empty());
  // At two bytes per sample, the first block holds at least all 3200 samples captured before
  // ready.
  EXPECT_GE(bins.front().data.size(), before.size() * 2);
  EXPECT_TRUE(capture.contains("[WS stream] no standby \u2014 connecting fresh (adds latency)"));
  // 3200 + 8000 = 11200 native samples.
  EXPECT_TRUE(capture.contains("[timing] Poll loop final drain done, sent 11200samples total"));
  EXPECT_TRUE(capture.contains("WS polling task finished, sent 11200 native samples total"));
  EXPECT_TRUE(capture.contains("[WS] stream task OK \u2014 returning stream to standby, emitting connected"));
  // Written right after the flag is cleared, which is what dictate() waited for.
  EXPECT_TRUE(eventually([&] { return capture.contains("[WS] recording_active=false"); }));
}

TEST_F(StreamTest, FramesAreThePerBlockConversionAt48kHz) {
  // Chunks of 4800 samples (a multiple of the ratio 3) appended only between frames, so that
  // each block of the polling task is a whole number of chunks.
  auto buf = buffer_with({});
  // The buffer starts empty, so every sample the test appends arrives after ready.
  auto s = driver.start(buf, 48000);
  auto pair = driver.take_pair(s->generation());
  ASSERT_TRUE(pair);
  std::vector<float> all;
  for (int k = 0; k < 6; ++k) {
    auto chunk = tone(4800, 0.9f, all.size());
    all.insert(all.end(), chunk.begin(), chunk.end());
    {
      std::lock_guard l(buf->mu);
      buf->samples.insert(buf->samples.end(), chunk.begin(), chunk.end());
    }
    // Bytes expected so far: after the first chunk, 4800 / 3 × 2 = 3200. Waiting for them before
    // the next append makes each polling block exactly one chunk.
    const std::size_t want = all.size() / 3 * 2;
    ASSERT_TRUE(service.wait_until([&](const auto& f) { return concat_binary(f).size() >= want; }, 5s));
  }
  s->stop = true;
  pair->audio.reset();
  auto w = pair->result.wait_for(10s);
  ASSERT_EQ(w.outcome, ResultReceiver::Outcome::value);
  std::vector<float> expected;
  // Decimation by 3 from 48 kHz to 16 kHz, applied to the whole recording.
  for (std::size_t i = 0; i < all.size(); i += 3) expected.push_back(all[i]);
  EXPECT_EQ(concat_binary(service.frames()), as_string(audio::f32_to_pcm16_le(expected)));
  // One binary frame per chunk, because each chunk was sent before the next one was appended.
  EXPECT_EQ(service.frames(ServiceFrame::Kind::binary).size(), 6u);
}

// Each dictation uses different hotwords, so its start message shows it was built from that
// dictation's own settings.
TEST_F(StreamTest, ThreeDictationsInARowShareOneConnection) {
  for (int i = 0; i < 3; ++i) {
    store::AppSettings s;
    s.prompt_words = {"word" + std::to_string(i)};
    auto o = dictate(tone(1600), tone(1600), 16000, s);
    ASSERT_EQ(o.text, "hello world") << i;
  }
  // Standby reuse means the three dictations open only one connection.
  EXPECT_EQ(service.connections(), 1);
  auto texts = service.frames(ServiceFrame::Kind::text);
  // Two text frames per dictation, a start followed by an end, in dictation order.
  ASSERT_EQ(texts.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(texts[2 * i].data,
              R"({"engine":"doubao","hotwords":["word)" + std::to_string(i) + R"("],"type":"start"})");
    EXPECT_EQ(texts[2 * i + 1].data, kEndMessage);
  }
  EXPECT_TRUE(capture.contains("WS stream task: using pre-established connection"));
}

// With 300 ms to ready and a service that never answers the start, the session fails without
// producing a pair.
TEST_F(StreamTest, ReadyDeadlineFailsTheSessionAndDropsTheConnection) {
  auto t = fast_timings();
  t.ready_deadline = 300ms;
  set_timings(t);
  answer_start_silently(service);
  auto s = driver.start(buffer_with(tone(1600)), 16000);
  ASSERT_TRUE(eventually([&] { return driver.done(); }));
  EXPECT_FALSE(driver.take_pair(s->generation(), 50ms));
  EXPECT_TRUE(capture.contains("WS stream task failed: WS ready timeout: deadline has elapsed"));
  // A failed connection is neither put on standby nor kept open, and no second fresh connect is
  // made.
  EXPECT_FALSE(driver.standby_filled());
  EXPECT_TRUE(eventually([&] { return service.open_connections() == 0; }));
  EXPECT_EQ(driver.status(), "connecting");  // left as it was
  EXPECT_EQ(service.connections(), 1);       // a fresh connection is not tried again
}

// With the service silent after the end message, the 300 ms transcript deadline closes the result
// channel instead of sending an error value.
TEST_F(StreamTest, TranscriptDeadlineClosesTheResultChannel) {
  auto t = fast_timings();
  t.transcript_deadline = 300ms;
  set_timings(t);
  ServiceScript sc;
  sc.on_end = ServiceScript::OnEnd::silent;
  service.set_script(sc);
  auto o = dictate(tone(1600), {}, 16000);
  ASSERT_TRUE(o.got_pair);
  EXPECT_EQ(o.result, ResultReceiver::Outcome::closed);
  EXPECT_TRUE(capture.contains("WS stream task failed: WS transcript timeout"));
  EXPECT_FALSE(driver.standby_filled());
}

// The service's error JSON is quoted in the log line with its keys in alphabetical order.
TEST_F(StreamTest, ServiceErrorBeforeReady) {
  ServiceScript sc;
  sc.on_start = ServiceScript::OnStart::error;
  service.set_script(sc);
  auto s = driver.start(buffer_with(tone(1600)), 16000);
  ASSERT_TRUE(eventually([&] { return driver.done(); }));
  EXPECT_TRUE(
      capture.contains(R"(WS stream task failed: Expected ready, got: {"message":"quota exceeded","type":"error"})"));
  EXPECT_FALSE(driver.standby_filled());
}

// An error after the end message closes the result, drops the connection and leaves the status and
// events untouched.
TEST_F(StreamTest, ServiceErrorAfterTheEndMessage) {
  ServiceScript sc;
  sc.on_end = ServiceScript::OnEnd::error;
  service.set_script(sc);
  auto o = dictate(tone(1600), {}, 16000);
  ASSERT_TRUE(o.got_pair);
  EXPECT_EQ(o.result, ResultReceiver::Outcome::closed);
  EXPECT_TRUE(capture.contains("WS stream task failed: WS error: quota exceeded"));
  EXPECT_FALSE(driver.standby_filled());
  EXPECT_EQ(driver.status(), "connecting");
  EXPECT_TRUE(driver.handle->events().empty());
}

// A missing, whitespace-only or non-string text gives an error value. The connection still goes
// back to standby, so all three cases run on one connection.
TEST_F(StreamTest, EmptyOrBlankTranscriptIsAnErrorButTheConnectionReturns) {
  for (std::string json : {R"({"type":"transcript"})", R"({"type":"transcript","text":" \n\t\u3000 "})",
                           R"({"type":"transcript","text":42})"}) {
    ServiceScript sc;
    sc.transcript_json = json;
    service.set_script(sc);
    auto o = dictate(tone(1600), {}, 16000);
    ASSERT_TRUE(o.got_pair) << json;
    EXPECT_EQ(o.result, ResultReceiver::Outcome::value) << json;
    EXPECT_TRUE(o.is_error);
    EXPECT_EQ(o.text, "Backend returned empty transcript");
    EXPECT_TRUE(driver.standby_filled());
    EXPECT_EQ(driver.status(), "connected");
  }
  EXPECT_EQ(service.connections(), 1);
}

// The transcript is trimmed of Unicode whitespace, including the ideographic space.
TEST_F(StreamTest, TranscriptIsTrimmed) {
  ServiceScript sc;
  sc.transcript = "  \u3000 spaced out text \n";
  service.set_script(sc);
  auto o = dictate(tone(1600), {}, 16000);
  EXPECT_EQ(o.text, "spaced out text");
}

// A service close can surface as either of two messages, so a case passes when any one of its
// lines is logged.
TEST_F(StreamTest, UnexpectedAnswersBeforeReady) {
  struct Case {
    ServiceScript::OnStart mode;
    std::vector<std::string> any_of;
  };
  const std::vector<Case> cases = {
      {ServiceScript::OnStart::binary,
       {"WS stream task failed: Unexpected message waiting for ready: Binary(3 bytes)"}},
      {ServiceScript::OnStart::close,
       {"WS stream task failed: Unexpected message waiting for ready: Close(1001", "WS closed before ready"}},
      {ServiceScript::OnStart::not_json, {"WS stream task failed: [json.exception.parse_error"}},
      {ServiceScript::OnStart::other_json, {R"(WS stream task failed: Expected ready, got: {"type":"hello"})"}},
  };
  for (const auto& c : cases) {
    // Clears the lines of the previous case so a match comes from this case only; the fixture's
    // driver and service are reused.
    capture.clear();
    ServiceScript sc;
    sc.on_start = c.mode;
    service.set_script(sc);
    driver.start(buffer_with(tone(1600)), 16000);
    ASSERT_TRUE(eventually([&] { return driver.done(); }));
    bool found = false;
    // found ends true if any of the case's lines is present.
    for (const auto& n : c.any_of) found = found || capture.contains(n);
    EXPECT_TRUE(found) << c.any_of.front();
    EXPECT_FALSE(driver.standby_filled());
  }
}

// After the end message: binary or close frames, an unknown or non-string type, and an error whose
// message is not a string each close the result and drop the connection. The last group is logged
// as "unknown".
TEST_F(StreamTest, UnexpectedAnswersAfterTheEndMessage) {
  struct Case {
    ServiceScript::OnEnd mode;
    std::string json;
    std::string line;
  };
  const std::vector<Case> cases = {
      {ServiceScript::OnEnd::binary, "",
       "WS stream task failed: Expected text transcript message, got Binary(3 bytes)"},
      {ServiceScript::OnEnd::close, "", "WS stream task failed: Expected text transcript message, got Close(1001"},
      {ServiceScript::OnEnd::transcript, R"({"type":"partial"})",
       R"(WS stream task failed: Unexpected WS response: {"type":"partial"})"},
      {ServiceScript::OnEnd::transcript, R"({"type":7})",
       R"(WS stream task failed: Unexpected WS response: {"type":7})"},
      // A service error whose "message" is missing or not a string.
      {ServiceScript::OnEnd::transcript, R"({"type":"error"})", "WS stream task failed: WS error: unknown"},
      {ServiceScript::OnEnd::transcript, R"({"type":"error","message":42})",
       "WS stream task failed: WS error: unknown"},
      {ServiceScript::OnEnd::transcript, R"({"type":"error","message":null})",
       "WS stream task failed: WS error: unknown"},
      {ServiceScript::OnEnd::transcript, R"({"message":{"text":"quota"},"type":"error"})",
       "WS stream task failed: WS error: unknown"},
      {ServiceScript::OnEnd::transcript, R"({"message":["quota"],"type":"error"})",
       "WS stream task failed: WS error: unknown"},
      {ServiceScript::OnEnd::transcript, R"({"message":true,"type":"error"})",
       "WS stream task failed: WS error: unknown"},
  };
  for (const auto& c : cases) {
    capture.clear();
    ServiceScript sc;
    sc.on_end = c.mode;
    sc.transcript_json = c.json;
    service.set_script(sc);
    auto o = dictate(tone(1600), {}, 16000);
    ASSERT_TRUE(o.got_pair);
    EXPECT_EQ(o.result, ResultReceiver::Outcome::closed) << c.json;
    EXPECT_TRUE(capture.contains(c.line)) << c.json << " -> " << c.line;
    EXPECT_FALSE(driver.standby_filled()) << c.json;
  }
}

// Appends samples to a buffer the way the capture does, until stopped.
class Microphone {
 public:
  // buf_, running_ and thread_ are declared in that order, so the thread starts only after the
  // buffer and the running flag exist.
  explicit Microphone(audio::SharedSampleBuffer buf) : buf_(std::move(buf)), thread_([this] { run(); }) {}
  // Stops and joins on destruction, so no thread writes to the buffer after the owner is gone.
  ~Microphone() { stop(); }
  void stop() {
    // joinable() makes a second stop, such as the destructor's after an explicit stop, a no-op.
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    // 160 samples every 10 ms is about real time at 16 kHz. n carries the running count into each
    // chunk.
    for (std::size_t n = 0; running_; n += 160) {
      auto chunk = tone(160, 0.7f, n);
      {
        // Takes the buffer's mutex for each append, as the tests' own appends do.
        std::lock_guard l(buf_->mu);
        buf_->samples.insert(buf_->samples.end(), chunk.begin(), chunk.end());
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // Shared with the session, which reads from the same buffer while this thread appends.
  audio::SharedSampleBuffer buf_;
  // Atomic, because it is cleared on the owner's thread and read in the loop on the appending
  // thread.
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// The standby connection died while it sat idle: the dictation goes on on one fresh connection,
// which gets the whole recording, captured meanwhile included, exactly once.
TEST_F(StreamTest, DeadStandbyConnectionIsReplacedWithinTheDictation) {
  // close_frame makes the service end the first connection with a close frame after answering.
  // Otherwise fault acts on the idle connection, and line is the log line that says which path was
  // taken.
  struct Row {
    const char* name;
    bool close_frame;                           // the service closed it with a close frame
    std::function<void(WsTestService&)> fault;  // else what happens to it
    const char* line;
  };
  // The log line for a standby that fails outright before ready.
  const char* dead = "WS stream task: standby connection failed before ready, connecting now...";
  const std::vector<Row> rows = {
      {"close frame", true, [](WsTestService&) {}, dead},
      {"closed without a close frame", false, [](WsTestService& s) { s.drop_all(); }, dead},
      {"reset", false, [](WsTestService& s) { s.reset_all(); }, dead},
      // Nothing tells this one from a slow service: a second connection goes beside it.
      {"no longer answers", false, [](WsTestService& s) { s.mute_all(); },
       "WS stream task: no ready on the standby connection within 2000ms, connecting a second one beside it..."},
  };
  // Each row gets its own service and driver. A first dictation puts a connection on standby, then
  // the script is reset and the fault applied before the dictation under test.
  auto run = [&](const Row& row) {
    capture.clear();
    WsTestService svc;
    set_ws_endpoint(svc.endpoint());
    StreamDriver d;
    ServiceScript sc;
    sc.close_after_transcript = row.close_frame;
    svc.set_script(sc);
    ASSERT_EQ(dictate_with(d, tone(1600), {}, 16000).text, "hello world") << row.name;
    ASSERT_TRUE(d.standby_filled()) << row.name;
    svc.set_script(ServiceScript{});
    row.fault(svc);
    // Waits 100 ms so the fault is in place before the dictation starts.
    std::this_thread::sleep_for(100ms);  // whatever the service did waits unread in the idle connection
    // Clears the frames and log so the checks below see only the second dictation.
    svc.clear_frames();
    capture.clear();

    auto buf = buffer_with({});
    // The microphone keeps appending while the standby fails and a fresh connection is made, so
    // samples captured in between must be sent too.
    Microphone mic(buf);
    auto s = d.start(buf, 16000);
    auto pair = d.take_pair(s->generation());
    // The pair must come within take_pair's wait, even though a fresh connection had to be made
    // first.
    ASSERT_TRUE(pair) << row.name << ": no session within the pipeline's wait";
    std::this_thread::sleep_for(200ms);
    mic.stop();
    s->stop = true;
    pair->audio.reset();
    auto w = pair->result.wait_for(10s);
    ASSERT_EQ(w.outcome, ResultReceiver::Outcome::value) << row.name;
    ASSERT_TRUE(w.value && w.value->ok()) << row.name;
    EXPECT_EQ(w.value->value(), "hello world") << row.name;
    ASSERT_TRUE(eventually([&] { return d.done(); })) << row.name;
    EXPECT_TRUE(d.standby_filled()) << row.name;
    EXPECT_EQ(d.status(), "connected") << row.name;
    // Two connections: the original standby and the one fresh replacement, with no third.
    EXPECT_EQ(svc.connections(), 2) << row.name;

    std::vector<float> recorded;
    {
      std::lock_guard l(buf->mu);
      recorded = buf->samples;
    }
    // More than 1600 samples, over 100 ms at 16 kHz, shows the microphone's audio was actually
    // recorded.
    ASSERT_GT(recorded.size(), 1600u) << row.name;
    const std::string pcm = as_string(audio::f32_to_pcm16_le(recorded));
    // The frames of connection 2 alone equal the whole recording, so nothing went to the dead
    // standby.
    EXPECT_EQ(concat_binary(svc.frames()), pcm) << row.name << ": every sample exactly once";
    EXPECT_EQ(concat_binary(svc.frames(), 2), pcm) << row.name;
    EXPECT_TRUE(capture.contains(row.line)) << row.name << " -> " << row.line;
    EXPECT_TRUE(capture.contains("[WS stream] fresh connect took ")) << row.name;
  };
  for (const auto& row : rows) run(row);
}

// A live standby connection whose service is slow to answer: it is kept while a second connection
// goes beside it, and its ready, the first to come, wins. The dictation is typed, its audio goes to
// that session whole and once, and the other connection is closed. Shipped waits.
TEST_F(StreamTest, SlowReadyOnALiveStandbyKeepsTheDictation) {
  // The shipped ready, standby-ready and session waits are used, so the rows' delays line up with
  // the real timings.
  auto t = fast_timings();
  t.ready_deadline = EngineTimings{}.ready_deadline;
  t.standby_ready = EngineTimings{}.standby_ready;
  t.session_wait = EngineTimings{}.session_wait;
  set_timings(t);
  struct Row {
    std::chrono::milliseconds ready_delay, recording;
  };
  // Each row gives the standby's delay before ready and how long the microphone records. The third
  // row still has 4000 ms of recording when ready arrives at 8000 ms.
  const std::vector<Row> rows = {{2500ms, 500ms}, {4000ms, 500ms}, {8000ms, 4000ms}};
  for (const auto& row : rows) {
    const std::string name = std::to_string(row.ready_delay.count()) + "ms to ready, " +
                             std::to_string(row.recording.count()) + "ms recorded";
    capture.clear();
    WsTestService svc;
    set_ws_endpoint(svc.endpoint());
    StreamDriver d;
    ASSERT_EQ(dictate_with(d, tone(1600), {}, 16000).text, "hello world") << name;
    ASSERT_TRUE(d.standby_filled()) << name;
    ServiceScript slow;
    slow.ready_delay = row.ready_delay;
    // The slow script is set after the first dictation, so only the second start is answered late.
    svc.set_script(slow);
    svc.clear_frames();

    auto buf = buffer_with({});
    Microphone mic(buf);
    auto s = d.start(buf, 16000);
    std::this_thread::sleep_for(row.recording);
    mic.stop();
    s->stop = true;
    // Stop is set before the pair is taken, and the wait is session_wait, as the pipeline waits
    // after a stop.
    auto pair = d.take_pair(s->generation(), t.session_wait);  // as the pipeline waits after the stop
    ASSERT_TRUE(pair) << name << ": no session within the pipeline's wait";
    pair->audio.reset();
    auto w = pair->result.wait_for(10s);
    ASSERT_EQ(w.outcome, ResultReceiver::Outcome::value) << name;
    ASSERT_TRUE(w.value && w.value->ok()) << name;
    EXPECT_EQ(w.value->value(), "hello world") << name;
    ASSERT_TRUE(eventually([&] { return d.done(); })) << name;
    EXPECT_TRUE(d.standby_filled()) << name;

    std::vector<float> recorded;
    {
      std::lock_guard l(buf->mu);
      recorded = buf->samples;
    }
    const std::string pcm = as_string(audio::f32_to_pcm16_le(recorded));
    // Connection 1, the standby, received the whole recording. Since all frames together equal it
    // too, the fresh connection got no audio.
    EXPECT_TRUE(concat_binary(svc.frames(), 1) == pcm) << name << ": every sample once, to the standby's session";
    EXPECT_TRUE(concat_binary(svc.frames()) == pcm) << name << ": nothing to the other one";
    int ends = 0;
    // Exactly one end message was sent, to the winning session.
    for (const auto& f : svc.frames(ServiceFrame::Kind::text)) ends += f.data == kEndMessage;
    EXPECT_EQ(ends, 1) << name;
    EXPECT_EQ(svc.connections(), 2) << name << ": a second connection beside the silent standby";
    EXPECT_TRUE(capture.contains("WS stream task: ready on the standby connection; the fresh connection is closed"))
        << name;
    // Waits up to 15 s until only one connection is still open.
    EXPECT_TRUE(eventually([&] { return svc.open_connections() == 1; }, 15s)) << name << ": the fresh one stays open";
  }
}

// A silent standby leaves a fresh connection what is left of the one ready deadline, counted from
// the first start message: a ready just inside it wins, one just past it fails the session then.
TEST_F(StreamTest, TheFreshConnectionBesideASilentStandbyGetsWhatIsLeftOfTheDeadline) {
  // A 3000 ms ready deadline, with 500 ms allowed to the standby before the fresh connection
  // starts.
  auto t = fast_timings();
  t.ready_deadline = 3000ms;
  t.standby_ready = 500ms;
  set_timings(t);
  struct Row {
    const char* name;
    std::chrono::milliseconds ready_delay;  // of the fresh connection, opened about 0.5 s in
    bool typed;
  };
  // The fresh connection starts at about 500 ms. 500 + 1800 = 2300 ms falls inside 3000 ms and
  // wins; 500 + 2700 = 3200 ms falls past it and fails.
  const std::vector<Row> rows = {{"just inside", 1800ms, true}, {"just past", 2700ms, false}};
  for (const auto& row : rows) {
    capture.clear();
    WsTestService svc;
    set_ws_endpoint(svc.endpoint());
    StreamDriver d;
    ASSERT_EQ(dictate_with(d, tone(1600), {}, 16000).text, "hello world") << row.name;
    ASSERT_TRUE(d.standby_filled()) << row.name;
    // The standby goes silent, and the slow script applies to the connection opened next.
    svc.mute_all();
    ServiceScript slow;
    slow.ready_delay = row.ready_delay;
    svc.set_script(slow);
    std::this_thread::sleep_for(100ms);

    const auto t0 = std::chrono::steady_clock::now();
    auto s = d.start(buffer_with(tone(1600)), 16000);
    std::optional<SessionPair> pair;
    // Polls with a 1 ms take so the loop ends on either outcome: a pair, or the driver done
    // without one.
    ASSERT_TRUE(eventually(
        [&] {
          pair = d.take_pair(s->generation(), 1ms);
          return pair.has_value() || d.done();
        },
        6s))
        << row.name;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(pair.has_value(), row.typed) << row.name << " after " << took.count() << "ms";
    if (pair) {
      s->stop = true;
      pair->audio.reset();
      auto w = pair->result.wait_for(10s);
      ASSERT_TRUE(w.value && w.value->ok()) << row.name;
      EXPECT_EQ(w.value->value(), "hello world") << row.name;
      EXPECT_TRUE(concat_binary(svc.frames(), 2) == as_string(audio::f32_to_pcm16_le(tone(1600)))) << row.name;
    } else {
      // Under 3500 ms shows the fresh connection was not given a new full 3000 ms of its own,
      // which would end near 3500 ms.
      EXPECT_LT(took, 3500ms) << row.name << ": the deadline was made longer";
      EXPECT_TRUE(capture.contains("WS stream task failed: WS ready timeout: deadline has elapsed")) << row.name;
    }
    ASSERT_TRUE(eventually([&] { return d.done(); }, 5s)) << row.name;
    EXPECT_EQ(svc.connections(), 2) << row.name;
  }
}

// Other answers than ready on the standby connection are the service's answer, not a dead
// connection: no second connection is tried.
TEST_F(StreamTest, OtherAnswersOnTheStandbyAreNotRetried) {
  // Binary, non-JSON and other-JSON answers fail the session on the standby connection itself,
  // with no second connection.
  struct Row {
    ServiceScript::OnStart mode;
    const char* line;
  };
  const std::vector<Row> rows = {
      {ServiceScript::OnStart::binary, "WS stream task failed: Unexpected message waiting for ready: Binary(3 bytes)"},
      {ServiceScript::OnStart::not_json, "WS stream task failed: [json.exception.parse_error"},
      {ServiceScript::OnStart::other_json, R"(WS stream task failed: Expected ready, got: {"type":"hello"})"},
  };
  for (const auto& row : rows) {
    WsTestService svc;
    set_ws_endpoint(svc.endpoint());
    StreamDriver d;
    ASSERT_EQ(dictate_with(d, tone(1600), {}, 16000).text, "hello world") << row.line;
    ASSERT_TRUE(d.standby_filled());
    capture.clear();
    ServiceScript sc;
    sc.on_start = row.mode;
    svc.set_script(sc);
    auto s = d.start(buffer_with(tone(1600)), 16000);
    ASSERT_TRUE(eventually([&] { return d.done(); }, 5s)) << row.line;
    EXPECT_FALSE(d.take_pair(s->generation(), 10ms)) << row.line;
    EXPECT_TRUE(capture.contains(row.line)) << row.line;
    EXPECT_TRUE(capture.contains("WS stream task: using pre-established connection")) << row.line;
    EXPECT_EQ(svc.connections(), 1) << row.line << ": a second connection was tried";
    EXPECT_FALSE(capture.contains("connecting now")) << row.line;
  }
}

// With the service really gone, the one fresh connection fails too, and the session ends with the
// connect's error within the ready wait, as it did before on the dead standby alone.
TEST_F(StreamTest, ServiceDownStillFailsWithinTheReadyWait) {
  // The ready wait is 1500 ms and the standby gets 300 ms. The connect deadline is the shipped 10
  // s, so a row ending by 3000 ms shows the ready wait bounds the fresh connect.
  auto t = fast_timings();
  t.ready_deadline = 1500ms;
  t.standby_ready = 300ms;
  t.connect_deadline = 10000ms;  // as shipped: the fresh connect must still end with the ready wait
  set_timings(t);
  boost::asio::io_context io;
  // Bound to any free local port. The code never accepts on it, so nothing on that port ever
  // answers.
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});  // never accepts
  struct Row {
    const char* name;
    std::function<void(WsTestService&)> down;
    const char* tried;
    const char* line;
    std::chrono::milliseconds at_least, at_most;
  };
  // A stopped service fails the fresh connect's TCP step at once (0–2000 ms). A silent one waits
  // 300 ms for the standby, then a fresh connect to the silent port times out with the ready wait
  // (1400–3000 ms).
  const std::vector<Row> rows = {
      {"stopped", [](WsTestService& s) { s.stop(); },
       "WS stream task: standby connection failed before ready, connecting now...",
       "WS stream task failed: WS connect failed (standby connection lost): TCP connect failed: ", 0ms, 2000ms},
      {"no longer answering",
       [&](WsTestService& s) {
         s.mute_all();
         // Points new connections at the silent port, so the fresh connection gets no answer
         // either.
         WsEndpoint e = s.endpoint();
         e.port = std::to_string(silent.local_endpoint().port());
         set_ws_endpoint(e);
       },
       "WS stream task: no ready on the standby connection within 300ms, connecting a second one beside it...",
       "WS stream task failed: WS connect failed (standby connection silent): connect timed out after ", 1400ms,
       3000ms},
  };
  auto run = [&](const Row& row) {
    WsTestService svc;
    set_ws_endpoint(svc.endpoint());
    StreamDriver d;
    ASSERT_EQ(dictate_with(d, tone(1600), {}, 16000).text, "hello world") << row.name;
    ASSERT_TRUE(d.standby_filled()) << row.name;
    row.down(svc);
    std::this_thread::sleep_for(100ms);
    capture.clear();
    const auto t0 = std::chrono::steady_clock::now();
    auto s = d.start(buffer_with(tone(1600)), 16000);
    ASSERT_TRUE(eventually([&] { return d.done(); }, 5s)) << row.name;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_GE(took, row.at_least) << row.name;
    EXPECT_LE(took, row.at_most) << row.name;
    EXPECT_FALSE(d.take_pair(s->generation(), 10ms)) << row.name;
    EXPECT_TRUE(capture.contains(row.tried)) << row.name << " -> " << row.tried;
    EXPECT_TRUE(capture.contains(row.line)) << row.name << " -> " << row.line;
    EXPECT_FALSE(d.standby_filled()) << row.name;
    // A failed session leaves the status at connected, as the earlier dictation set it.
    EXPECT_EQ(d.status(), "connected") << row.name;  // left as the first dictation set it
  };
  for (const auto& row : rows) run(row);
}

// A session that fails after ready on the standby connection is not tried again.
TEST_F(StreamTest, StandbySessionFailingAfterReadyIsNotRetried) {
  // The first dictation leaves a connection on standby; the second then fails after ready on that
  // same connection.
  ASSERT_EQ(dictate(tone(1600), {}, 16000).text, "hello world");
  ASSERT_TRUE(driver.standby_filled());
  ServiceScript sc;
  sc.on_end = ServiceScript::OnEnd::close;
  service.set_script(sc);
  auto o = dictate(tone(1600), {}, 16000);
  ASSERT_TRUE(o.got_pair);
  EXPECT_EQ(o.result, ResultReceiver::Outcome::closed);
  // A failure after ready is not retried, so the count stays at one connection.
  EXPECT_EQ(service.connections(), 1);
  EXPECT_FALSE(capture.contains("standby connection failed before ready"));
}

TEST_F(StreamTest, TheTokenNeverReachesTheLog) {
  store::AppSettings s;
  s.desktop_token = "tok-5ecret-value";
  auto o = dictate(tone(1600), {}, 16000, s);
  ASSERT_EQ(o.text, "hello world");
  // The token reaches the service in the start frame.
  EXPECT_EQ(service.frames().front().data, R"({"engine":"doubao","token":"Bearer tok-5ecret-value","type":"start"})");
  // The log shows the start message in its tokenless form.
  EXPECT_TRUE(capture.contains(R"([WS stream] sending start message: {"engine":"doubao","type":"start"})"));
  // No captured line holds the token's distinctive part.
  for (const auto& l : capture.lines()) EXPECT_EQ(l.find("5ecret"), std::string::npos) << l;
}

TEST_F(StreamTest, AServiceTextCutThroughTheTokenLeavesNoPieceInTheLogFile) {
  const std::string token = "qm.v1.Zt8sK2pQ7xW4mN9bR3cV6yH1jL5dF0gA.uE7iO2wT9qY4rP6sD3fG8hJ1kZ5xC0vB-Mn";
  // Registers the token as a secret for redaction, as loading the settings does, before any log
  // line can contain it.
  log::add_secret(token);  // as reading the settings does
  store::AppSettings settings;
  settings.desktop_token = token;
  const testing::TestDir tmp("ws_secret");
  const auto dir = tmp / "logs";
  // File logging goes to a temporary directory so the written file can be searched afterwards.
  log::init(dir);
  // The service repeats the token after about 220 other bytes; each logged text is cut at 300
  // bytes inside the token.
  struct Case {
    ServiceScript script;
    bool answers_start;  // false: the service never says ready
    std::string line;    // what the log shows up to the token
  };
  // Three places where the service's text reaches a failure line: before ready, as an error
  // message, and as an unexpected response. The filler lengths differ so each logged text reaches
  // the token at a different place.
  std::vector<Case> cases(3);
  cases[0].script.on_start = ServiceScript::OnStart::other_json;
  cases[0].script.other_json = R"({"type":"hello","detail":")" + std::string(200, 'd') + token + R"("})";
  cases[0].line = R"(WS stream task failed: Expected ready, got: {"type":"hello","detail":")" + std::string(200, 'd');
  cases[0].answers_start = false;
  cases[1].script.on_end = ServiceScript::OnEnd::error;
  cases[1].script.error_message = std::string(238, 'e') + token;
  cases[1].line = "WS stream task failed: WS error: " + std::string(238, 'e');
  cases[1].answers_start = true;
  cases[2].script.transcript_json = R"({"type":"partial","text":")" + std::string(198, 'p') + token + R"("})";
  cases[2].line =
      R"(WS stream task failed: Unexpected WS response: {"type":"partial","text":")" + std::string(198, 'p');
  cases[2].answers_start = true;
  for (const auto& c : cases) {
    capture.clear();
    service.set_script(c.script);
    if (c.answers_start) {
      auto o = dictate(tone(1600), {}, 16000, settings);
      EXPECT_TRUE(o.got_pair);
    } else {
      driver.start(buffer_with(tone(1600)), 16000, settings);
      ASSERT_TRUE(eventually([&] { return driver.done(); }));
    }
    // The captured line ends where the token began, followed by the redaction marker.
    EXPECT_TRUE(capture.contains(c.line + "[redacted]")) << c.line.substr(0, 40);
  }
  // File logging is turned off before the file is read back.
  log::init(std::nullopt);
  std::ifstream f(dir / "Quillmoran.log", std::ios::binary);
  const std::string file{std::istreambuf_iterator<char>(f), {}};
  // The file holds the error line, so a missing token piece cannot come from an empty file.
  ASSERT_NE(file.find("WS error: eeee"), std::string::npos);
  // Every 8-byte window of the token is searched for, so no fragment left by a cut survives in the
  // file.
  for (std::size_t i = 0; i + 8 <= token.size(); ++i)
    EXPECT_EQ(file.find(token.substr(i, 8)), std::string::npos) << token.substr(i, 8);
}

TEST_F(StreamTest, CancelledSessionEndsAtOnceAndDropsItsConnection) {
  // The service never answers the start, so the session is cancelled while it waits for ready.
  answer_start_silently(service);
  auto s = driver.start(buffer_with(tone(1600)), 16000);
  // Waits for the first frame, the start message, so the cancel reaches a session already on the
  // wire.
  ASSERT_TRUE(service.wait_until([](const auto& f) { return !f.empty(); }, 5s));
  s->cancel();
  ASSERT_TRUE(eventually([&] { return driver.done(); }, 3s));
  EXPECT_TRUE(capture.contains("WS stream task failed: WS session cancelled"));
  // The cancelled session's connection is closed rather than kept.
  EXPECT_TRUE(eventually([&] { return service.open_connections() == 0; }));
}

TEST_F(StreamTest, CancelWhileStreamingStopsTheAudioAndKeepsNothing) {
  auto buf = buffer_with(tone(1600));
  auto s = driver.start(buf, 16000);
  auto pair = driver.take_pair(s->generation());
  ASSERT_TRUE(pair);
  // At least the start message and one audio block have arrived before the cancel.
  ASSERT_TRUE(service.wait_until([](const auto& f) { return f.size() >= 2; }, 5s));
  s->cancel();
  ASSERT_TRUE(eventually([&] { return driver.done(); }, 3s));
  const auto seen = service.frames().size();
  {
    std::lock_guard l(buf->mu);
    // Samples appended after the cancel must produce no frame: the polling task has stopped.
    auto more = tone(3200);
    buf->samples.insert(buf->samples.end(), more.begin(), more.end());
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service.frames().size(), seen);
  // The result channel closes without a value, and the connection is not put on standby.
  EXPECT_EQ(pair->result.wait_for(1s).outcome, ResultReceiver::Outcome::closed);
  EXPECT_FALSE(driver.standby_filled());
  EXPECT_TRUE(capture.contains("WS polling task finished"));
}

TEST_F(StreamTest, ALateSessionLeavesTheNewerDictationAlone) {
  // The first dictation is still streaming when a second one starts and becomes current.
  auto first = driver.start(buffer_with(tone(1600)), 16000);
  // The first dictation's pair is taken, so its session has passed ready before the second starts.
  auto p1 = driver.take_pair(first->generation());
  ASSERT_TRUE(p1);
  auto second = driver.start(buffer_with(tone(1600)), 16000);
  // The first finishes its whole session while the second is current: it takes no standby slot.
  first->stop = true;
  p1->audio.reset();
  EXPECT_EQ(p1->result.wait_for(5s).outcome, ResultReceiver::Outcome::value);
  // The first session ends well, but its connection does not go back to standby, so this line is
  // absent.
  EXPECT_FALSE(capture.contains("[WS] stream task OK"));  // written only for a connection that goes back
  auto p2 = driver.take_pair(second->generation());
  ASSERT_TRUE(p2);
  // recording_active stays set for the second dictation, and the standby stays empty until the
  // second ends.
  EXPECT_TRUE(driver.engine->recording_active.load());  // the first's end did not clear it
  EXPECT_FALSE(driver.standby_filled());                // nor return its connection
  second->stop = true;
  p2->audio.reset();
  EXPECT_EQ(p2->result.wait_for(5s).outcome, ResultReceiver::Outcome::value);
  ASSERT_TRUE(eventually([&] { return driver.done(); }));
  EXPECT_TRUE(driver.standby_filled());
}

TEST_F(StreamTest, ALateReadyDoesNotDisplaceTheNewerDictationsPair) {
  // The first dictation's ready comes only after the second's pair is waiting in the slot.
  ServiceScript slow;
  // The first start is answered 800 ms late, giving time to start a second dictation before that
  // ready.
  slow.ready_delay = 800ms;
  service.set_script(slow);
  auto first = driver.start(buffer_with(tone(1600)), 16000);
  // Waits for the first session's start message to reach the service.
  ASSERT_TRUE(service.wait_until(
      [](const auto& f) {
        return std::any_of(f.begin(), f.end(),
                           [](const ServiceFrame& x) { return x.kind == ServiceFrame::Kind::text; });
      },
      5s));
  // Later connections answer at once, so only the first session is slow.
  service.set_script(ServiceScript{});
  first->stop = true;
  auto second = driver.start(buffer_with(tone(1600)), 16000);
  ASSERT_TRUE(eventually([&] {
    // Takes the session slot's mutex to read which generation's pair is waiting there.
    auto g = driver.engine->ws_session.mu.lock_blocking();
    return driver.engine->ws_session.value && driver.engine->ws_session.value->generation == second->generation();
  }));
  // The first session's late ready must fail it as superseded instead of replacing the second's
  // pair.
  ASSERT_TRUE(eventually(
      [&] { return capture.contains("WS stream task failed: WS session superseded by a newer dictation"); }));
  EXPECT_TRUE(driver.engine->recording_active.load());
  auto p2 = driver.take_pair(second->generation());
  ASSERT_TRUE(p2);
  second->stop = true;
  p2->audio.reset();
  EXPECT_EQ(p2->result.wait_for(5s).outcome, ResultReceiver::Outcome::value);
  ASSERT_TRUE(eventually([&] { return driver.done(); }));
  EXPECT_TRUE(driver.standby_filled());
}

// The warn lines of a failed connect carry the lower-level reason: the stream task's (its own
// message, then the connect's) and the keep-alive task's (the connect's, then its cause).
TEST_F(StreamTest, ConnectWarnLinesCarryTheWholeCause) {
  struct Case {
    const char* name;
    std::function<void(WsEndpoint&)> change;
    const char* cause;  // how the connect's error begins
  };
  // Three ways the connect fails: an unreadable CA file, a certificate the client does not trust
  // once the extra PEM is cleared, and no listener.
  const std::vector<Case> cases = {
      {"missing CA file", [](WsEndpoint& e) { e.extra_ca_file = "/nonexistent/qm-ca.pem"; },
       "Cannot load the extra trusted certificates: "},
      {"untrusted certificate", [](WsEndpoint& e) { e.extra_ca_pem.clear(); }, "TLS handshake failed: "},
      {"nobody listening", [this](WsEndpoint&) { service.stop(); }, "TCP connect failed: "},
  };
  // Returns the first captured line that holds part, or an empty string when none does.
  auto line_with = [&](const std::string& part) {
    for (const auto& l : capture.lines())
      if (l.find(part) != std::string::npos) return l;
    return std::string();
  };
  for (const auto& c : cases) {
    capture.clear();
    WsEndpoint e = service.endpoint();
    c.change(e);
    set_ws_endpoint(e);

    StreamDriver stream;
    stream.start(buffer_with(tone(1600)), 16000);
    ASSERT_TRUE(eventually([&] { return stream.done(); })) << c.name;
    const std::string stream_line = line_with("WS stream task failed: ");
    // The stream task's line gives its own message with the no-standby reason, then the connect's
    // error.
    EXPECT_NE(stream_line.find(std::string("WS stream task failed: WS connect failed (no standby): ") + c.cause),
              std::string::npos)
        << c.name << ": " << stream_line;

    // A separate driver gives the keep-alive task its own engine, apart from the stream driver
    // above.
    StreamDriver keepalive;
    spawn_keepalive_task(keepalive.engine, keepalive.handle);
    ASSERT_TRUE(eventually([&] { return !line_with("WS keepalive: connect failed after ").empty(); })) << c.name;
    // Asks the keep-alive task to stop retrying once a failure line has been logged.
    keepalive.engine->keepalive_quit = true;
    // A retry already under way when the flag was set still logs: let the task end before the next
    // case looks at the log.
    ASSERT_TRUE(eventually([&] { return keepalive.engine.use_count() == 1; }, 10s)) << c.name;
    const std::string keepalive_line = line_with("WS keepalive: connect failed after ");
    EXPECT_NE(keepalive_line.find(std::string("ms: ") + c.cause), std::string::npos)
        << c.name << ": " << keepalive_line;
  }
  // Waits one retry interval plus 100 ms so the keep-alive tasks of all cases have ended before
  // the fixture's teardown.
  std::this_thread::sleep_for(fast_timings().retry_wait + 100ms);  // the keep-alive tasks end
}

TEST_F(StreamTest, ConnectFailureWithoutStandby) {
  // With the service stopped and no standby, the fresh connect fails and its error names the
  // no-standby path.
  service.stop();
  auto s = driver.start(buffer_with(tone(1600)), 16000);
  ASSERT_TRUE(eventually([&] { return driver.done(); }));
  EXPECT_TRUE(capture.contains("WS stream task failed: WS connect failed (no standby)"));
}

}  // namespace
}  // namespace qm::core::test
