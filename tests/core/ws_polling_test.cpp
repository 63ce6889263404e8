// The audio polling task on its own: what reaches the audio channel, block by block.
#include <gtest/gtest.h>

#include "common/log.h"
#include "stream_harness.h"

namespace qm::core::test {
namespace {

// The session with the recorder's buffer and rate, as the recording start leaves it.
std::shared_ptr<DictationSession> with_samples(std::shared_ptr<DictationSession> s, audio::SharedSampleBuffer buf,
                                               std::uint32_t rate) {
  // The polling task reads its audio from the session's samples and sample_rate, so both are set
  // before the task is built from this session.
  s->samples = std::move(buf);
  s->sample_rate = rate;
  return s;
}

// SetUp switches to the fast engine settings and TearDown restores the defaults, so the short poll
// interval used here never leaks into the next test.
class PollingTest : public ::testing::Test {
 protected:
  void SetUp() override { use_fast_engine(); }
  void TearDown() override { restore_engine_defaults(); }
  // Runs the task to its end and collects every block it sent.
  std::vector<AudioBlock> run_task(std::shared_ptr<DictationSession> s, audio::SharedSampleBuffer buf,
                                   std::uint32_t rate) {
    // Each call makes its own channel; the task gets the sender and the test keeps the receiver.
    auto ends = make_audio_channel(kAudioChannelCapacity);
    // The task runs detached on a strand, so the test sees its work only through the channel and
    // the captured log lines.
    asio::co_spawn(runtime().make_strand(),
                   ws_polling_task(with_samples(s, std::move(buf), rate), std::move(ends.sender)), asio::detached);
    // Collects blocks until the receive reports anything other than a block. This returns only
    // once the task ends the channel, so a caller must make the task finish, here by setting stop
    // before the run.
    return run_on_runtime([&]() -> asio::awaitable<std::vector<AudioBlock>> {
      std::vector<AudioBlock> out;
      for (;;) {
        auto r = co_await ends.receiver.receive();
        if (r.status != AudioChannel::Recv::block) break;
        out.push_back(std::move(r.block));
      }
      co_return out;
    }());
  }
  // Holds the log lines written during the test, which the tests match against the task's timing
  // and finish messages.
  log::Capture capture;
};

// With stop already set, the task drains the buffer once and ends, so everything comes out as a
// single block.
TEST_F(PollingTest, StopAlreadySetSendsWhatThereIsAndEnds) {
  auto s = std::make_shared<DictationSession>(1);
  s->stop = true;
  auto samples = tone(4800, 0.7f);
  // 4800 samples at 48 kHz are 100 ms of audio.
  auto blocks = run_task(s, buffer_with(samples), 48000);
  ASSERT_EQ(blocks.size(), 1u);
  std::vector<float> every_third;
  // 48000 / 16000 = 3, so the expected 16 kHz signal keeps every third native sample, starting
  // with the first.
  for (std::size_t i = 0; i < samples.size(); i += 3) every_third.push_back(samples[i]);
  EXPECT_EQ(blocks[0], audio::f32_to_pcm16_le(every_third));
  // 4800 / 3 = 1600 output samples, at two bytes each as little-endian PCM16, give 3200 bytes.
  EXPECT_EQ(blocks[0].size(), 3200u);
  // The timing line counts native samples (4800), not the 1600 resampled ones.
  EXPECT_TRUE(capture.contains("[timing] Poll loop final drain done, sent 4800samples total"));
  EXPECT_TRUE(capture.contains("WS polling task finished, sent 4800 native samples total"));
}

// An empty buffer produces no block at all, yet the drain line is still written with a total of 0.
TEST_F(PollingTest, NothingCapturedSendsNothing) {
  auto s = std::make_shared<DictationSession>(1);
  s->stop = true;
  EXPECT_TRUE(run_task(s, buffer_with({}), 16000).empty());
  EXPECT_TRUE(capture.contains("[timing] Poll loop final drain done, sent 0samples total"));
}

// Two native samples at 44.1 kHz give no 16 kHz output sample. Unlike the empty buffer above, the
// drain still sends one block, and that block has zero length.
TEST_F(PollingTest, TooShortForOneOutputSampleStillSendsAnEmptyBlock) {
  auto s = std::make_shared<DictationSession>(1);
  s->stop = true;
  auto blocks = run_task(s, buffer_with({0.1f, 0.2f}), 44100);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].empty());
}

