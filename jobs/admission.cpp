#include "jobs/admission.h"

#include <mutex>
#include <optional>

#include "base/json.h"
#include "base/text.h"
#include "jobs/exit_codes.h"
#include "jobs/inventory_job.h"
#include "jobs/job_report.h"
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

std::string riskRefusalText() {
  // Appended piece by piece: GCC 12 at -O3 takes `"literal" + std::to_string(...)` for an
  // overlapping copy (-Wrestrict).
  std::string text = "risk level ";
  text += std::to_string(kMaxRiskLevel + 1);
  text += " jobs are not supported";
  return text;
}

namespace {

// Admission, then the job by its kind: how it ended.
JobEnd admitAndRun(JobContext& ctx, const Job& job, JobReport& report, ScriptJob& script) {
  if (ctx.stop.stop_requested()) return agentStopped();
  if (job.RiskLevel > kMaxRiskLevel) {
    return {kExitRefused, Error{riskRefusalText()}};
  }
  if (Result<void> verified = verifyJobHash(job); !verified) {
    return {kExitDigestMismatch, verified.error()};
  }
  if (job.Kind == kInventoryKind) return executeInventory(ctx, job, report);
  return script.executeScript(job, report);
}

}  // namespace

void execute(JobContext& ctx, Job job) {
  std::lock_guard lock(ctx.mu);
  JobReport report(ctx.reporter, JobRun{job.ID, job.Admission});
  // Outlives the completion report: a script's job directory may be removed after it.
  ScriptJob script(ctx);
  const JobEnd end = admitAndRun(ctx, job, report, script);
  ctx.reporter.completion(report.run(), end.exitCode, end.error);
}

}  // namespace ostrel
