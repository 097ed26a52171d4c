// The console's routing, the same on every system. A task that prints only queues its message:
// one writer task writes the messages, in the order they were queued, to the console, holds them
// in memory until the log is named, or appends them to the log file, which turns over at its
// limit. So no task of the agent waits for the console, which may stop taking writes for as long
// as a user keeps a selection in its window, or for good when it is a pipe nobody reads. The
// backends (posix/, win32/) write the streams and the file.
#include "platform/console.h"

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "base/task.h"
#include "platform/console_backend.h"

namespace ostrel::platform {
namespace {

namespace backend = console_backend;

// Where messages go, under the sink's lock (taken by the writer for each message, and by the
// calls that change the route once what was queued before them is written).
struct Sink {
  enum class Kind { Console, Held, Log } kind = Kind::Console;
  std::mutex mu;
  std::string held;
  HeldDirectory dir;  // the log's directory, held by the console itself
  std::string name;   // the log file's name in it
  NativeHandle log;
  std::size_t size = 0;
  std::size_t limit = 0;
};

struct Message {
  backend::Stream stream;
  std::string text;
};

// The messages waiting for the writer, under its own lock.
struct Queue {
  std::mutex mu;
  std::condition_variable cv;  // a message was queued, or one was written
  std::deque<Message> messages;
  std::size_t bytes = 0;      // of the waiting messages
  std::uint64_t dropped = 0;  // messages dropped since the last one was queued
  std::uint64_t queued = 0;   // every message ever queued, notes of dropped ones included
  std::uint64_t written = 0;  // every message the writer has finished with
  enum class Writer { None, Running, Failed } writer = Writer::None;
  unsigned long writerProcess = 0;  // the process whose task the writer is
};

// Both live as long as the process: the writer task may still run while the process ends.
Sink& sink() {
  static Sink* s = new Sink;
  return *s;
}

Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

// Appends to the log, first starting a new file when this message would pass the limit. The
// file is turned over and opened again through the held directory, by name within it, never
// following a link: the directory is the one that was checked, whatever its path leads to now.
void writeLog(Sink& s, std::string_view message) {
  if (s.size > 0 && s.size + message.size() > s.limit) {
    s.log = NativeHandle();
    (void)renameIn(s.dir, s.name, s.name + ".1");
    auto reopened = openAppendIn(s.dir, s.name, true);
    s.size = 0;
    if (!reopened) {
      s.kind = Sink::Kind::Console;  // the log is gone: the console is all there is
      s.dir = HeldDirectory();
      return;
    }
    s.log = std::move(*reopened);
  }
  backend::appendLog(s.log, message);
  s.size += message.size();
}

void route(backend::Stream stream, std::string_view message) {
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  switch (s.kind) {
    case Sink::Kind::Held:
      if (s.held.size() + message.size() <= kConsoleHoldLimit) s.held.append(message);
      return;
    case Sink::Kind::Log:
      writeLog(s, message);
      return;
    case Sink::Kind::Console:
      backend::write(stream, message);
      return;
  }
}

void writerLoop() {
  Queue& q = queue();
  for (;;) {
    Message message;
    {
      std::unique_lock lock(q.mu);
      q.cv.wait(lock, [&] { return !q.messages.empty(); });
      message = std::move(q.messages.front());
      q.messages.pop_front();
      q.bytes -= message.text.size();
    }
    route(message.stream, message.text);
    {
      std::lock_guard lock(q.mu);
      ++q.written;
    }
    q.cv.notify_all();
  }
}

void flushAtExit() { flushConsole(); }

// Starts the writer with the first message; false when it could not be started, and the caller
// then writes itself. A child made by fork has no writer task and writes itself too. Called under
// the queue's lock.
bool writerRuns(Queue& q) {
  if (q.writer == Queue::Writer::None) {
    Result<std::thread> started = startThread(&writerLoop);
    if (started) {
      started->detach();
      q.writer = Queue::Writer::Running;
      q.writerProcess = backend::processId();
      std::atexit(&flushAtExit);
    } else {
      q.writer = Queue::Writer::Failed;
    }
  }
  return q.writer == Queue::Writer::Running && q.writerProcess == backend::processId();
}

std::string droppedNote(std::uint64_t dropped) {
  return "(the console did not keep up: " + std::to_string(dropped) + " message" +
         (dropped == 1 ? "" : "s") + " dropped)\n";
}

void queueMessage(backend::Stream stream, std::string_view message) {
  Queue& q = queue();
  {
    std::lock_guard lock(q.mu);
    if (writerRuns(q)) {
      // A message that would take the queue past its limit is dropped, unless nothing waits (a
      // single long message is written whole).
      if (!q.messages.empty() && q.bytes + message.size() > kConsoleQueueLimit) {
        ++q.dropped;
        return;
      }
      if (q.dropped > 0) {
        std::string note = droppedNote(std::exchange(q.dropped, 0));
        q.bytes += note.size();
        q.messages.push_back(Message{stream, std::move(note)});
        ++q.queued;
      }
      q.bytes += message.size();
      q.messages.push_back(Message{stream, std::string(message)});
      ++q.queued;
      q.cv.notify_all();
      return;
    }
  }
  route(stream, message);  // no writer task: written by the caller, as a last resort
}

}  // namespace

void writeStdout(std::string_view message) { queueMessage(backend::Stream::Out, message); }
void writeStderr(std::string_view message) { queueMessage(backend::Stream::Err, message); }

void flushConsole() {
  Queue& q = queue();
  std::unique_lock lock(q.mu);
  if (q.writer != Queue::Writer::Running || q.writerProcess != backend::processId()) return;
  const std::uint64_t target = q.queued;
  q.cv.wait(lock, [&] { return q.written >= target; });
}

void holdConsoleOutput() {
  flushConsole();
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  if (s.kind == Sink::Kind::Console) s.kind = Sink::Kind::Held;
}

Result<void> logConsoleOutput(const HeldDirectory& dir, std::string_view name, std::size_t limit) {
  auto again = holdAgain(dir);
  if (!again) return fail(again.error());
  auto opened = openAppendIn(*again, name, false);
  if (!opened) return fail(opened.error());
  std::size_t size = backend::logSize(*opened);
  flushConsole();  // what was queued before goes where it was headed
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  std::string held = std::exchange(s.held, std::string());
  s.kind = Sink::Kind::Log;
  s.dir = std::move(*again);
  s.name = std::string(name);
  s.log = std::move(*opened);
  s.size = size;
  s.limit = limit;
  if (!held.empty()) writeLog(s, held);
  return {};
}

void endConsoleLog() {
  flushConsole();
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  s.log = NativeHandle();
  s.dir = HeldDirectory();
  s.held.clear();
  s.kind = Sink::Kind::Console;
}

}  // namespace ostrel::platform
