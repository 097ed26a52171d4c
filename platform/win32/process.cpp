// Child processes on Windows: our own PATH and PATHEXT search (never the current directory),
// CreateProcessW with the full path as the application name and a command line quoted for
// CommandLineToArgvW, and an explicit list of the handles the child inherits. The child's ends are
// inheritable only while that one CreateProcessW runs, under a lock, so a child started by another
// task at the same moment can never pick them up. Output pipes are named pipes read with
// overlapped I/O, so a read can be given up from another task and waited on with a deadline.
// Each child is started suspended and placed in a Job Object of its own before it runs, so every
// process it starts is in that job too and ending the job ends the whole tree. The job is created
// without kill-on-close: closing it after a child that exited on its own leaves what the child
// started running.
#include "platform/process.h"

#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "platform/closable_pipe_reader.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/supervisor.h"
#include "platform/win32/windows_support.h"

namespace ostrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kPipeBufferSize = 65536;

DWORD waitMillis(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
}

std::mutex& spawnMutex() {
  static std::mutex mu;
  return mu;
}

Error notFound(std::string_view program) {
  Error error;
  error.text = "exec: \"" + std::string(program) + "\": executable file not found in %PATH%";
  error.code = ErrorCode::kNotFound;
  return error;
}

bool isFile(const std::string& path) {
  DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> splitList(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    std::size_t semicolon = list.find(';');
    std::string item(list.substr(0, semicolon));
    // An entry may be enclosed in quotation marks ("C:\Program Files\x").
    item.erase(std::remove(item.begin(), item.end(), '"'), item.end());
    if (!item.empty()) out.push_back(std::move(item));
    if (semicolon == std::string_view::npos) break;
    list.remove_prefix(semicolon + 1);
  }
  return out;
}

// In `dir`: the name as given when it has an extension, then with each extension of PATHEXT.
std::optional<std::string> findIn(const std::string& dir, std::string_view program,
                                  const std::vector<std::string>& extensions) {
  std::string base = dir.empty() ? std::string(program) : paths::join(dir, program);
  if (paths::baseName(program).find('.') != std::string::npos && isFile(base)) return base;
  for (const std::string& extension : extensions) {
    if (isFile(base + extension)) return base + extension;
  }
  return std::nullopt;
}

struct Pipe {
  ScopedHandle read;   // overlapped, never inherited
  ScopedHandle write;  // synchronous, for the child
};

// Who may open a pipe: SYSTEM and the pipe's owner (the agent's user, or Administrators for an
// elevated agent), nobody else. The default would also let Everyone and anonymous open it for
// reading, and so take its one instance before the agent connects its own end.
constexpr wchar_t kPipeSecurity[] = L"D:P(A;;GA;;;SY)(A;;GA;;;OW)";

// A named pipe with a random name, one instance, local clients only; we connect its write end
// ourselves at once.
Result<Pipe> makePipe() {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return fail(windowsError("pipe", ::GetLastError()));
  }
  std::unique_ptr<void, decltype(&::LocalFree)> ownedDescriptor(descriptor, &::LocalFree);
  SECURITY_ATTRIBUTES security = {sizeof security, descriptor, FALSE};
  static std::atomic<unsigned> counter{0};
  std::uint8_t random[8] = {};
  static_cast<void>(randomBytes(random, sizeof random));
  std::string name = "\\\\.\\pipe\\ostrel-" + std::to_string(::GetCurrentProcessId()) + "-" +
                     std::to_string(counter.fetch_add(1)) + "-" +
                     text::hexLower(std::string_view(reinterpret_cast<char*>(random), 8));
  std::wstring wide = widen(name);
  Pipe pipe;
  pipe.read.reset(::CreateNamedPipeW(
      wide.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
      kPipeBufferSize, 0, &security));
  if (!pipe.read.valid()) return fail(windowsError("pipe", ::GetLastError()));
  pipe.write.reset(::CreateFileW(wide.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.write.valid()) return fail(windowsError("pipe", ::GetLastError()));
  return pipe;
}

// A started child and the Job Object that holds it and every process it starts. `job` is not
// valid when the child could not be placed in a job of its own; only the child is ended then.
struct Started {
  ScopedHandle process;
  ScopedHandle job;
};

