// One run of a job as its reports name it: the server's job id, and the agent's own number for the
// delivery that ran it, so that two deliveries of one id never share what is under way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel {

// `admission` is JobQueue's number for the delivered job (Job::Admission); 0 outside the queue
// (tests, benches), where the id alone names the run. Only a view: the id outlives the call.
struct JobRun {
  std::string_view id;
  std::uint64_t admission = 0;

  JobRun(std::string_view jobId, std::uint64_t number = 0) : id(jobId), admission(number) {}
  JobRun(const std::string& jobId, std::uint64_t number = 0) : id(jobId), admission(number) {}
  JobRun(const char* jobId, std::uint64_t number = 0) : id(jobId), admission(number) {}
};

}  // namespace ostrel
