// The record decoder must never crash, whatever the bytes: it either decodes or fails cleanly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace {

// Holds one element of the "files" list; both fields take the strings exactly as decoded.
struct File {
  std::string Path;
  std::string ContentBase64;
};
// Its fields are bound through the optional below, so they are only written while a job record
// exists.
struct Job {
  std::string ID;
  std::int32_t TimeoutSeconds = 0;
  std::vector<File> Files;
};

}  // namespace

// Only a failure with an empty error text traps; any other result, whatever fields end up set,
// passes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string type;
  std::int32_t number = 0;
  std::optional<Job> job;
  auto result = ostrel::decodeRecord(text, [&](ostrel::RecordReader& r) {
    r.text("type", type);
    r.int32("reconnect_seconds", number);
    // The decode callback dereferences job, so it needs the second callback, which emplaces the
    // job, to run before it; a JSON null runs the third, which resets it.
    r.object(
        "job",
        [&](ostrel::RecordReader& j) {
          j.text("id", job->ID);
          j.int32("timeout_seconds", job->TimeoutSeconds);
          j.objectList(
              "files",
              [&](ostrel::RecordReader& f) {
                // Each list element appends a default File first, so an element given as null
                // still leaves an entry.
                job->Files.emplace_back();
                File& file = job->Files.back();
                f.text("path", file.Path);
                f.text("content_base64", file.ContentBase64);
              },
              [&] { job->Files.clear(); });
        },
        [&] { job.emplace(); }, [&] { job.reset(); });
  });
  if (!result && result.error().text.empty()) __builtin_trap();
  return 0;
}
