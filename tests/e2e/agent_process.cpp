#include "tests/e2e/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ostrel::e2e {

std::string agentPath() { return OSTREL_AGENT_EXE; }

AgentProcess::AgentProcess(const Options& options) {
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return;
  if (options.stdinText && ::pipe2(inPipe, O_CLOEXEC) != 0) return;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdinText) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own (so that its scripts die with it), default signal dispositions and an
  // empty signal mask, whatever the test process set for itself.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::string program = agentPath();
  std::vector<char*> argv = {program.data()};
  std::vector<std::string> args = options.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = options.env;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), std::strerror(rc));
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    if (inPipe[1] >= 0) ::close(inPipe[1]);
    return;
  }
  pid_ = pid;
  if (options.stdinText) {
    std::string_view rest = *options.stdinText;
    while (!rest.empty()) {
      ssize_t n = ::write(inPipe[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(inPipe[1]);
  }
  reader_ = std::thread([this, o = outPipe[0], e = errPipe[0]] { readLoop(o, e); });
}

AgentProcess::~AgentProcess() {
  kill();
  if (reader_.joinable()) reader_.join();
}

void AgentProcess::kill() {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
}

void AgentProcess::signal(int signo) {
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

void AgentProcess::readLoop(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

bool AgentProcess::waitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return waitForStdoutCount(text, 1, timeout);
}

bool AgentProcess::waitForStdoutCount(std::string_view text, std::size_t count,
                                      std::chrono::milliseconds timeout) {
  auto found = [&] {
    std::size_t n = 0;
    for (auto pos = out_.find(text); pos != std::string::npos; pos = out_.find(text, pos + 1)) {
      if (++n >= count) return true;
    }
    return false;
  };
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return found() || eof_; }) && found();
}

std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The output ends when the process and everything it started have closed their ends.
  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return eof_; })) return std::nullopt;
    if (status_) return status_;
  }
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      std::lock_guard lock(mu_);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string AgentProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string AgentProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

}  // namespace ostrel::e2e
