#include "probes/inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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

// The probes' keys and time-outs, table by table in running order: the document's member names
// that the server reads, and how long each probe may take before it is ended.
struct KeyAndTimeOut {
  const char* key;
  int timeoutSeconds;
};
// Fifteen common probes: together with the twelve plain facts they give the 27 members of a
// collect_inventory document.
const std::vector<KeyAndTimeOut> kCommonKeys = {
    {"os", 45},         {"computer", 45},         {"bios", 45},
    {"baseboard", 45},  {"windows_registry", 30}, {"firmware", 30},
    {"network", 60},    {"adapters", 45},         {"disks", 60},
    {"partitions", 60}, {"volumes", 60},          {"physical_disks", 60},
    {"bcd", 60},        {"bitlocker", 60},        {"winre", 45}};
const std::vector<KeyAndTimeOut> kBootReadonlyKeys = {{"services", 90},
                                                      {"drivers", 120},
                                                      {"updates", 120},
                                                      {"critical_system_events", 120},
                                                      {"critical_application_events", 120},
                                                      {"minidumps", 45},
                                                      {"pending_reboot", 30}};
const std::vector<KeyAndTimeOut> kOnlineScanKeys = {{"sfc_verifyonly", 600},
                                                    {"dism_scanhealth", 600}};
const std::vector<KeyAndTimeOut> kOfflineCandidateKeys = {{"offline_windows_candidates", 60}};

// Joins the tables in the same order the collector runs them, so a key's position here matches its
// place in the run.
std::vector<InventoryProbe> allProbes() {
  std::vector<InventoryProbe> all;
  for (auto table :
       {commonProbes(), bootReadonlyProbes(), onlineScanProbes(), offlineCandidateProbes()}) {
    all.insert(all.end(), table.begin(), table.end());
  }
  return all;
}

std::vector<std::string> keysIn(std::span<const InventoryProbe> table) {
  std::vector<std::string> keys;
  for (const auto& probe : table) keys.emplace_back(probe.key);
  return keys;
}

// Looks a probe up by key across all four tables; the joined copy is built on the first call and
// reused.
const InventoryProbe& probeFor(std::string_view key) {
  static const std::vector<InventoryProbe> all = allProbes();
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& p) { return p.key == key; });
  EXPECT_NE(it, all.end()) << key;
  return *it;
}

// ProfilesChooseTheProbes compares this list with a sorted one, so it relies on the document
// listing its members in key order.
std::vector<std::string> keysOf(const Json& document) {
  std::vector<std::string> keys;
  for (const auto& item : document.items()) keys.push_back(item.key());
  return keys;
}

// Twelve members every document has whatever the profile; the size checks below count them as 12.
const std::vector<std::string> kPlainFacts = {
    "collected_at", "profile",       "hostname",  "architecture", "runtime_os",  "environment",
    "agent_mode",   "agent_version", "local_ips", "system_drive", "system_root", "elevated"};

TEST(InventoryProbes, TablesHoldTheKeysAndTimeOutsInRunningOrder) {
  struct Table {
    std::span<const InventoryProbe> probes;
    const std::vector<KeyAndTimeOut>& want;
  } tables[] = {{commonProbes(), kCommonKeys},
                {bootReadonlyProbes(), kBootReadonlyKeys},
                {onlineScanProbes(), kOnlineScanKeys},
                {offlineCandidateProbes(), kOfflineCandidateKeys}};
  for (const auto& table : tables) {
    // The message names the table by its first expected key, since the spans carry no name.
    ASSERT_EQ(table.probes.size(), table.want.size()) << table.want.front().key;
    for (std::size_t i = 0; i < table.want.size(); ++i) {
      EXPECT_EQ(table.probes[i].key, table.want[i].key) << i;
      EXPECT_EQ(table.probes[i].timeoutSeconds, table.want[i].timeoutSeconds) << table.want[i].key;
    }
  }
}

// Each probe's result is a member of the document of its own: no two probes share a key, and no
// probe takes the name of a plain fact, whose value it would replace.
TEST(InventoryProbes, EveryKeyNamesOneMember) {
  // Sorting brings any repeated name next to its twin, where adjacent_find finds it: a probe key
  // equal to, say, "hostname" would fail here.
  std::vector<std::string> keys = kPlainFacts;
  for (const auto& probe : allProbes()) keys.emplace_back(probe.key);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
      << "a key twice among the plain facts and the probes";
}

