#include "probes/inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/constants.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "probes/host_facts.h"
#include "probes/probe_runner.h"
#include "tests/support/standins.h"
#include "tests/support/temp_dir.h"

namespace ostrel {
namespace {

using standins::ScopedEnv;

struct Expected {
  const char* key;
  int timeoutSeconds;
  const char* text;
};

// Every probe, in running order, as the documents describe them, byte for byte.
const Expected
    kExpected
        [] =
            {
                {"os", 45,
                 R"probe(Get-CimInstance Win32_OperatingSystem | Select-Object Caption,Version,BuildNumber,OSArchitecture,InstallDate,LastBootUpTime,WindowsDirectory,SystemDrive,Locale)probe"},
                {"computer", 45,
                 R"probe(Get-CimInstance Win32_ComputerSystem | Select-Object Manufacturer,Model,Name,Domain,PartOfDomain,TotalPhysicalMemory,UserName)probe"},
                {"bios", 45,
                 R"probe(Get-CimInstance Win32_BIOS | Select-Object Manufacturer,SMBIOSBIOSVersion,ReleaseDate,SerialNumber)probe"},
                {"baseboard", 45,
                 R"probe(Get-CimInstance Win32_BaseBoard | Select-Object Manufacturer,Product,Version,SerialNumber)probe"},
                {"windows_registry", 30,
                 R"probe(Get-ItemProperty 'HKLM:\SOFTWARE\Microsoft\Windows NT\CurrentVersion' | Select-Object ProductName,DisplayVersion,EditionID,CurrentBuild,CurrentBuildNumber,UBR,BuildLabEx,InstallDate)probe"},
                {"firmware", 30,
                 R"probe($v=(Get-ItemProperty 'HKLM:\SYSTEM\CurrentControlSet\Control' -Name PEFirmwareType -ErrorAction SilentlyContinue).PEFirmwareType; [pscustomobject]@{PEFirmwareType=$v;Mode=$(if($v -eq 2){'UEFI'}elseif($v -eq 1){'BIOS'}else{'unknown'});SecureBoot=$(try{Confirm-SecureBootUEFI -ErrorAction Stop}catch{$null})})probe"},
                {"network", 60,
                 R"probe(Get-NetIPConfiguration -ErrorAction SilentlyContinue | ForEach-Object { [pscustomobject]@{InterfaceAlias=$_.InterfaceAlias;InterfaceDescription=$_.InterfaceDescription;NetProfile=$_.NetProfile.Name;IPv4Address=@($_.IPv4Address.IPAddress);IPv6Address=@($_.IPv6Address.IPAddress);IPv4DefaultGateway=$_.IPv4DefaultGateway.NextHop;DNSServer=@($_.DNSServer.ServerAddresses)} })probe"},
                {"adapters", 45,
                 R"probe(Get-NetAdapter -IncludeHidden -ErrorAction SilentlyContinue | Select-Object Name,InterfaceDescription,Status,MacAddress,LinkSpeed,DriverInformation)probe"},
                {"disks", 60,
                 R"probe(Get-Disk -ErrorAction SilentlyContinue | Select-Object Number,FriendlyName,SerialNumber,BusType,PartitionStyle,OperationalStatus,HealthStatus,Size,IsBoot,IsSystem,IsOffline,IsReadOnly)probe"},
                {"partitions", 60,
                 R"probe(Get-Partition -ErrorAction SilentlyContinue | Select-Object DiskNumber,PartitionNumber,DriveLetter,Type,GptType,MbrType,Size,IsBoot,IsSystem,IsActive,Offset)probe"},
                {"volumes", 60,
                 R"probe(Get-Volume -ErrorAction SilentlyContinue | Select-Object DriveLetter,FileSystemLabel,FileSystem,DriveType,HealthStatus,OperationalStatus,Size,SizeRemaining,Path)probe"},
                {"physical_disks", 60,
                 R"probe(Get-PhysicalDisk -ErrorAction SilentlyContinue | Select-Object FriendlyName,SerialNumber,MediaType,BusType,HealthStatus,OperationalStatus,Size)probe"},
                {"bcd", 60,
                 R"probe([pscustomobject]@{ExitCode=0;Text=((& bcdedit.exe /enum all 2>&1) | Out-String -Width 500)})probe"},
                {"bitlocker", 60,
                 R"probe(if(Get-Command Get-BitLockerVolume -ErrorAction SilentlyContinue){Get-BitLockerVolume | Select-Object MountPoint,VolumeType,VolumeStatus,ProtectionStatus,EncryptionPercentage,EncryptionMethod,LockStatus}else{[pscustomobject]@{available=$false}})probe"},
                {"winre", 45,
                 R"probe([pscustomobject]@{Text=((& reagentc.exe /info 2>&1) | Out-String -Width 500);ExitCode=$LASTEXITCODE})probe"},
                {"services", 90,
                 R"probe(Get-CimInstance Win32_Service | Select-Object Name,DisplayName,State,StartMode,StartName,PathName,ExitCode | Sort-Object Name)probe"},
                {"drivers", 120,
                 R"probe(Get-CimInstance Win32_PnPSignedDriver | Select-Object DeviceName,DeviceClass,Manufacturer,DriverProviderName,DriverVersion,DriverDate,InfName,IsSigned | Sort-Object DeviceClass,DeviceName)probe"},
                {"updates", 120,
                 R"probe(Get-HotFix -ErrorAction SilentlyContinue | Sort-Object InstalledOn -Descending | Select-Object -First 200 HotFixID,Description,InstalledBy,InstalledOn)probe"},
                {"critical_system_events", 120,
                 R"probe(Get-WinEvent -FilterHashtable @{LogName='System';Level=1,2;StartTime=(Get-Date).AddDays(-14)} -MaxEvents 300 -ErrorAction SilentlyContinue | Select-Object TimeCreated,Id,LevelDisplayName,ProviderName,Message)probe"},
                {"critical_application_events", 120,
                 R"probe(Get-WinEvent -FilterHashtable @{LogName='Application';Level=1,2;StartTime=(Get-Date).AddDays(-14)} -MaxEvents 200 -ErrorAction SilentlyContinue | Select-Object TimeCreated,Id,LevelDisplayName,ProviderName,Message)probe"},
                {"minidumps", 45,
                 R"probe(Get-ChildItem "$env:SystemRoot\Minidump\*.dmp","$env:SystemRoot\MEMORY.DMP" -Force -ErrorAction SilentlyContinue | Select-Object FullName,Length,LastWriteTime)probe"},
                {"pending_reboot", 30,
                 R"probe([pscustomobject]@{CBS=(Test-Path 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Component Based Servicing\RebootPending');WindowsUpdate=(Test-Path 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\WindowsUpdate\Auto Update\RebootRequired');PendingFileRenameOperations=[bool](Get-ItemProperty 'HKLM:\SYSTEM\CurrentControlSet\Control\Session Manager' -Name PendingFileRenameOperations -ErrorAction SilentlyContinue)})probe"},
                {"sfc_verifyonly", 600,
                 R"probe([pscustomobject]@{Text=((& sfc.exe /verifyonly 2>&1) | Out-String -Width 500);ExitCode=$LASTEXITCODE})probe"},
                {"dism_scanhealth", 600,
                 R"probe([pscustomobject]@{Text=((& dism.exe /Online /Cleanup-Image /ScanHealth 2>&1) | Out-String -Width 500);ExitCode=$LASTEXITCODE})probe"},
                {"offline_windows_candidates", 60,
                 R"probe(Get-PSDrive -PSProvider FileSystem | ForEach-Object {if(Test-Path ($_.Root+'Windows\System32')){[pscustomobject]@{WindowsRoot=$_.Root+'Windows'}}})probe"},
};

const Expected& expected(std::string_view key) {
  return *std::find_if(std::begin(kExpected), std::end(kExpected),
                       [&](const Expected& e) { return key == e.key; });
}

std::vector<std::string> keysOf(const Json& document) {
  std::vector<std::string> keys;
  for (const auto& item : document.items()) keys.push_back(item.key());
  return keys;
}

const std::vector<std::string> kPlainFacts = {
    "collected_at", "profile",       "hostname",  "architecture", "runtime_os",  "environment",
    "agent_mode",   "agent_version", "local_ips", "system_drive", "system_root", "elevated"};

TEST(InventoryProbes, TablesHoldTheExactTextsAndTimeOuts) {
  std::vector<InventoryProbe> all;
  for (auto table :
       {commonProbes(), bootReadonlyProbes(), onlineScanProbes(), offlineCandidateProbes()}) {
    all.insert(all.end(), table.begin(), table.end());
  }
  ASSERT_EQ(all.size(), std::size(kExpected));
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].key, kExpected[i].key) << i;
    EXPECT_EQ(all[i].timeoutSeconds, kExpected[i].timeoutSeconds) << kExpected[i].key;
    EXPECT_EQ(all[i].text, kExpected[i].text) << kExpected[i].key;
  }
  EXPECT_EQ(commonProbes().size(), 15u);
  EXPECT_EQ(bootReadonlyProbes().size(), 7u);
  const std::string minidumps(expected("minidumps").text);
  EXPECT_EQ(std::count(minidumps.begin(), minidumps.end(), '"'), 4);
}

