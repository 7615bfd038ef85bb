// JobManager: starts platform jobs and polls each one until it ends.
// A job's state is read 1 s after it starts, then after 2, 4 and 8 s, and
// every 8 s from then on (on the injected Clock). A "Job" notice of the
// update websocket about a job being watched reads its state at once, so a
// connected client learns the end without waiting out the delay.
//
// Contract:
// - execute()/wait() answer the final job record (state 2 failed, 3 done);
//   callers decide what a failed job means. Only a job that cannot be
//   started, or whose state cannot be read, fails the call.
// - The progress callback gets the record of every poll that finds the job
//   waiting or running; a callback that throws is logged, polling goes on.
// - Everything runs on the loop thread. Dropping the manager fails the
//   waits still open.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/pending.hpp"
#include "core/task.hpp"

namespace q {
class ApiClient;

using JobProgressFn = std::function<void(const Json& job)>;

class JobManager {
 public:
  static constexpr double kFirstDelayMs = 1000;
  static constexpr double kMaxDelayMs = 8000;

  JobManager(ApiClient& api, Clock& clock);
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  // Creates the job (type, elements [{_id, isFolder}], parameters
  // [{name, value}], optional requiredParameters) and waits for its end.
  Task<Json> execute(std::string type, Json elements, Json parameters, JobProgressFn progress = {},
                     Json requiredParameters = nullptr);
  // Creates a job from a full request record; answers its id.
  Task<std::string> createJob(Json request);
  // Polls a started job until it ends; answers the final record.
  Task<Json> wait(std::string jobId, JobProgressFn progress = {});
  // The jobs being polled: the last record read (state, progress, ...)
  // with `_id`, `delay` (ms before the next read), `reads` (answered so
  // far) and `scheduled` (a read is waiting for its time) of each.
  Json getJobs() const;

 private:
  struct Watch;
  void schedule(const std::shared_ptr<Watch>& watch);
  void pollNow(const std::shared_ptr<Watch>& watch);
  static Task<void> poll(JobManager* self, std::shared_ptr<Watch> watch, std::shared_ptr<bool> alive);
  void onNotice(const Json& message);

  ApiClient& api_;
  Clock& clock_;
  std::map<std::string, std::shared_ptr<Watch>> watches_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A request record's parameter list from name/value pairs, in order.
Json jobParameters(std::initializer_list<std::pair<std::string, Json>> list);
// The fields of a job log's last non-empty line, split at ";".
std::vector<std::string> lastLogFields(const std::string& log);

}  // namespace q
