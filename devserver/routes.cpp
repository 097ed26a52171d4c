/*
 * Maps request paths to Route values, and each Route to a name and a body limit. The agent paths
 * must match exactly, so a trailing slash or a change of case falls to Other, which has the
 * smallest limit.
 */
#include "devserver/routes.h"

#include "base/units.h"

namespace ostrel::devserver {

std::string_view routeName(Route route) {
  switch (route) {
    case Route::Enroll:
      return "enroll";
    case Route::Poll:
      return "poll";
    case Route::Events:
      return "events";
    case Route::Artifact:
      return "artifact";
    case Route::Admin:
      return "admin";
    case Route::Other:
      return "other";
  }
  // Reached only for a value outside the listed enumerators, such as one made by a cast.
  return "other";
}

Route classify(std::string_view path) {
  if (path == "/api/v1/agent/enroll") return Route::Enroll;
  if (path == "/api/v1/agent/poll") return Route::Poll;
  if (path == "/api/v1/agent/events") return Route::Events;
  if (path == "/api/v1/agent/artifact") return Route::Artifact;
  if (path.starts_with("/admin/")) return Route::Admin;
  return Route::Other;
}

std::size_t bodyLimitOf(Route route) {
  switch (route) {
    case Route::Enroll:
      return 8 * kMiB;
    case Route::Events:
      return 32 * kMiB;
    case Route::Artifact:
      return 64 * kMiB;
    case Route::Admin:
      return 64 * kMiB;
    // Poll and Other share this 64 KiB limit.
    default:
      return 64 * kKiB;
  }
}

}  // namespace ostrel::devserver