// How long endTree goes on ending a job whose processes are still counted as running.
constexpr std::chrono::milliseconds kEndTreeBound{2000};

// The processes of a job still running (counted until they have ended); 0 when it can't be told.
DWORD activeProcesses(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (!::QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &info, sizeof info,
                                   nullptr)) {
    return 0;
  }
  return info.ActiveProcesses;
}

// Ends a child at once together with what it started (the whole job), or the child alone when it
// has no job. The exit status is 1, as for a child ended at a deadline on every build. A process
// that a member was creating while the job was ended can join it just after (Wine shows this):
// the job is ended again until none of its processes runs, for at most kEndTreeBound.
void endTree(const Started& child) {
  if (child.job.valid() && ::TerminateJobObject(child.job.get(), 1)) {
    const auto until = Clock::now() + kEndTreeBound;
    while (activeProcesses(child.job.get()) > 0 && Clock::now() < until) {
      ::Sleep(10);
      ::TerminateJobObject(child.job.get(), 1);
    }
    return;
  }
  ::TerminateProcess(child.process.get(), 1);
}

// Starts the program at `path`; stdin is the null device, stdout and stderr the given handles
// (the same handle for both is fine). The child is created suspended, placed in a new Job Object
// and only then resumed, so nothing it starts can escape the job by being quicker. When the
// system refuses the job (before Windows 8 a process already in a job, as under some service
// hosts, cannot join another; nor can one whose job has UI limits), the child still runs, in the
// agent's job, and a deadline ends it alone.
Result<Started> startProcess(std::string_view program, const std::string& path,
                             std::wstring commandLine, const std::wstring* workDir,
                             const std::wstring* environment, HANDLE out, HANDLE err) {
  const std::string context = "exec: \"" + std::string(program) + "\"";
  ScopedHandle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 OPEN_EXISTING, 0, nullptr));
  if (!nul.valid()) return fail(windowsError("open NUL", ::GetLastError()));
  HANDLE inherited[3] = {nul.get(), out, err};
  DWORD count = (err == out) ? 2 : 3;

  // Unnamed, default security, not inheritable, no limits: nothing in it may break away.
  ScopedHandle job(::CreateJobObjectW(nullptr, nullptr));

  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) {
    return fail(windowsError(context, ::GetLastError()));
  }
  if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
    DWORD code = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    return fail(windowsError(context, code));
  }

  STARTUPINFOEXW info = {};
  info.StartupInfo.cb = sizeof info;
  info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  info.StartupInfo.hStdInput = nul.get();
  info.StartupInfo.hStdOutput = out;
  info.StartupInfo.hStdError = err;
  info.lpAttributeList = attributes;
  PROCESS_INFORMATION process = {};
  std::wstring application = widen(path);
  BOOL started = FALSE;
  DWORD code = 0;
  {
    // The listed handles must be inheritable while CreateProcessW runs, and only then.
    std::lock_guard lock(spawnMutex());
    DWORD made = 0;
    while (made < count &&
           ::SetHandleInformation(inherited[made], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      ++made;
    }
    if (made < count) {
      code = ::GetLastError();
    } else {
      started = ::CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                                     CREATE_NO_WINDOW | CREATE_SUSPENDED,
                                 environment ? const_cast<wchar_t*>(environment->c_str()) : nullptr,
                                 workDir ? workDir->c_str() : nullptr, &info.StartupInfo, &process);
      code = ::GetLastError();
    }
    for (DWORD i = 0; i < made; ++i) ::SetHandleInformation(inherited[i], HANDLE_FLAG_INHERIT, 0);
  }
  ::DeleteProcThreadAttributeList(attributes);
  if (!started) return fail(windowsError(context, code));
  Started child{ScopedHandle(process.hProcess), std::move(job)};
  ScopedHandle thread(process.hThread);
  if (child.job.valid() && !::AssignProcessToJobObject(child.job.get(), child.process.get())) {
    child.job.reset();
  }
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    code = ::GetLastError();
    ::TerminateProcess(child.process.get(), 1);
    return fail(windowsError(context, code));
  }
  return child;
}

Result<std::uint32_t> exitCodeOf(HANDLE process) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return fail(windowsError("wait", ::GetLastError()));
  return static_cast<std::uint32_t>(code);
}

