// Output streaming: one task per output pipe of a script, handing every line to the job's
// reports as it is read.
#pragma once

#include <string_view>

#include "jobs/job_reporter.h"
#include "platform/process.h"
#include "platform/stream_group.h"

namespace ostrel {

using platform::StreamGroup;

// Reads `reader` to its end, cutting lines with a LineSplitter and reporting each one, followed
// by a line feed, as output of `streamName` for `job`, one at a time and in order. A read
// error reports the pending partial line and then the notice "stream error: <text>\n" and stops.
// A line too long for the 1 MiB buffer costs that line only: the notice "stream error: line
// exceeds 1048576 bytes\n", then its bytes up to the next line feed are dropped and reading goes
// on. Once the group is cut off nothing more is reported: lines are counted as dropped, and a
// read failure (the runner closed the pipe) ends the stream. Does not count the group down and
// never closes the pipe.
void pumpLines(platform::PipeReader& reader, const JobRun& job, std::string_view streamName,
               StreamGroup& group, JobReporter& reporter);

}  // namespace ostrel
