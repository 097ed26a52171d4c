#include "jobs/stream.h"

#include <optional>
#include <string>

#include "jobs/line_splitter.h"
#include "platform/output_text.h"

namespace ostrel {

namespace {

// The notice of a line that does not fit the splitter's largest buffer.
const std::string& tooLongNotice() {
  static const std::string text =
      "stream error: line exceeds " + std::to_string(LineSplitter::kMaxCapacity) + " bytes\n";
  return text;
}

// Where reading and posting stopped at the cut-off: what had been read and not cut into lines,
// and whether a partial line was left unposted before it.
struct CutOffAt {
  std::string read;
  bool partialPending = false;
  bool ended = false;  // the read that found the cut-off was the pipe's end or its failure
};

// Reads and posts lines until the pipe ends or fails (nothing left to count), or until the port
// is cut off, which the caller counts from.
class LinePoster {
 public:
  LinePoster(platform::OutputPort& port, std::string_view streamName, JobReport& report)
      : port_(port), streamName_(streamName), report_(report) {}

  std::optional<CutOffAt> run() {
    for (;;) {
      std::span<char> space = splitter_.space();
      if (space.empty()) {
        splitter_.skipLine();
        notice(tooLongNotice());
        continue;
      }
      Result<std::size_t> n = port_.read(space);
      if (port_.cutOff()) return cutOffAfterRead(space, n);
      if (!n || *n == 0) {  // the pipe failed or ended: its last line, then the failure
        if (auto last = splitter_.finish(); last && !postOrDrop(*last)) return cutOffPending(true);
        if (!n) notice("stream error: " + n.error().text + "\n");
        return std::nullopt;
      }
      splitter_.commit(*n);
      while (auto line = splitter_.next()) {
        if (!postOrDrop(*line)) {
          // The cut-off came between two lines: the rest of this read is only counted.
          while (splitter_.next()) port_.dropLine();
          return cutOffPending(false);
        }
      }
    }
  }

 private:
  void post(std::string_view chunk) {
    platform::OutputPort::Posting posting = port_.posting();
    report_.output(streamName_, platform::outputTextAsUtf8(chunk, decoded_));
  }

  // Posts the line, or counts it once the port is cut off; false when it was counted.
  bool postOrDrop(std::string_view chunk) {
    if (port_.cutOff()) {
      port_.dropLine();
      return false;
    }
    post(chunk);
    return true;
  }

  void notice(std::string_view chunk) {
    if (port_.cutOff()) return;
    platform::OutputPort::Posting posting = port_.posting();
    report_.notice(chunk);
  }

  // The cut-off found between lines: a partial line left over is counted with what follows
  // (`ended`: nothing follows, the pipe has ended).
  CutOffAt cutOffPending(bool ended) { return CutOffAt{{}, splitter_.finish().has_value(), ended}; }

  // The cut-off found right after a read. A partial line read before it is still posted at it when
  // nothing more of it follows (a script's last line without a line feed, its pipe held open by a
  // process it started); when fresh bytes continue it, it is only counted, since posting its start
  // would pass a piece of a line on as a whole one.
  CutOffAt cutOffAfterRead(std::span<char> space, const Result<std::size_t>& n) {
    // Copied first: finish() writes into the space these bytes were read into.
    CutOffAt at{n ? std::string(space.data(), *n) : std::string(), false, !n || *n == 0};
    if (auto partial = splitter_.finish()) {
      if (at.read.empty()) {
        post(*partial);
      } else {
        at.partialPending = true;
      }
    }
    return at;
  }

  platform::OutputPort& port_;
  std::string_view streamName_;
  JobReport& report_;
  LineSplitter splitter_;
  std::string decoded_;  // a line that was not UTF-8, decoded from the console code page
};

}  // namespace

void pumpLines(platform::OutputPort& port, std::string_view streamName, JobReport& report) {
  std::optional<CutOffAt> cut = LinePoster(port, streamName, report).run();
  if (cut) port.countAfterCutOff(cut->read, cut->partialPending, cut->ended);
}

}  // namespace ostrel
