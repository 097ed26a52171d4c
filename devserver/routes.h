// The development server's routes: which exchange a request path names, and the largest body
// each one takes.
#pragma once

#include <cstddef>
#include <string_view>

namespace ostrel::devserver {

enum class Route { Enroll, Poll, Events, Artifact, Admin, Other };

// "enroll", "poll", "events", "artifact", "admin" or "other".
[[nodiscard]] std::string_view routeName(Route route);

// The route of a request path (the target before "?"): the four agent exchanges by their exact
// paths, the admin API by its "/admin/" prefix.
[[nodiscard]] Route classify(std::string_view path);

// The largest request body the route takes: 8 MiB to enroll, 32 MiB for an event, 64 MiB for an
// artifact or an admin request, 64 KiB for anything else.
[[nodiscard]] std::size_t bodyLimitOf(Route route);

}  // namespace ostrel::devserver
