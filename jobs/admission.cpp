#include "jobs/admission.h"

#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "jobs/exit_codes.h"
#include "jobs/inventory_job.h"
#include "jobs/script_job.h"
#include "platform/crypto.h"

namespace ostrel {

std::string jobPayloadText(const Job& job) {
  if (job.Kind != kInventoryKind) return job.Script;
  std::string text = "{\"profile_id\":";
  appendJsonString(text, job.ProfileID);
  text += '}';
  return text;
}

Result<void> verifyJobHash(const Job& job) {
  if (job.PayloadSHA256.empty()) return {};
  platform::Sha256Digest digest = platform::sha256(jobPayloadText(job));
  std::string actual =
      text::hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (job.PayloadSHA256.size() == actual.size() &&
      text::equalFoldAscii(job.PayloadSHA256, actual)) {
    return {};
  }
  return fail("job payload SHA-256 mismatch: expected " + job.PayloadSHA256 + ", got " + actual);
}

void execute(JobContext& ctx, Job job) {
  std::lock_guard lock(ctx.mu);
  const JobRun run{job.ID, job.Admission};
  if (ctx.stop.stop_requested()) {
    ctx.reporter.completion(run, kExitLocalFailure, Error{std::string(kAgentStoppedText)});
    return;
  }
  if (job.RiskLevel > 2) {
    ctx.reporter.completion(run, kExitRefused, Error{"risk level 3 jobs are not supported"});
    return;
  }
  if (Result<void> verified = verifyJobHash(job); !verified) {
    ctx.reporter.completion(run, kExitDigestMismatch, verified.error());
    return;
  }
  if (job.Kind == kInventoryKind) {
    executeInventory(ctx, job);
  } else {
    executeScript(ctx, job);
  }
}

}  // namespace ostrel