TEST(Rfc3339Utc, WholeSecondsWithZ) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::chrono::system_clock::time_point when;
    const char* text;
  };
  const std::chrono::system_clock::time_point epoch{};
  const Case cases[] = {
      {epoch, "1970-01-01T00:00:00Z"},
      {epoch + seconds(1714550950) + milliseconds(999), "2024-05-01T08:09:10Z"},
      {epoch + seconds(951782400), "2000-02-29T00:00:00Z"},
      {epoch + seconds(4102444799), "2099-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339Utc(c.when), c.text);
}

// The collector against the PowerShell stand-in, which logs every script it is given.
class CollectInventoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (standins::isWindowsBuild()) GTEST_SKIP() << "uses the Linux stand-ins";
    standins_.emplace();
    log_.emplace("OSTREL_STANDIN_PS_LOG", dir_.file("scripts.log"));
  }

  // The scripts PowerShell was given, in order, with the wrapper taken off.
  std::vector<std::string> probesRun() {
    auto log = platform::readFile(dir_.file("scripts.log"));
    std::vector<std::string> probes;
    if (!log) return probes;
    const std::string empty = probeScript("");
    std::string_view rest = *log;
    while (!rest.empty()) {
      auto end = rest.find('\0');
      std::string script(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      EXPECT_TRUE(script.starts_with(empty.substr(0, 187))) << script;
      EXPECT_TRUE(script.ends_with(empty.substr(187))) << script;
      probes.push_back(script.substr(187, script.size() - empty.size()));
    }
    return probes;
  }

  TempDir dir_;
  std::optional<standins::WithStandins> standins_;
  std::optional<ScopedEnv> log_;
};

