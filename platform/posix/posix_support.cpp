#include "platform/posix/posix_support.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace ostrel::platform {

Error posixError(std::string_view context, int errnum) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in `buffer`.
  std::string message = strerror_r(errnum, buffer, sizeof buffer);
  if (!message.empty() && message[0] >= 'A' && message[0] <= 'Z') {
    // "No such file or directory" reads as part of a sentence: "open /x: no such file ...".
    // A leading acronym (two capitals) is left as it is.
    if (message.size() < 2 || !(message[1] >= 'A' && message[1] <= 'Z')) {
      message[0] = static_cast<char>(message[0] - 'A' + 'a');
    }
  }
  Error error;
  error.text = std::string(context) + ": " + message;
  if (errnum == ENOENT || errnum == ENOTDIR) error.code = ErrorCode::kNotFound;
  return error;
}

void ScopedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace ostrel::platform
