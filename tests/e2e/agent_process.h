// The built agent as a child process with an environment of the test's choosing, for the
// end-to-end tests. Its standard output and standard error are collected as they arrive; it runs
// in a process group of its own, which is killed (scripts included) when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel::e2e {

// The agent binary of this build tree.
[[nodiscard]] std::string agentPath();

class AgentProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // after the program name
    std::vector<std::string> env;   // "NAME=value", the whole environment
    std::string cwd;
    std::optional<std::string> stdinText;  // written, then closed; none: the null device
  };

  explicit AgentProcess(const Options& options);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }

  // Waits until standard output holds `text`, at most `timeout`.
  bool waitForStdout(std::string_view text, std::chrono::milliseconds timeout);
  // Waits until standard output holds `text` `count` times.
  bool waitForStdoutCount(std::string_view text, std::size_t count,
                          std::chrono::milliseconds timeout);
  // The exit status once the process has ended, or -(signal number) when a signal ended it;
  // std::nullopt while it still runs at the time-out. Output is complete when it returns a value.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  [[nodiscard]] std::string out() const;
  [[nodiscard]] std::string err() const;

  void kill();
  // Sends the agent process (alone, not its group) a signal.
  void signal(int signo);

 private:
  void readLoop(int outFd, int errFd);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
};

}  // namespace ostrel::e2e