// What a probe text may do: read. Every cmdlet it calls has a reading verb, and every program it
// starts is given the switch that makes it only report (bcdedit's /enum, dism's /ScanHealth...).
// And it parses: its quotes pair up and its brackets close in order outside quoted text, so a
// text cut short or edited by mistake fails here rather than in every inventory on a machine.
TEST(InventoryProbes, EveryProbeOnlyReadsAndParses) {
  // Only the verb before the hyphen is checked, so Get-CimInstance and Where-Object pass and any
  // other verb fails.
  const std::vector<std::string> readingVerbs = {"Get", "Select", "Sort",  "ForEach",
                                                 "Out", "Test",   "Where", "Confirm"};
  const std::vector<std::pair<std::string, std::string>> reportingPrograms = {
      {"bcdedit.exe", "/enum"},
      {"reagentc.exe", "/info"},
      {"sfc.exe", "/verifyonly"},
      {"dism.exe", "/Online /Cleanup-Image /ScanHealth"}};
  // A capitalised word, a hyphen and a capitalised word; group 1 is the verb.
  const std::regex cmdlet(R"(\b([A-Z][A-Za-z]+)-[A-Z][A-Za-z]+)");
  // "& name.exe", then optional arguments up to the first ")" or "|", then " 2>&1"; group 1 is the
  // program and group 2 its arguments with their leading space.
  const std::regex program(R"(& ([A-Za-z]+\.exe)( [^)|]*?)? 2>&1)");
  for (const auto& probe : allProbes()) {
    const std::string text(probe.text);
    SCOPED_TRACE(std::string(probe.key));
    EXPECT_FALSE(text.empty());
    // Cmdlets, outside quoted text (a registry path holds "Windows NT", not a command).
    std::string unquoted;
    char quote = 0;
    std::string open;
    // A quote runs to the next identical quote character, so brackets and words inside quotes are
    // neither counted nor scanned. For 'Windows NT' the unquoted text keeps only what surrounds
    // it.
    for (char c : text) {
      if (quote != 0) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '\'' || c == '"') {
        quote = c;
        continue;
      }
      unquoted += c;
      if (c == '(' || c == '{' || c == '[') open += c;
      if (c == ')' || c == '}' || c == ']') {
        // Each closer must match the most recently opened bracket: "(]" fails on its second
        // character.
        const char want = c == ')' ? '(' : c == '}' ? '{' : '[';
        ASSERT_FALSE(open.empty()) << "closes what is not open: " << text;
        ASSERT_EQ(open.back(), want) << text;
        open.pop_back();
      }
    }
    EXPECT_EQ(quote, 0) << "a quote left open: " << text;
    EXPECT_EQ(open, "") << "brackets left open: " << text;
    // A program's switches ("/Cleanup-Image") are not cmdlets.
    const std::string commands = std::regex_replace(unquoted, program, "");
    for (std::sregex_iterator it(commands.begin(), commands.end(), cmdlet), end; it != end; ++it) {
      const std::string verb = (*it)[1];
      const bool reads =
          std::find(readingVerbs.begin(), readingVerbs.end(), verb) != readingVerbs.end();
      EXPECT_TRUE(reads) << "not a reading cmdlet: " << (*it)[0];
    }
    // Programs are matched in the full text, quotes included. For "& dism.exe /Online
    // /Cleanup-Image /ScanHealth 2>&1", group 2 is " /Online /Cleanup-Image /ScanHealth", which
    // starts with the listed switches. A program with no arguments has an empty group 2 and fails.
    for (std::sregex_iterator it(text.begin(), text.end(), program), end; it != end; ++it) {
      auto known = std::find_if(reportingPrograms.begin(), reportingPrograms.end(),
                                [&](const auto& p) { return p.first == (*it)[1]; });
      ASSERT_NE(known, reportingPrograms.end()) << (*it)[0];
      EXPECT_TRUE(std::string((*it)[2]).starts_with(" " + known->second))
          << "not only reporting: " << (*it)[0];
    }
    // A program started any other way than "& name.exe ... 2>&1" would escape the check above.
    const std::regex anyProgram(R"(\.exe\b)");
    // Every ".exe" must belong to one "& name.exe ... 2>&1" match; one more occurrence, for
    // example a program started through Start-Process, makes the counts differ.
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), anyProgram),
                            std::sregex_iterator()),
              std::distance(std::sregex_iterator(text.begin(), text.end(), program),
                            std::sregex_iterator()))
        << text;
  }
}

