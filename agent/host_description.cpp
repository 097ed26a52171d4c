#include "agent/host_description.h"

#include <string>
#include <utility>

#include "identity/machine_id.h"
#include "platform/host.h"
#include "probes/host_facts.h"
#include "probes/inventory.h"

namespace ostrel {

HostDescription describeHost(const Config& cfg, bool workDirRepaired, std::stop_token stop) {
  HostDescription host;
  auto name = platform::hostName();
  host.HostName = name ? std::move(*name) : std::string();
  host.Inventory = collectInventory(kDefaultProfile, cfg.Mode, stop);
  host.AgentID = persistentMachineID(cfg.WorkDir, host.HostName, workDirRepaired);
  host.LocalIPs = localIPs();
  host.OSName = windowsEnvironment();
  return host;
}

}  // namespace ostrel