// The read end of a child's pipe (platform/closable_pipe_reader.h). A read waits on its own
// completion and on the child's cancel event, which close() from another task sets; from the
// close on, each read takes no more than the pipe reports available.
class OverlappedPipeReader final : public ClosablePipeReader {
 public:
  OverlappedPipeReader(ScopedHandle pipe, HANDLE cancel)
      : pipe_(std::move(pipe)),
        event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        cancel_(cancel) {}

 private:
  std::size_t heldNow() override {
    DWORD held = 0;
    if (!pipe_.valid() || !::PeekNamedPipe(pipe_.get(), nullptr, 0, nullptr, &held, nullptr)) {
      return 0;
    }
    return held;
  }

  std::size_t readHeld(char* buffer, std::size_t size) override {
    std::size_t want = std::min(size, heldNow());
    DWORD got = 0;
    if (want > 0 && event_.valid()) {
      OVERLAPPED overlapped = {};
      overlapped.hEvent = event_.get();
      ::ResetEvent(event_.get());
      bool done = ::ReadFile(pipe_.get(), buffer, static_cast<DWORD>(want), nullptr, &overlapped) ||
                  ::GetLastError() == ERROR_IO_PENDING;
      // The bytes are in the pipe already, so the read completes without waiting for a writer.
      if (!done || !::GetOverlappedResult(pipe_.get(), &overlapped, &got, TRUE)) got = 0;
    }
    return got;
  }

  void closePipe() override { pipe_.reset(); }

  Result<std::size_t> waitRead(char* buffer, std::size_t size) override {
    if (!event_.valid()) return fail(windowsError("read pipe", ERROR_INVALID_HANDLE));
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    for (;;) {
      OVERLAPPED overlapped = {};
      overlapped.hEvent = event_.get();
      ::ResetEvent(event_.get());
      if (!::ReadFile(pipe_.get(), buffer, want, nullptr, &overlapped)) {
        DWORD code = ::GetLastError();
        if (code == ERROR_BROKEN_PIPE) return std::size_t{0};
        if (code != ERROR_IO_PENDING) return fail(windowsError("read pipe", code));
        HANDLE handles[2] = {event_.get(), cancel_};
        if (::WaitForMultipleObjects(2, handles, FALSE, INFINITE) != WAIT_OBJECT_0) {
          ::CancelIoEx(pipe_.get(), &overlapped);
          // A read that completed before the cancel keeps its bytes.
          DWORD got = 0;
          if (::GetOverlappedResult(pipe_.get(), &overlapped, &got, TRUE)) {
            return static_cast<std::size_t>(got);
          }
          return std::size_t{0};
        }
      }
      DWORD got = 0;
      if (!::GetOverlappedResult(pipe_.get(), &overlapped, &got, TRUE)) {
        DWORD code = ::GetLastError();
        if (code == ERROR_BROKEN_PIPE || code == ERROR_OPERATION_ABORTED) return std::size_t{0};
        return fail(windowsError("read pipe", code));
      }
      // A zero-byte write by the child completes a read with nothing; only a broken pipe ends.
      if (got > 0 || want == 0) return static_cast<std::size_t>(got);
    }
  }

  ScopedHandle pipe_;
  ScopedHandle event_;
  const HANDLE cancel_;
};

class WindowsChild final : public Child {
 public:
  WindowsChild(Started child, ScopedHandle out, ScopedHandle err, ScopedHandle cancel)
      : child_(std::move(child)),
        cancel_(std::move(cancel)),
        out_(std::move(out), cancel_.get()),
        err_(std::move(err), cancel_.get()) {}

  // A child still running is ended with its tree; closing the job after a child that exited on
  // its own leaves what it started running.
  ~WindowsChild() override {
    if (::WaitForSingleObject(child_.process.get(), 0) == WAIT_TIMEOUT) {
      endTree(child_);
      ::WaitForSingleObject(child_.process.get(), waitMillis(Clock::now() + kTerminateWait));
    }
  }

  PipeReader& stdoutPipe() override { return out_; }
  PipeReader& stderrPipe() override { return err_; }