TEST_F(CollectInventoryTest, ProfilesChooseTheProbes) {
  struct Case {
    std::string profile;
    std::string drive;
    std::string root;
    std::vector<std::string> probeKeys;
  };
  std::vector<std::string> common;
  for (std::size_t i = 0; i < 15; ++i) common.push_back(kExpected[i].key);
  std::vector<std::string> boot = common;
  for (std::size_t i = 15; i < 22; ++i) boot.push_back(kExpected[i].key);
  std::vector<std::string> online = boot, offline = boot;
  online.insert(online.end(), {"sfc_verifyonly", "dism_scanhealth"});
  offline.push_back("offline_windows_candidates");
  const Case cases[] = {
      {"collect_inventory", "C:", "C:\\Windows", common},
      {"Windows_Boot_Readonly", "C:", "C:\\Windows", common},
      {"", "X:", "X:\\Windows", common},
      {"windows_boot_readonly", "C:", "C:\\Windows", online},
      {"windows_boot_readonly", "X:", "X:\\Windows", offline},
      {"windows_boot_readonly", "C:", "x:\\windows", offline},
  };
  for (const auto& c : cases) {
    std::string label = c.profile + " " + c.drive + " " + c.root;
    ScopedEnv drive("SystemDrive", c.drive);
    ScopedEnv root("SystemRoot", c.root);
    ASSERT_TRUE(platform::removeAll(dir_.file("scripts.log")).has_value());

    Json doc = collectInventory(c.profile, "installed-service");

    std::vector<std::string> wantKeys = kPlainFacts;
    wantKeys.insert(wantKeys.end(), c.probeKeys.begin(), c.probeKeys.end());
    std::sort(wantKeys.begin(), wantKeys.end());
    EXPECT_EQ(keysOf(doc), wantKeys) << label;
    EXPECT_EQ(doc.size(), 12 + c.probeKeys.size()) << label;
    EXPECT_EQ(doc["profile"], c.profile) << label;

    // PowerShell ran the elevation probe, then each probe in order, byte for byte.
    std::vector<std::string> wantProbes = {std::string(kElevationProbe)};
    for (const auto& key : c.probeKeys) wantProbes.push_back(expected(key).text);
    EXPECT_EQ(probesRun(), wantProbes) << label;
  }
}

