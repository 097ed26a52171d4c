#include "probes/inventory.h"

#include <chrono>
#include <cstdio>

#include "base/constants.h"
#include "platform/host.h"
#include "probes/host_facts.h"
#include "probes/probe_runner.h"

namespace ostrel {
namespace {

// Every backslash in these probe texts is one backslash character.
constexpr InventoryProbe kCommon[] = {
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
};

constexpr InventoryProbe kBootReadonly[] = {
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
};

constexpr InventoryProbe kOnlineScans[] = {
    {"sfc_verifyonly", 600,
     R"probe([pscustomobject]@{Text=((& sfc.exe /verifyonly 2>&1) | Out-String -Width 500);ExitCode=$LASTEXITCODE})probe"},
    {"dism_scanhealth", 600,
     R"probe([pscustomobject]@{Text=((& dism.exe /Online /Cleanup-Image /ScanHealth 2>&1) | Out-String -Width 500);ExitCode=$LASTEXITCODE})probe"},
};

constexpr InventoryProbe kOfflineCandidates[] = {
    {"offline_windows_candidates", 60,
     R"probe(Get-PSDrive -PSProvider FileSystem | ForEach-Object {if(Test-Path ($_.Root+'Windows\System32')){[pscustomobject]@{WindowsRoot=$_.Root+'Windows'}}})probe"},
};

void runProbes(Json& document, std::span<const InventoryProbe> probes, std::stop_token stop) {
  for (const auto& probe : probes) {
    if (stop.stop_requested()) return;
    document[std::string(probe.key)] =
        powershellJSON(std::chrono::seconds(probe.timeoutSeconds), probe.text, stop);
  }
}

}  // namespace

std::span<const InventoryProbe> commonProbes() { return kCommon; }
std::span<const InventoryProbe> bootReadonlyProbes() { return kBootReadonly; }
std::span<const InventoryProbe> onlineScanProbes() { return kOnlineScans; }
std::span<const InventoryProbe> offlineCandidateProbes() { return kOfflineCandidates; }

std::string rfc3339Utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto seconds = floor<std::chrono::seconds>(when);
  auto day = floor<days>(seconds);
  year_month_day date(day);
  hh_mm_ss time(seconds - day);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()));
  return buffer;
}

Json collectInventory(std::string_view profile, std::string_view mode, std::stop_token stop) {
  Json document = Json::object();
  document["collected_at"] = rfc3339Utc(std::chrono::system_clock::now());
  document["profile"] = std::string(profile);
  document["hostname"] = platform::hostName().value_or("");
  document["architecture"] = std::string(kArchitecture);
  document["runtime_os"] = std::string(kRuntimeOS);
  document["environment"] = windowsEnvironment();
  document["agent_mode"] = std::string(mode);
  document["agent_version"] = std::string(kAgentVersion);
  document["local_ips"] = localIPs();
  document["system_drive"] = platform::getEnv("SystemDrive").value_or("");
  document["system_root"] = platform::getEnv("SystemRoot").value_or("");
  document["elevated"] = isElevated(stop);

  runProbes(document, kCommon, stop);
  if (profile == kBootReadonlyProfile) {
    runProbes(document, kBootReadonly, stop);
    // Asked again: the scans only make sense on an installed, running Windows.
    if (windowsEnvironment() == "windows") {
      runProbes(document, kOnlineScans, stop);
    } else {
      runProbes(document, kOfflineCandidates, stop);
    }
  }
  return document;
}

}  // namespace ostrel