  Result<std::optional<std::uint32_t>> waitUntil(Clock::time_point deadline) override {
    for (;;) {
      DWORD w = ::WaitForSingleObject(child_.process.get(), waitMillis(deadline));
      if (w == WAIT_OBJECT_0) {
        // Read only once the handle is signalled: a running process also reports STILL_ACTIVE
        // (259), which a process may return as its own exit code.
        auto code = exitCodeOf(child_.process.get());
        if (!code) return fail(code.error());
        exited_ = true;
        return std::optional<std::uint32_t>(*code);
      }
      if (w != WAIT_TIMEOUT) return fail(windowsError("wait", ::GetLastError()));
      if (Clock::now() >= deadline) return std::optional<std::uint32_t>();
    }
  }

  void terminate() override {
    if (!exited_) endTree(child_);
  }

  void closePipes() override {
    out_.close();
    err_.close();
    ::SetEvent(cancel_.get());
  }

 private:
  Started child_;
  std::atomic<bool> exited_{false};  // waitUntil has reported the exit
  ScopedHandle cancel_;              // manual-reset; set once by closePipes, never reset
  OverlappedPipeReader out_;
  OverlappedPipeReader err_;
};

// The name of an environment entry: up to the first '=' after its first character (the
// per-drive directories are named "=C:").
std::wstring_view entryName(std::wstring_view entry) {
  return entry.substr(0, entry.find(L'=', 1));
}

// The block CreateProcessW takes: each entry and a NUL, then one more NUL, the entries sorted by
// name ignoring case in code-unit order, as the system requires of a block. An entry ends
// at a NUL inside it, as it would on POSIX; empty entries are left out.
std::wstring environmentBlock(const std::vector<std::string>& entries) {
  std::vector<std::wstring> wide;
  for (const std::string& entry : entries) {
    std::wstring w = widen(std::string_view(entry).substr(0, entry.find('\0')));
    if (!w.empty()) wide.push_back(std::move(w));
  }
  std::stable_sort(wide.begin(), wide.end(), [](const std::wstring& a, const std::wstring& b) {
    std::wstring_view x = entryName(a);
    std::wstring_view y = entryName(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                  static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& entry : wide) {
    block += entry;
    block.push_back(L'\0');
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

Result<std::string> findOnPath(std::string_view program) {
  if (program.empty()) return fail(notFound(program));
  std::vector<std::string> extensions;
  for (std::string& e : splitList(getEnv("PATHEXT").value_or(""))) {
    if (e[0] == '.') extensions.push_back(std::move(e));
  }
  if (extensions.empty()) extensions = {".COM", ".EXE", ".BAT", ".CMD"};
  if (program.find_first_of("\\/:") != std::string_view::npos) {
    if (!paths::isAbsolute(program)) return fail(notFound(program));
    if (auto found = findIn("", program, extensions)) return *found;
    return fail(notFound(program));
  }
  for (const std::string& dir : splitList(getEnv("PATH").value_or(""))) {
    // Relative entries would name the current directory: never searched.
    if (!paths::isAbsolute(dir)) continue;
    if (auto found = findIn(searchedDirectory(dir), program, extensions)) return *found;
  }
  return fail(notFound(program));
}

Result<std::unique_ptr<Child>> spawn(const SpawnOptions& options) {
  auto path = findOnPath(options.program);
  if (!path) return fail(path.error());
  std::wstring workDir;
  if (!options.workDir.empty()) {
    auto absolute = absolutePath(options.workDir);
    if (!absolute) return fail(absolute.error());
    workDir = widen(*absolute);
  }
  auto out = makePipe();
  if (!out) return fail(out.error());
  auto err = makePipe();
  if (!err) return fail(err.error());
  ScopedHandle cancel(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancel.valid()) return fail(windowsError("pipe", ::GetLastError()));
  std::wstring environment = environmentBlock(childEnvironment(options.environment));
  auto child = startProcess(
      options.program, *path,
      widen(windowsCommandLine(options.program, options.args, options.wrapLastArgumentForCmd)),
      options.workDir.empty() ? nullptr : &workDir, &environment, out->write.get(),
      options.mergeOutput ? out->write.get() : err->write.get());
  if (!child) return fail(child.error());
  out->write.reset();
  err->write.reset();
  return std::make_unique<WindowsChild>(std::move(*child), std::move(out->read),
                                        std::move(err->read), std::move(cancel));
}

}  // namespace ostrel::platform
