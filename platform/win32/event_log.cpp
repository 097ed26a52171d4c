// The Application event log on Windows.
#include "platform/event_log.h"

#include <string>

#include "platform/win32/windows_support.h"

namespace ostrel::platform {

void reportToEventLog(std::string_view text) {
  HANDLE source = ::RegisterEventSourceW(nullptr, widen(kEventSource).c_str());
  if (source == nullptr) return;
  std::wstring wide = widen(text);
  LPCWSTR strings[] = {wide.c_str()};
  ::ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
  ::DeregisterEventSource(source);
}

}  // namespace ostrel::platform
