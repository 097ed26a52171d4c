// The streaming record decoder against the tree-based one it replaced, on the same bytes: both
// accept or both reject; the error texts are identical; and when the document is valid JSON
// (accepted, or rejected for a wrong type) the fields and the callbacks, in order, are identical.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "record_tree_reference.h"

namespace {

using Decoder = ostrel::Result<void> (*)(std::string_view,
                                         const std::function<void(ostrel::RecordReader&)>&);

struct Outcome {
  bool ok = false;
  std::string error;
  std::string trace;  // the callbacks in order, then every field
};

void note(std::string& trace, std::string_view what) {
  trace += std::to_string(what.size());
  trace += ':';
  trace += what;
}

Outcome run(Decoder decoder, std::string_view text) {
  struct File {
    std::string Path;
    std::string Content;
  };
  struct Job {
    std::string ID;
    std::string Script;
    std::int32_t Timeout = 0;
    std::vector<File> Files;
  };
  Outcome o;
  std::string type;
  std::string kind;
  std::int32_t seconds = 7;
  std::int32_t level = 0;
  Job job;
  std::vector<std::string> tags;
  auto bindJob = [&](ostrel::RecordReader& j) {
    note(o.trace, "bind job");
    j.text("id", job.ID);
    j.text("script", job.Script);
    j.int32("timeout_seconds", job.Timeout);
    j.objectList(
        "files",
        [&](ostrel::RecordReader& f) {
          note(o.trace, "add file");
          File& file = job.Files.emplace_back();
          f.text("path", file.Path);
          f.text("content_base64", file.Content);
        },
        [&] {
          note(o.trace, "clear files");
          job.Files.clear();
        });
  };
  auto result = decoder(text, [&](ostrel::RecordReader& r) {
    note(o.trace, "bind");
    r.text("type", type);
    r.text("Kind", kind);  // an exact "kind" lands here by letter case only
    r.int32("reconnect_seconds", seconds);
    r.int32("risk_level", level);
    r.object(
        "job", bindJob, [&] { note(o.trace, "present"); },
        [&] {
          note(o.trace, "absent");
          job = Job{};
        });
    // Without the optional callbacks.
    r.objectList("tags", [&](ostrel::RecordReader& t) { t.text("name", tags.emplace_back()); });
    r.object(
        "meta", [&](ostrel::RecordReader& m) { m.text("name", tags.emplace_back()); }, nullptr);
  });
  o.ok = result.has_value();
  if (!o.ok) o.error = result.error().text;
  for (const std::string* s : {&type, &kind, &job.ID, &job.Script}) note(o.trace, *s);
  for (std::int32_t n : {seconds, level, job.Timeout}) note(o.trace, std::to_string(n));
  for (const File& f : job.Files) {
    note(o.trace, f.Path);
    note(o.trace, f.Content);
  }
  for (const std::string& t : tags) note(o.trace, t);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Outcome stream = run(&ostrel::decodeRecord, text);
  Outcome tree = run(&ostrel::decodeRecordByTree, text);
  if (stream.ok != tree.ok || stream.error != tree.error) __builtin_trap();
  bool validJson = stream.ok || !stream.error.starts_with("invalid JSON:");
  if (validJson && stream.trace != tree.trace) __builtin_trap();
  return 0;
}
