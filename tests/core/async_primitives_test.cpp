/*
 * Exercises the channel, result-channel and mutex primitives by running coroutines on runtime
 * strands and checking the results from the test thread. The audio channel tests cover delivery
 * order, the end of the stream once every sender is dropped, a full channel holding back its
 * sender, sends failing after the receiver is dropped, and cancellation. The result channel tests
 * check the value, closed and timeout outcomes of a blocking wait. The mutex test mixes coroutine
 * and blocking lockers on one shared slot.
 */
#include "core/async_primitives.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "core/runtime.h"

namespace qm::core {
namespace {

using namespace std::chrono_literals;

// Spawns the awaitable on a new strand and blocks the calling thread on the future until it
// completes; an exception thrown in the coroutine is rethrown by get.
template <class T>
T run(asio::awaitable<T> a) {
  return asio::co_spawn(runtime().make_strand(), std::move(a), asio::use_future).get();
}

// A one-byte block, so a test can read its value back with at(0).
AudioBlock block(std::uint8_t v) {
  return AudioBlock{v};
}

TEST(AudioChannel, DeliversInOrderThenEndsWhenEverySenderIsGone) {
  auto ends = make_audio_channel(32);
  AudioSender second(ends.sender);
  auto got = run([&]() -> asio::awaitable<std::vector<int>> {
    co_await ends.sender.send(block(1));
    co_await second.send(block(2));
    co_await ends.sender.send(block(3));
    // Only one of the two senders is dropped, so the channel stays open and all three receives
    // still yield blocks.
    ends.sender.reset();
    std::vector<int> out;
    for (int i = 0; i < 3; ++i) {
      auto r = co_await ends.receiver.receive();
      // A non-block status becomes -1, so an early end or cancel shows up as a mismatch against
      // {1, 2, 3}.
      out.push_back(r.status == AudioChannel::Recv::block ? r.block.at(0) : -1);
    }
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
  // One sender is left: the receive waits until it is dropped.
  std::promise<AudioChannel::Recv> p;
  auto f = p.get_future();
  asio::co_spawn(
      runtime().make_strand(),
      [&]() -> asio::awaitable<void> { p.set_value((co_await ends.receiver.receive()).status); }, asio::detached);
  // A timeout after 100ms shows the receive is still parked while `second` is alive.
  EXPECT_EQ(f.wait_for(100ms), std::future_status::timeout);
  second.reset();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), AudioChannel::Recv::end);
}

TEST(AudioChannel, FullChannelMakesTheSenderWaitForRoom) {
  auto ends = make_audio_channel(2);
  std::atomic<int> sent{0};
  std::promise<void> done;
  asio::co_spawn(
      runtime().make_strand(),
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          EXPECT_TRUE(co_await ends.sender.send(block(static_cast<std::uint8_t>(i))));
          ++sent;
        }
        ends.sender.reset();
        done.set_value();
      },
      asio::detached);
  std::this_thread::sleep_for(100ms);
  // The capacity is 2, so after 100ms only sends 0 and 1 have completed and send 2 is suspended
  // waiting for room.
  EXPECT_EQ(sent.load(), 2);
  EXPECT_EQ(ends.receiver.channel()->queued(), 2u);
  auto got = run([&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    for (;;) {
      auto r = co_await ends.receiver.receive();
      if (r.status != AudioChannel::Recv::block) break;
      out.push_back(r.block.at(0));
    }
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  // The detached coroutine refers to locals, so the test waits for it before they go out of scope.
  done.get_future().wait();
}

TEST(AudioChannel, SendFailsOnceTheReceiverIsGoneAndWakesAWaitingSender) {
  auto ends = make_audio_channel(1);
  std::promise<std::pair<bool, bool>> p;
  asio::co_spawn(
      runtime().make_strand(),
      [&]() -> asio::awaitable<void> {
        bool a = co_await ends.sender.send(block(1));
        bool b = co_await ends.sender.send(block(2));  // waits: full
        p.set_value({a, b});
      },
      asio::detached);
  // Gives the second send time to start waiting on the full channel before the receiver goes away.
  std::this_thread::sleep_for(50ms);
  ends.receiver.reset();
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  // The first send fits into capacity 1; the waiting second one is woken with false.
  EXPECT_EQ(f.get(), std::make_pair(true, false));
  EXPECT_FALSE(run(ends.sender.send(block(3))));
}

TEST(AudioChannel, CancelEndsAWaitingReceiveAndLaterSends) {
  auto ends = make_audio_channel(4);
  std::promise<AudioChannel::Recv> p;
  asio::co_spawn(
      runtime().make_strand(),
      [&]() -> asio::awaitable<void> { p.set_value((co_await ends.receiver.receive()).status); }, asio::detached);
  // Lets the receive begin waiting, so cancel has to wake a parked receiver.
  std::this_thread::sleep_for(20ms);
  ends.receiver.channel()->cancel();
  auto f = p.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), AudioChannel::Recv::cancelled);
  // After cancel, a send fails even though the channel has room.
  EXPECT_FALSE(run(ends.sender.send(block(1))));
}

TEST(ResultChannel, ValueClosedAndTimeout) {
  {
    auto ch = make_result_channel();
    EXPECT_TRUE(ch.sender.send(std::string("text")));
    auto w = ch.receiver.wait_for(1s);
    ASSERT_EQ(w.outcome, ResultReceiver::Outcome::value);
    EXPECT_EQ(w.value->value(), "text");
  }
  {
    auto ch = make_result_channel();
    // The only sender moves into the thread, so its reset there is what closes the channel.
    std::thread t([s = std::move(ch.sender)]() mutable {
      std::this_thread::sleep_for(20ms);
      s.reset();
    });
    EXPECT_EQ(ch.receiver.wait_for(5s).outcome, ResultReceiver::Outcome::closed);
    t.join();
  }
  {
    auto ch = make_result_channel();
    EXPECT_EQ(ch.receiver.wait_for(30ms).outcome, ResultReceiver::Outcome::timeout);
    ch.receiver.reset();
    EXPECT_FALSE(ch.sender.send(Error("Backend returned empty transcript")));
  }
}

TEST(AsyncMutex, SerialisesCoroutinesAndBlockingThreads) {
  AsyncSlot<int> slot;
  slot.value = 0;
  constexpr int kEach = 200;
  std::vector<std::future<void>> fs;
  for (int c = 0; c < 4; ++c)
    fs.push_back(asio::co_spawn(
        runtime().make_strand(),
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            auto g = co_await slot.mu.lock();
            int v = *slot.value;
            // Yielding between the read and the write widens the window in which unserialised
            // access would lose an increment.
            std::this_thread::yield();
            slot.value = v + 1;
          }
        },
        asio::use_future));
  std::thread blocking([&] {
    for (int i = 0; i < kEach; ++i) {
      auto g = slot.mu.lock_blocking();
      int v = *slot.value;
      std::this_thread::yield();
      slot.value = v + 1;
    }
  });
  for (auto& f : fs) f.get();
  blocking.join();
  // Four coroutines plus one blocking thread, each adding 200: 5 × 200 = 1000.
  EXPECT_EQ(*slot.value, 5 * kEach);
  auto taken = run(slot.take());
  EXPECT_EQ(taken, 5 * kEach);
  // take moves the value out and leaves the slot empty.
  EXPECT_FALSE(slot.value.has_value());
}

}  // namespace
}  // namespace qm::core
