// Output streaming: one task per output pipe of a script, handing every line to the job's
// reports as it is read.
#pragma once

#include <string_view>

#include "jobs/job_report.h"
#include "platform/stream_group.h"

namespace ostrel {

// Reads `port` to its end, cutting lines with a LineSplitter and reporting each one, followed by a
// line feed, as output of `streamName` to `report`, one at a time and in order. A read error
// reports the pending partial line and then the notice "stream error: <text>\n" and stops. A line
// too long for the largest buffer (LineSplitter::kMaxCapacity) costs that line only: the notice
// "stream error: line exceeds 1048576 bytes\n", then its bytes up to the next line feed are
// dropped and reading goes on. Once the port is cut off nothing more is reported: a partial line
// read before the cut-off is still posted at it when nothing more of it follows, and the rest is
// counted (OutputPort::countAfterCutOff). Never closes the pipe.
void pumpLines(platform::OutputPort& port, std::string_view streamName, JobReport& report);

}  // namespace ostrel
