// What enrollment tells the server about this agent and its host, gathered on the main task.
#pragma once

#include <stop_token>

#include "agent/config.h"
#include "protocol/enroll.h"

namespace ostrel {

// Gathers the description in this order, which is the order of its side effects: the host name
// (one that cannot be read is ""), the inventory of profile "collect_inventory" with the
// configured mode (the probes: the slow step of start-up), the agent identifier (which may
// create agent-id.txt in the work directory; after `workDirRepaired`, only a file of the agent's
// own side is believed), the IPv4 addresses, the environment kind. Never fails. Once `stop` is
// requested the probes end and the inventory is left incomplete (the caller knows of the stop).
[[nodiscard]] HostDescription describeHost(const Config& cfg, bool workDirRepaired = false,
                                           std::stop_token stop = {});

}  // namespace ostrel
