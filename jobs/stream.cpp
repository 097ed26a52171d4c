#include "jobs/stream.h"

#include <algorithm>
#include <string>
#include <vector>

#include "jobs/line_splitter.h"
#include "platform/output_text.h"

namespace ostrel {

namespace {

constexpr std::string_view kTooLongText = "line exceeds 1048576 bytes";

}  // namespace

void pumpLines(platform::PipeReader& reader, const JobRun& job, std::string_view streamName,
               StreamGroup& group, JobReporter& reporter) {
  // Once the group is cut off nothing more is posted. A partial line read before the cut-off is
  // still posted at it when every line before it went out and nothing more of it follows (a
  // script's last line without a line feed, its pipe held open by a process it started); a line
  // whose rest is read after the cut-off is only counted, since posting its start would pass a
  // piece of a line on as a whole one. Everything else is counted, each line once, a partial one
  // included, up to the end of the pipe or its closing.
  bool cut = false;
  bool droppedAny = false;
  bool partialDropped = false;
  std::string decoded;  // a line that was not UTF-8, decoded from the console code page
  auto post = [&](std::string_view chunk) {
    group.postStarted();
    (void)reporter.outputLine(job, streamName, platform::outputTextAsUtf8(chunk, decoded));
    group.postFinished();
  };
  auto dropLine = [&] {
    group.noteDropped();
    droppedAny = true;
  };
  auto send = [&](std::string_view chunk) {
    cut = cut || group.isCutOff();
    if (cut) {
      dropLine();
    } else {
      post(chunk);
    }
  };
  auto drop = [&](std::string_view bytes) {
    for (char c : bytes) {
      if (c == '\n') {
        dropLine();
        partialDropped = false;
      } else {
        partialDropped = true;
      }
    }
  };
  auto notice = [&](std::string_view chunk) {
    if (group.isCutOff()) return;
    group.postStarted();
    (void)reporter.faultNotice(job, chunk);
    group.postFinished();
  };
  LineSplitter splitter;
  // What is read after the cut-off is only counted, read into a buffer of its own.
  std::vector<char> dropBuffer;
  for (;;) {
    if (cut) {
      if (dropBuffer.empty()) {
        dropBuffer.resize(LineSplitter::kInitialCapacity);
        // A partial line left after the line that was dropped is counted too: once, at its line
        // feed when its rest follows, else at the end.
        if (splitter.finish()) partialDropped = true;
      }
      Result<std::size_t> n = reader.read(dropBuffer.data(), dropBuffer.size());
      if (!n || *n == 0) break;
      group.noteProgress();
      drop(std::string_view(dropBuffer.data(), *n));
      continue;
    }
    std::span<char> space = splitter.space();
    if (space.empty()) {
      splitter.skipLine();
      notice("stream error: " + std::string(kTooLongText) + "\n");
      continue;
    }
    Result<std::size_t> n = reader.read(space.data(), space.size());
    if (group.isCutOff()) {
      cut = true;
      // Copied first: finish() writes into the space these bytes were read into. The pending
      // partial line came before them.
      std::string fresh = n ? std::string(space.data(), *n) : std::string();
      if (auto partial = splitter.finish()) {
        // Fresh bytes continue the pending line: drop() counts it once, at its line feed.
        if (droppedAny || !fresh.empty()) {
          partialDropped = true;
        } else {
          post(*partial);
        }
      }
      drop(fresh);
      if (!n || *n == 0) break;
      group.noteProgress();
      continue;
    }
    if (!n) {
      if (auto last = splitter.finish()) send(*last);
      notice("stream error: " + n.error().text + "\n");
      return;
    }
    if (*n == 0) {
      if (auto last = splitter.finish()) send(*last);
      return;
    }
    group.noteProgress();
    splitter.commit(*n);
    while (auto line = splitter.next()) send(*line);
  }
  if (partialDropped) group.noteDropped();
}

}  // namespace ostrel