TEST(Rfc3339Utc, WholeSecondsWithZ) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    std::chrono::system_clock::time_point when;
    const char* text;
  };
  const std::chrono::system_clock::time_point epoch{};
  // The 999 ms case expects the same second as without them: fractions are dropped, not rounded.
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
    // No log file means PowerShell was never started, which gives no probes.
    if (!log) return probes;
    // The probe begins at offset 187, the preamble and opening together (147 + 40, as ProbeScript
    // checks). Whatever follows the probe is the closing. A script for a five-byte probe is
    // empty.size() + 5 long, and substr(187, 5) gives the probe back.
    const std::string empty = probeScript("");
    std::string_view rest = *log;
    while (!rest.empty()) {
      auto end = rest.find('\0');
      std::string script(rest.substr(0, end));
      // The last script may not end with a NUL; npos then consumes the rest.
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
  const std::vector<std::string> common = keysIn(commonProbes());
  std::vector<std::string> boot = common;
  for (const auto& key : keysIn(bootReadonlyProbes())) boot.push_back(key);
  std::vector<std::string> online = boot, offline = boot;
  for (const auto& key : keysIn(onlineScanProbes())) online.push_back(key);
  for (const auto& key : keysIn(offlineCandidateProbes())) offline.push_back(key);
  // The profile must be exactly "windows_boot_readonly": the differently cased one and the empty
  // one get only the common probes. In these cases the online scans follow only for drive C: with
  // root "C:\Windows". Drive X:, or a root differing only in case, gives the offline candidates.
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
    // The log is removed before each case, so probesRun sees only that case's scripts.
    ASSERT_TRUE(platform::removeAll(dir_.file("scripts.log")).has_value());

    Json doc = collectInventory(c.profile, "installed-service");

    std::vector<std::string> wantKeys = kPlainFacts;
    wantKeys.insert(wantKeys.end(), c.probeKeys.begin(), c.probeKeys.end());
    std::sort(wantKeys.begin(), wantKeys.end());
    EXPECT_EQ(keysOf(doc), wantKeys) << label;
    // The size check also rules out members beyond the expected keys.
    EXPECT_EQ(doc.size(), 12 + c.probeKeys.size()) << label;
    // The profile is stored as given, even when it is not recognised.
    EXPECT_EQ(doc["profile"], c.profile) << label;

    // PowerShell ran the elevation probe, then each probe in order, byte for byte.
    std::vector<std::string> wantProbes = {std::string(kElevationProbe)};
    for (const auto& key : c.probeKeys) wantProbes.emplace_back(probeFor(key).text);
    EXPECT_EQ(probesRun(), wantProbes) << label;
  }
}

TEST_F(CollectInventoryTest, PlainFactsAndProbeResults) {
  ScopedEnv drive("SystemDrive", "C:");
  ScopedEnv root("SystemRoot", "C:\\Windows");
  // Floored to whole seconds because rfc3339Utc drops fractions. The fixed-width form orders as
  // text the way the times do, so string comparison bounds the stamp.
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
  // The mode is stored verbatim, its spaces kept.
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
  // Only the script containing Win32_BIOS fails, so bios gets the fallback with the exit status
  // and baseboard still succeeds.
  ScopedEnv match("OSTREL_STANDIN_PS_MATCH", "Win32_BIOS");
  Json doc = collectInventory("collect_inventory", "m");
  EXPECT_EQ(doc["bios"]["ok"], false);
  EXPECT_EQ(doc["bios"]["error"], "exit status 1");
  EXPECT_EQ(doc["baseboard"]["ok"], true);
  // 12 plain facts + 15 common probes = 27: the failure removes no member.
  EXPECT_EQ(doc.size(), 27u);
}

// Runs on every build: under Wine there is no PowerShell either.
TEST(CollectInventory, WithoutPowershellEveryProbeFallsBack) {
  TempDir empty;
  // PATH holds only an empty directory, so powershell.exe cannot be started.
  standins::ScopedPath only(empty.path(), /*only=*/true);
  ScopedEnv drive("SystemDrive", "C:");
  Json doc = collectInventory("windows_boot_readonly", "portable-ostrel");
  // 12 plain facts + 15 common + 7 boot + 2 online scans = 36; with drive C: the scans, not the
  // offline candidates, are chosen, so that key is skipped below.
  EXPECT_EQ(doc.size(), 36u);
  // Without PowerShell the process token answers (elevated under Wine and for root).
  EXPECT_EQ(doc["elevated"], platform::tokenIsElevated().value_or(false));
  EXPECT_EQ(doc["profile"], "windows_boot_readonly");
  for (const auto& probe : allProbes()) {
    const std::string key(probe.key);
    if (key == "offline_windows_candidates") continue;
    ASSERT_TRUE(doc.contains(key)) << key;
    const Json& result = doc[key];
    ASSERT_TRUE(result.is_object()) << key << " " << result.dump();
    // The default true makes a result lacking "ok" fail as well.
    EXPECT_EQ(result.value("ok", true), false) << key << " " << result.dump();
    EXPECT_EQ(result.value("text", "?"), "") << key;
    EXPECT_TRUE(result.contains("error")) << key;
  }
}

}  // namespace
}  // namespace ostrel
