// The system's own record of what went wrong, for a failure that has nowhere else to go: a
// service that ends before its log could be opened safely.
#pragma once

#include <string_view>

namespace ostrel::platform {

// The source the agent's entries carry in the Application event log.
inline constexpr std::string_view kEventSource = "OstrelAgent";

// Windows: writes `text` as one error entry (event id 1) of kEventSource to the Application event
// log (RegisterEventSourceW, ReportEventW); a failure is dropped, as there is nowhere left to
// report it. Where the source is not registered, the event viewer still shows the text, after a
// note that the description was not found. POSIX: does nothing (the agent runs as a service only
// on Windows). Any task may call it.
void reportToEventLog(std::string_view text);

}  // namespace ostrel::platform
