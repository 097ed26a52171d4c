// Child processes on POSIX: our own PATH search, posix_spawn with file actions, pipes made with
// O_CLOEXEC, and a pidfd to wait for one child with a deadline without touching SIGCHLD or
// reaping anybody else's children. A child gets exactly its standard input, output and error:
// every other descriptor is closed in the child before exec, whether or not whoever opened it in
// this process (libcurl, OpenSSL, the C library) asked for close-on-exec. Each child leads a
// process group of its own, so that ending it at a deadline ends everything it started too.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "platform/closable_pipe_reader.h"
#include "platform/fs.h"
#include "platform/posix/posix_support.h"
#include "platform/supervisor.h"

namespace ostrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Step of the wait when the kernel offers no pidfd.
constexpr auto kWaitStep = std::chrono::milliseconds(10);

int pollTimeout(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// A pipe whose ends are both close-on-exec and above 2, so that the dup2 onto 0-2 in the child
// can never overwrite another end it still has to copy.
struct Pipe {
  ScopedFd read;
  ScopedFd write;
};

Result<void> moveAboveStdio(ScopedFd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(posixError("pipe", errno));
  fd.reset(moved);
  return {};
}

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(posixError("pipe", errno));
  Pipe pipe{ScopedFd(fds[0]), ScopedFd(fds[1])};
  if (auto r = moveAboveStdio(pipe.read); !r) return fail(r.error());
  if (auto r = moveAboveStdio(pipe.write); !r) return fail(r.error());
  return pipe;
}

Error notFound(std::string_view program) {
  Error error;
  error.text = "exec: \"" + std::string(program) + "\": executable file not found in $PATH";
  error.code = ErrorCode::kNotFound;
  return error;
}

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Starts `path` with argv[0] = `program`; stdin is /dev/null, stdout and stderr the given
// descriptors, nothing else open. The child leads a new process group whose id is its pid; the
// group exists before posix_spawn returns. Signals are set to their defaults and none is blocked
// in the child, whatever the agent itself ignores or blocks.
Result<pid_t> startProcess(std::string_view program, const std::string& path,
                           const std::vector<std::string>& args, const std::string* workDir,
                           char* const* envp, int outFd, int errFd) {
  if (workDir != nullptr) {
    // posix_spawn reports a failed chdir with the bare errno, which would read like a missing
    // program; name the directory instead.
    struct stat st;
    if (::stat(workDir->c_str(), &st) != 0) return fail(posixError("chdir " + *workDir, errno));
    if (!S_ISDIR(st.st_mode)) return fail(posixError("chdir " + *workDir, ENOTDIR));
  }
  std::vector<char*> argv;
  std::string argv0(program);
  argv.push_back(argv0.data());
  std::vector<std::string> argsCopy(args);
  for (std::string& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    return fail(posixError("exec: \"" + std::string(program) + "\"", rc));
  }
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return fail(posixError("exec: \"" + std::string(program) + "\"", rc));
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // Each call fails only for want of memory or on an invalid argument; the first failure is kept.
  int rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  if (rc == 0 && workDir != nullptr) {
    rc = ::posix_spawn_file_actions_addchdir_np(&actions, workDir->c_str());
  }
  // After the copies onto 0-2: closes the pipe ends they came from and whatever else is open.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }

  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(posixError("exec: \"" + std::string(program) + "\"", rc));
  return pid;
}

// Reaps `pid` on a task of its own, whenever it ends; without a task the zombie stays until the
// agent ends, which costs a process table slot and nothing else.
void reapLater(pid_t pid) {
  Result<std::thread> reaper = startThread([pid] {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
  });
  if (reaper) reaper->detach();
}

// One started child, the leader of its own process group, waited for by its pid only. Reaping
// and signalling happen under one lock, so a signal never reaches a recycled pid or group: while
// the child is not reaped its pid (and so its group id) cannot be given to another process.
class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid) {
#ifdef SYS_pidfd_open
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));  // close-on-exec
#endif
  }
  // A child still running is ended with its group; one that has exited on its own is reaped, and
  // what it started is left alone. A killed child is waited for at most kTerminateWait from its
  // kill: one stuck in the kernel (uninterruptible sleep on a hung mount) is handed to a task of
  // its own that reaps it whenever it ends, so the owner is never held up by it.
  ~Process() {
    std::unique_lock lock(mu_);
    if (reaped_ || gone_) return;
    if (auto reaped = reapLocked(WNOHANG); !reaped || *reaped) return;
    killLocked();
    const Clock::time_point until = killedAt_ + kTerminateWait;
    lock.unlock();
    if (auto ended = waitUntil(until); !ended || *ended) return;
    lock.lock();
    if (reaped_ || gone_) return;
    reapLater(pid_);
    gone_ = true;  // from now on the reaper owns the pid
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The wait status once the child has ended; std::nullopt when `deadline` came first.
  Result<std::optional<int>> waitUntil(Clock::time_point deadline) {
    for (;;) {
      auto reaped = tryReap();
      if (!reaped || *reaped) return reaped;
      if (Clock::now() >= deadline) return std::optional<int>();
      if (pidfd_.valid()) {
        struct pollfd p = {pidfd_.get(), POLLIN, 0};
        ::poll(&p, 1, pollTimeout(deadline));
      } else {
        std::this_thread::sleep_for(std::min<Clock::duration>(kWaitStep, deadline - Clock::now()));
      }
    }
  }

  Result<std::optional<int>> tryReap() {
    std::lock_guard lock(mu_);
    return reapLocked(WNOHANG);
  }

  // Ends the child and its process group at once, unless its exit has been reaped already: what
  // a child that ended on its own started is left running.
  void kill() {
    std::lock_guard lock(mu_);
    killLocked();
  }

  // The 32-bit status: the exit code; 1 for a child we killed (as a terminated Windows process
  // reports); 128+N for one ended by signal N from elsewhere.
  std::uint32_t exitStatus(int raw) {
    if (WIFEXITED(raw)) return static_cast<std::uint32_t>(WEXITSTATUS(raw));
    if (WIFSIGNALED(raw)) {
      std::lock_guard lock(mu_);
      if (killed_ && WTERMSIG(raw) == SIGKILL) return 1;
      return 128 + static_cast<std::uint32_t>(WTERMSIG(raw));
    }
    return 1;
  }

  int pidfd() const { return pidfd_.get(); }

 private:
  Result<std::optional<int>> reapLocked(int flags) {
    if (reaped_) return std::optional<int>(status_);
    if (gone_) return fail(posixError("wait", ECHILD));
    int raw = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &raw, flags)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
      // The child can no longer be waited for, so its pid may be reused: never signal it again.
      gone_ = true;
      return fail(posixError("wait", errno));
    }
    if (r == 0) return std::optional<int>();
    reaped_ = true;
    status_ = raw;
    return std::optional<int>(raw);
  }

  void killLocked() {
    if (reaped_ || gone_) return;
    if (!killed_) killedAt_ = Clock::now();
    killed_ = true;
    ::kill(-pid_, SIGKILL);  // the group: the child and whatever it started that stayed in it
    ::kill(pid_, SIGKILL);   // the child itself, should it have left its group
  }

  const pid_t pid_;
  ScopedFd pidfd_;
  std::mutex mu_;
  bool reaped_ = false;
  bool gone_ = false;  // waiting failed: the pid is no longer ours
  bool killed_ = false;
  Clock::time_point killedAt_{};
  int status_ = 0;
};

