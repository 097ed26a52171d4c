// The canonical JSON writer against RapidJSON's Writer over its own DOM (the fastest writer a
// user could pick) and nlohmann's dump(), on one inventory-shaped document of about 5 MB: many
// small objects, texts with escapes and non-ASCII letters, integers and doubles. Goal: at least
// as fast as RapidJSON's Writer. How it compares with dump() is printed too, without a goal: a
// ratio against a slower writer moves with the CPU model and says nothing a user would feel.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace {

using ostrel::Json;

// A fixed pseudo-random sequence, so every run writes the same document.
struct Lcg {
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  std::uint32_t next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
  const char* pick(const std::vector<const char*>& from) { return from[next() % from.size()]; }
};

Json buildInventory() {
  Lcg rng;
  const std::vector<const char*> publishers = {"Microsoft Corporation",
                                               "Intel(R) Corporation",
                                               "NVIDIA Corporation",
                                               "Adobe Inc.",
                                               "Ger\xc3\xa4tehersteller GmbH & Co. KG",
                                               "\xe6\xa0\xaa\xe5\xbc\x8f\xe4\xbc\x9a\xe7\xa4\xbe",
                                               "Realtek Semiconductor Corp.",
                                               "<unknown>"};
  const std::vector<const char*> words = {
      "Update",
      "Runtime",
      "Redistributable",
      "Driver",
      "Service",
      "Kit",
      "Tools",
      "Pack",
      "Gr\xc3\xb6\xc3\x9f"
      "e",
      "\xd0\x94\xd1\x80\xd0\xb0\xd0\xb9\xd0\xb2\xd0\xb5\xd1\x80",
      "\xe9\xa9\xb1\xe5\x8a\xa8\xe7\xa8\x8b\xe5\xba\x8f",
      "x64",
      "(x86)",
      "\xe2\x80\x93"};
  Json doc = Json::object();
  doc["agent_mode"] = "portable-ostrel";
  doc["profile"] = "windows_boot_readonly";
  doc["hostname"] = "WS-01";
  doc["collected_at"] = "2024-05-01T12:00:00Z";
  Json software = Json::array();
  for (int i = 0; i < 9000; ++i) {
    std::string name = std::string(rng.pick(words)) + " " + rng.pick(words) + " " +
                       rng.pick(words) + " " + std::to_string(rng.next() % 2030);
    software.push_back({
        {"DisplayName", name},
        {"DisplayVersion", std::to_string(rng.next() % 30) + "." +
                               std::to_string(rng.next() % 100) + "." +
                               std::to_string(rng.next() % 40000)},
        {"Publisher", rng.pick(publishers)},
        {"InstallDate", "2023" + std::to_string(1000 + rng.next() % 1231)},
        {"EstimatedSize", rng.next() % 5000000},
        {"UninstallString", "\"C:\\Program Files\\" + name + "\\uninstall.exe\" /quiet /norestart"},
        {"SystemComponent", rng.next() % 2 == 0},
        {"Language", nullptr},
    });
  }
  doc["installed_software"] = std::move(software);
  Json events = Json::array();
  for (int i = 0; i < 5000; ++i) {
    events.push_back({
        {"Id", 7000 + rng.next() % 100},
        {"LevelDisplayName", rng.next() % 3 == 0 ? "Error" : "Warning"},
        {"ProviderName", "Service Control Manager"},
        {"TimeCreated", "/Date(" + std::to_string(1700000000000ULL + rng.next()) + ")/"},
        {"Message",
         std::string("The ") + rng.pick(words) +
             " service terminated with the "
             "following error:\r\nThe system cannot find the file specified.\t"
             "Path: \"C:\\Windows\\System32\\drivers\\x.sys\" <code 0x80070002> & more."},
    });
  }
  doc["critical_system_events"] = std::move(events);
  Json volumes = Json::array();
  for (int i = 0; i < 3000; ++i) {
    double size = 512110190592.0 + rng.next();
    volumes.push_back({
        {"DriveLetter", std::string(1, static_cast<char>('C' + i % 20))},
        {"Size", size},
        {"SizeRemaining", size * (rng.next() % 1000) / 1000.0},
        {"HealthRatio", (rng.next() % 100000) / 7.0},
        {"FileSystemLabel", rng.pick(words)},
        {"Tiny", (rng.next() % 1000) * 1e-9},
    });
  }
  doc["volumes"] = std::move(volumes);
  // Parse the document back so that numbers are held as a parser holds them.
  ostrel::Result<Json> parsed = ostrel::parseJson(doc.dump());
  if (!parsed) std::abort();
  return *std::move(parsed);
}