TEST_F(CollectInventoryTest, PlainFactsAndProbeResults) {
  ScopedEnv drive("SystemDrive", "C:");
  ScopedEnv root("SystemRoot", "C:\\Windows");
  auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  Json doc = collectInventory("collect_inventory", " any mode ");
  auto after = std::chrono::system_clock::now();

  const std::string at = doc["collected_at"].get<std::string>();
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)"))) << at;
  EXPECT_GE(at, rfc3339Utc(before));
  EXPECT_LE(at, rfc3339Utc(after));
  EXPECT_EQ(doc["architecture"], "386");
  EXPECT_EQ(doc["runtime_os"], "windows");
  EXPECT_EQ(doc["environment"], "windows");
  EXPECT_EQ(doc["agent_mode"], " any mode ");
  EXPECT_EQ(doc["agent_version"], "0.3.0");
  EXPECT_TRUE(doc["local_ips"].is_array());
  EXPECT_EQ(doc["system_drive"], "C:");
  EXPECT_EQ(doc["system_root"], "C:\\Windows");
  EXPECT_EQ(doc["elevated"], false);
  EXPECT_TRUE(doc["hostname"].is_string());
  EXPECT_EQ(doc["os"]["ok"], true);
  EXPECT_TRUE(doc["os"]["data"].is_object());
}

TEST_F(CollectInventoryTest, OneProbeFailingLeavesTheOthers) {
  ScopedEnv mode("OSTREL_STANDIN_PS_MODE", "fail");
  ScopedEnv match("OSTREL_STANDIN_PS_MATCH", "Win32_BIOS");
  Json doc = collectInventory("collect_inventory", "m");
  EXPECT_EQ(doc["bios"]["ok"], false);
  EXPECT_EQ(doc["bios"]["error"], "exit status 1");
  EXPECT_EQ(doc["baseboard"]["ok"], true);
  EXPECT_EQ(doc.size(), 27u);
}

// Runs on every build: under Wine there is no PowerShell either.
TEST(CollectInventory, WithoutPowershellEveryProbeFallsBack) {
  TempDir empty;
  standins::ScopedPath only(empty.path(), /*only=*/true);
  ScopedEnv drive("SystemDrive", "C:");
  Json doc = collectInventory("windows_boot_readonly", "portable-ostrel");
  EXPECT_EQ(doc.size(), 36u);
  // Without PowerShell the process token answers (elevated under Wine and for root).
  EXPECT_EQ(doc["elevated"], platform::tokenIsElevated().value_or(false));
  EXPECT_EQ(doc["profile"], "windows_boot_readonly");
  for (const auto& e : kExpected) {
    if (std::string_view(e.key) == "offline_windows_candidates") continue;
    ASSERT_TRUE(doc.contains(e.key)) << e.key;
    const Json& result = doc[e.key];
    ASSERT_TRUE(result.is_object()) << e.key << " " << result.dump();
    EXPECT_EQ(result.value("ok", true), false) << e.key << " " << result.dump();
    EXPECT_EQ(result.value("text", "?"), "") << e.key;
    EXPECT_TRUE(result.contains("error")) << e.key;
  }
}

}  // namespace
}  // namespace ostrel