// The read end of a child's pipe (platform/closable_pipe_reader.h): a waiting read is woken
// through the child's wake pipe, and from the close on reads no longer wait.
class FdPipeReader final : public ClosablePipeReader {
 public:
  FdPipeReader(ScopedFd fd, int wakeFd) : fd_(fd.release()), wakeFd_(wakeFd) {}
  ~FdPipeReader() override {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  Result<std::size_t> waitRead(char* buffer, std::size_t size) override {
    for (;;) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return fail(posixError("read pipe", errno));
      }
      if (p[1].revents != 0) return std::size_t{0};
      ssize_t n = ::read(fd_, buffer, size);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(posixError("read pipe", errno));
      }
      return static_cast<std::size_t>(n);
    }
  }

  std::size_t heldNow() override {
    if (fd_ < 0) return 0;
    int held = 0;
    int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0 &&
        ::ioctl(fd_, FIONREAD, &held) == 0 && held > 0) {
      return static_cast<std::size_t>(held);
    }
    return 0;
  }

  std::size_t readHeld(char* buffer, std::size_t size) override {
    while (fd_ >= 0) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return 0;
  }

  void closePipe() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_;  // -1 once closed; changed only under the base's lock with no read waiting
  const int wakeFd_;
};

class PosixChild final : public Child {
 public:
  PosixChild(pid_t pid, ScopedFd out, ScopedFd err, ScopedFd wakeRead, ScopedFd wakeWrite)
      : process_(pid),
        wakeRead_(std::move(wakeRead)),
        wakeWrite_(std::move(wakeWrite)),
        out_(std::move(out), wakeRead_.get()),
        err_(std::move(err), wakeRead_.get()) {}

  PipeReader& stdoutPipe() override { return out_; }
  PipeReader& stderrPipe() override { return err_; }

  Result<std::optional<std::uint32_t>> waitUntil(Clock::time_point deadline) override {
    auto raw = process_.waitUntil(deadline);
    if (!raw) return fail(raw.error());
    if (!*raw) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(process_.exitStatus(**raw));
  }

  void terminate() override { process_.kill(); }

  void closePipes() override {
    out_.close();
    err_.close();
    // Never drained: every later poll of a reader sees it at once.
    char byte = 0;
    while (::write(wakeWrite_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  Process process_;
  ScopedFd wakeRead_;
  ScopedFd wakeWrite_;
  FdPipeReader out_;
  FdPipeReader err_;
};

}  // namespace

Result<std::string> findOnPath(std::string_view program) {
  if (program.empty()) return fail(notFound(program));
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    if (program[0] == '/' && isExecutableFile(path)) return path;
    return fail(notFound(program));
  }
  const char* pathVar = ::getenv("PATH");
  std::string_view dirs = pathVar == nullptr ? "" : pathVar;
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // Empty and relative entries would name the current directory: never searched.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate.push_back('/');
      candidate.append(program);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail(notFound(program));
}

Result<std::unique_ptr<Child>> spawn(const SpawnOptions& options) {
  auto path = findOnPath(options.program);
  if (!path) return fail(path.error());
  auto out = makePipe();
  if (!out) return fail(out.error());
  auto err = makePipe();
  if (!err) return fail(err.error());
  auto wake = makePipe();
  if (!wake) return fail(wake.error());

  std::vector<std::string> env = childEnvironment(options.environment);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string workDir = nativePath(options.workDir);
  auto pid = startProcess(
      options.program, *path, options.args, options.workDir.empty() ? nullptr : &workDir,
      envp.data(), out->write.get(), options.mergeOutput ? out->write.get() : err->write.get());
  if (!pid) return fail(pid.error());
  out->write.reset();
  err->write.reset();
  return std::make_unique<PosixChild>(*pid, std::move(out->read), std::move(err->read),
                                      std::move(wake->read), std::move(wake->write));
}

}  // namespace ostrel::platform
