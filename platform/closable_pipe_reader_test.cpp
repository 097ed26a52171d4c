#include "platform/closable_pipe_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

// A pipe whose every step the test drives: a waiting read returns once bytes are delivered to it
// (and, when gated, once the gate opens) or once the close wakes it.
class ScriptedPipe final : public ClosablePipeReader {
 public:
  // Bytes in the pipe that a waiting read may take (and a read after the close may drain).
  void put(const std::string& bytes, bool deliver) {
    std::lock_guard lock(mu_);
    bytes_ += bytes;
    delivered_ = delivered_ || deliver;
    changed_.notify_all();
  }
  void closeGate() {
    std::lock_guard lock(mu_);
    gated_ = true;
  }
  void openGate() {
    std::lock_guard lock(mu_);
    gated_ = false;
    changed_.notify_all();
  }
  // Waits, with a bound, until `what` holds of the pipe.
  template <typename What>
  bool reaches(What what) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return what(*this); });
  }
  bool pipeClosed() {
    std::lock_guard lock(mu_);
    return pipeClosed_;
  }

  int waiting = 0;    // reads inside waitRead
  bool took = false;  // a waiting read has taken delivered bytes

 private:
  Result<std::size_t> waitRead(char* buffer, std::size_t size) override {
    std::unique_lock lock(mu_);
    EXPECT_FALSE(pipeClosed_) << "a read waits on a closed pipe";
    ++waiting;
    changed_.notify_all();
    changed_.wait(lock, [&] { return delivered_ || woken_; });
    std::size_t got = 0;
    if (delivered_) {
      got = std::min(size, bytes_.size());
      std::copy_n(bytes_.data(), got, buffer);
      bytes_.erase(0, got);
      delivered_ = false;
      took = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !gated_; });
    }
    --waiting;
    changed_.notify_all();
    return got;
  }
  std::size_t heldNow() override {
    std::lock_guard lock(mu_);
    woken_ = true;
    changed_.notify_all();
    return pipeClosed_ ? 0 : bytes_.size();
  }
  std::size_t readHeld(char* buffer, std::size_t size) override {
    std::lock_guard lock(mu_);
    EXPECT_FALSE(pipeClosed_) << "a read drains a closed pipe";
    std::size_t got = std::min(size, bytes_.size());
    std::copy_n(bytes_.data(), got, buffer);
    bytes_.erase(0, got);
    return got;
  }
  void closePipe() override {
    std::lock_guard lock(mu_);
    pipeClosed_ = true;
    changed_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::string bytes_;
  bool delivered_ = false;
  bool woken_ = false;
  bool pipeClosed_ = false;
  bool gated_ = false;  // a read that took delivered bytes waits for the gate to open
};

std::string readSome(ClosablePipeReader& pipe, std::size_t size) {
  std::string buffer(size, '\0');
  auto got = pipe.read(buffer.data(), size);
  EXPECT_TRUE(got) << got.error().text;
  buffer.resize(got ? *got : 0);
  return buffer;
}

// What the pipe held at the close is handed over in reads that no longer wait, and nothing
// written after the close; the pipe is closed once that is read, not under a waiting read.
TEST(ClosablePipeReader, AfterTheCloseReadsHandOverWhatThePipeHeldThenTheEnd) {
  ScriptedPipe pipe;
  std::string first;
  std::thread reader([&] { first = readSome(pipe, 2); });
  ASSERT_TRUE(pipe.reaches([](ScriptedPipe& p) { return p.waiting == 1; }));
  pipe.put("abcdef", false);
  pipe.close();
  reader.join();
  EXPECT_EQ(first, "ab");
  EXPECT_FALSE(pipe.pipeClosed());
  pipe.put("late", false);
  EXPECT_EQ(readSome(pipe, 3), "cde");
  EXPECT_EQ(readSome(pipe, 3), "f");
  EXPECT_FALSE(pipe.pipeClosed());
  EXPECT_EQ(readSome(pipe, 3), "");
  EXPECT_TRUE(pipe.pipeClosed());
  EXPECT_EQ(readSome(pipe, 3), "");
  pipe.close();
}

// Bytes a waiting read took as the close came are handed over, not lost; the pipe stays open
// until that read has returned.
TEST(ClosablePipeReader, BytesReadAsThePipeIsClosedAreHandedOver) {
  ScriptedPipe pipe;
  pipe.closeGate();
  std::string first;
  std::thread reader([&] { first = readSome(pipe, 8); });
  ASSERT_TRUE(pipe.reaches([](ScriptedPipe& p) { return p.waiting == 1; }));
  pipe.put("xy", true);
  ASSERT_TRUE(pipe.reaches([](ScriptedPipe& p) { return p.took; }));
  pipe.close();
  EXPECT_FALSE(pipe.pipeClosed());
  pipe.openGate();
  reader.join();
  EXPECT_EQ(first, "xy");
  EXPECT_EQ(readSome(pipe, 8), "");
  EXPECT_TRUE(pipe.pipeClosed());
}

// With no read waiting and nothing held, the close closes the pipe at once, and later reads
// report the end without waiting.
TEST(ClosablePipeReader, AnIdleEmptyPipeClosesAtOnce) {
  ScriptedPipe pipe;
  pipe.close();
  EXPECT_TRUE(pipe.pipeClosed());
  EXPECT_EQ(readSome(pipe, 4), "");
  EXPECT_EQ(pipe.waiting, 0);
}

}  // namespace
}  // namespace ostrel::platform