// What was captured before the service was ready goes out at once, not one interval later.
TEST_F(PollingTest, FirstTickCompletesAtOnce) {
  // A one-second poll interval makes any wait of one interval before the first send exceed the 500
  // ms bound checked below.
  auto t = fast_timings();
  t.poll_interval = 1000ms;
  set_timings(t);
  auto s = std::make_shared<DictationSession>(1);
  auto ends = make_audio_channel(kAudioChannelCapacity);
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(runtime().make_strand(),
                 ws_polling_task(with_samples(s, buffer_with(tone(1600)), 16000), std::move(ends.sender)),
                 asio::detached);
  // Blocks only until the first block arrives, not until the task ends.
  auto first = run_on_runtime(ends.receiver.receive());
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(first.status, AudioChannel::Recv::block);
  // At 16 kHz no resampling is done, so the block is the plain PCM16 conversion of the 1600
  // samples.
  EXPECT_EQ(first.block, audio::f32_to_pcm16_le(tone(1600)));
  EXPECT_LT(waited, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  // Setting stop lets the task drain and close the channel, which the next receive reports as end.
  s->stop = true;
  EXPECT_EQ(run_on_runtime(ends.receiver.receive()).status, AudioChannel::Recv::end);
}

// The task remembers how far it has read, so a later tick sends only what was appended since the
// previous one.
TEST_F(PollingTest, EachTickTakesOnlyTheNewSamples) {
  auto s = std::make_shared<DictationSession>(1);
  auto buf = buffer_with(tone(1600));
  auto ends = make_audio_channel(kAudioChannelCapacity);
  asio::co_spawn(runtime().make_strand(), ws_polling_task(with_samples(s, buf, 16000), std::move(ends.sender)),
                 asio::detached);
  auto first = run_on_runtime(ends.receiver.receive());
  ASSERT_EQ(first.status, AudioChannel::Recv::block);
  // 1600 samples at 16 kHz give 3200 bytes.
  EXPECT_EQ(first.block.size(), 3200u);
  {
    // The append holds the buffer's mutex so it cannot race the task's read of the same vector.
    std::lock_guard l(buf->mu);
    auto more = tone(800, 0.3f);
    buf->samples.insert(buf->samples.end(), more.begin(), more.end());
  }
  auto second = run_on_runtime(ends.receiver.receive());
  ASSERT_EQ(second.status, AudioChannel::Recv::block);
  // The second block is exactly the 800 appended samples, none of the first 1600 again.
  EXPECT_EQ(second.block, audio::f32_to_pcm16_le(tone(800, 0.3f)));
  s->stop = true;
  EXPECT_EQ(run_on_runtime(ends.receiver.receive()).status, AudioChannel::Recv::end);
}

// The receiver is dropped before the task starts, so its first send has nowhere to go.
TEST_F(PollingTest, AClosedChannelEndsTheTaskWithoutTheDrainLine) {
  auto s = std::make_shared<DictationSession>(1);
  auto buf = buffer_with(tone(1600));
  auto ends = make_audio_channel(kAudioChannelCapacity);
  ends.receiver.reset();
  asio::co_spawn(runtime().make_strand(), ws_polling_task(with_samples(s, buf, 16000), std::move(ends.sender)),
                 asio::detached);
  // The task runs detached, so the test polls the log until the finish line appears.
  ASSERT_TRUE(eventually([&] { return capture.contains("WS polling task finished, sent 1600 native samples total"); }));
  // Leaving the loop because the channel is closed skips the final drain, so its timing line is
  // never written.
  EXPECT_FALSE(capture.contains("Poll loop final drain done"));
}

// A capacity of 2 makes the channel full after two unread blocks, while the recorder side keeps
// appending.
TEST_F(PollingTest, AFullChannelHoldsTheTaskAndTheBufferKeepsGrowing) {
  auto s = std::make_shared<DictationSession>(1);
  auto buf = buffer_with({});
  auto ends = make_audio_channel(2);
  asio::co_spawn(runtime().make_strand(), ws_polling_task(with_samples(s, buf, 16000), std::move(ends.sender)),
                 asio::detached);
  std::vector<float> all;
  for (int k = 0; k < 5; ++k) {
    // The third argument is the count of samples so far, so all holds the five chunks in order as
    // one sequence.
    auto chunk = tone(160, 0.5f, all.size());
    all.insert(all.end(), chunk.begin(), chunk.end());
    {
      std::lock_guard l(buf->mu);
      buf->samples.insert(buf->samples.end(), chunk.begin(), chunk.end());
    }
    // Two poll intervals per chunk give the task several ticks while nobody receives.
    std::this_thread::sleep_for(fast_timings().poll_interval * 2);
  }
  // The queue never holds more than the channel's capacity of 2: the task waits instead of piling
  // up blocks.
  EXPECT_LE(ends.receiver.channel()->queued(), 2u);
  // Stop is set only after all five chunks are in the buffer, so the final drain can pick up
  // whatever the held task had not yet read.
  s->stop = true;
  std::string got;
  for (;;) {
    auto r = run_on_runtime(ends.receiver.receive());
    if (r.status != AudioChannel::Recv::block) break;
    got += as_string(r.block);
  }
  // Bytes are compared rather than block counts, since how the 800 samples split into blocks
  // depends on timing. Nothing may be lost or repeated while the task was held.
  EXPECT_EQ(got, as_string(audio::f32_to_pcm16_le(all)));
}

}  // namespace
}  // namespace qm::core::test