const Json& inventory() {
  static const Json doc = buildInventory();
  return doc;
}

const std::string& canonicalText() {
  static const std::string text = ostrel::writeCanonical(inventory());
  return text;
}

void BM_CanonicalWriter(benchmark::State& state) {
  const Json& doc = inventory();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = ostrel::writeCanonical(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_CanonicalWriter)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const Json& doc = inventory();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = doc.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

void BM_RapidJsonWriter(benchmark::State& state) {
  rapidjson::Document doc;
  doc.Parse(canonicalText().c_str());
  if (doc.HasParseError()) {
    state.SkipWithError("RapidJSON could not parse the document");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_RapidJsonWriter)->Unit(benchmark::kMillisecond);

// Prints as usual and keeps each benchmark's best CPU time per iteration over its repetitions
// for the verdicts (the median when only aggregates are shown): CPU time, and the best of
// several, because on a shared machine wall time and single runs mostly measure the other
// processes.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      double t = run.GetAdjustedCPUTime();
      if (run.run_type == Run::RT_Iteration) {
        auto [it, added] = best_.emplace(run.run_name.function_name, t);
        if (!added && t < it->second) it->second = t;
      } else if (run.aggregate_name == "median") {
        median_[run.run_name.function_name] = t;
      }
    }
  }
  // CPU seconds per iteration of a benchmark, or 0 when it did not run.
  double seconds(const std::string& name) const {
    if (auto it = best_.find(name); it != best_.end()) return it->second;
    if (auto it = median_.find(name); it != median_.end()) return it->second;
    return 0;
  }

 private:
  std::map<std::string, double> best_;
  std::map<std::string, double> median_;
};

}  // namespace

int main(int argc, char** argv) {
  // Nine repetitions of each benchmark, taken in a shuffled order so that the three writers
  // meet the same phases of a shared machine (run one after another, the ratio followed whatever
  // the machine did meanwhile: 3.2x to 8.2x on one machine within minutes), unless the command
  // line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string defaults[] = {"--benchmark_repetitions=9",
                            "--benchmark_enable_random_interleaving=true"};
  for (std::string& option : defaults) {
    std::string_view name = std::string_view(option).substr(0, option.find('='));
    bool given = false;
    for (int i = 1; i < argc; ++i) given = given || std::string_view(argv[i]).starts_with(name);
    if (!given) args.push_back(option.data());
  }
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("document: %zu bytes written canonically\n", canonicalText().size());
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  double ours = reporter.seconds("BM_CanonicalWriter");
  if (ours == 0) return 0;  // filtered out
  bool ok = true;
  // Prints how the canonical writer compares with `other`, and the verdict when there is a goal.
  auto compare = [&](const char* other, const char* label, std::optional<double> goal) {
    double theirs = reporter.seconds(other);
    if (theirs == 0) return;
    double ratio = theirs / ours;
    std::printf("canonical writer vs %s: %.1fx %s", label, ratio >= 1 ? ratio : 1 / ratio,
                ratio >= 1 ? "faster" : "slower");
    if (goal) {
      bool met = ratio >= *goal;
      ok = ok && met;
      std::printf(" (goal: at least %gx) %s", *goal, met ? "ok" : "MISSED");
    }
    std::printf("\n");
  };
  compare("BM_RapidJsonWriter", "RapidJSON Writer", 1.0);
  compare("BM_NlohmannDump", "nlohmann dump", std::nullopt);
  return ok ? 0 : 1;
}
