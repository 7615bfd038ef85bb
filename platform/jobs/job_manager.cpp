/*
 * Keeps one Watch per job id in watches_. wait creates it and schedules the first timed read; each
 * answered read either settles the watch's Pending and removes it, or reports progress and
 * schedules the next read with a doubled delay. Bus notices can trigger an early read through
 * pollNow, which never runs two reads of one job at once but queues one more. The alive_ flag,
 * shared weakly with timers and strongly with reads, lets them end quietly once the manager is
 * gone.
 */
#include "platform/jobs/job_manager.hpp"

#include <algorithm>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "platform/api_client.hpp"
#include "platform/client_events.hpp"

namespace q {

// Per-job polling state, shared by the map, the running read and, weakly, the pending timer.
struct JobManager::Watch {
  std::string id;
  // Doubles after each read that has no queued notice, up to kMaxDelayMs.
  double delay = kFirstDelayMs;
  // Zero means no timer is pending.
  TimerId timer = 0;
  bool polling = false;  // a state read is on its way
  bool again = false;    // a notice came while it was: read once more
  int reads = 0;         // state reads answered
  Json last = Json::object();
  JobProgressFn progress;
  // Settled once, resolved with the final record or rejected; every wait on this job awaits it.
  Pending<Json> done;
};

JobManager::JobManager(ApiClient& api, Clock& clock) : api_(api), clock_(clock) {
  // Subscribed with this as owner so the destructor can remove the handler in one call.
  api_.eventBus().on<ClientElementUpdate>([this](const ClientElementUpdate& e) { onNotice(e.message); }, this);
}

JobManager::~JobManager() {
  *alive_ = false;
  api_.eventBus().offAllByOwner(this);
  // The map is moved out, so it is already empty while the waits are rejected.
  auto watches = std::move(watches_);
  for (auto& [id, w] : watches) {
    if (w->timer) clock_.clearTimeout(w->timer);
    w->done.reject(std::make_exception_ptr(RuntimeException("The job manager was closed")));
  }
}

Task<std::string> JobManager::createJob(Json request) {
  Json answer = co_await api_.createJob(std::move(request));
  // The job id may come back as a bare string or as the record's _id.
  std::string id = answer.is_string() ? answer.get<std::string>() : jsonString(answer, "_id");
  if (id.empty()) throw RuntimeException("The platform answered no job id");
  co_return id;
}

Task<Json> JobManager::execute(std::string type, Json elements, Json parameters, JobProgressFn progress,
                               Json requiredParameters) {
  // Elements and parameters that are not arrays are sent as empty arrays; requiredParameters is
  // sent only when it is an object.
  Json request = {{"type", std::move(type)},
                  {"elements", elements.is_array() ? std::move(elements) : Json::array()},
                  {"parameters", parameters.is_array() ? std::move(parameters) : Json::array()}};
  if (requiredParameters.is_object()) request["requiredParameters"] = std::move(requiredParameters);
  std::string id = co_await createJob(std::move(request));
  co_return co_await wait(std::move(id), std::move(progress));
}

Task<Json> JobManager::wait(std::string jobId, JobProgressFn progress) {
  auto it = watches_.find(jobId);
  std::shared_ptr<Watch> watch;
  // A second wait on a job already watched joins its Pending, and its own progress callback is not
  // used.
  if (it != watches_.end()) {
    watch = it->second;
  } else {
    watch = std::make_shared<Watch>();
    watch->id = jobId;
    watch->progress = std::move(progress);
    watches_[jobId] = watch;
    schedule(watch);
  }
  // The Pending is copied, so the waiter keeps it after the watch leaves the map.
  Pending<Json> done = watch->done;
  co_return co_await done.wait();
}

Json JobManager::getJobs() const {
  Json list = Json::array();
  for (const auto& [id, w] : watches_) {
    Json row = w->last.is_object() ? w->last : Json::object();
    row["_id"] = id;
    row["delay"] = w->delay;
    row["reads"] = w->reads;
    row["scheduled"] = w->timer != 0;
    list.push_back(std::move(row));
  }
  return list;
}

void JobManager::schedule(const std::shared_ptr<Watch>& watch) {
  std::weak_ptr<Watch> weak = watch;
  // The callback holds weak pointers, so a timer that fires after the manager or the watch is gone
  // does nothing.
  watch->timer = clock_.setTimeout(watch->delay, [this, weak, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    auto w = weak.lock();
    if (!w) return;
    w->timer = 0;
    pollNow(w);
  });
}

void JobManager::pollNow(const std::shared_ptr<Watch>& watch) {
  // At most one read per job runs at a time; a request during one is remembered in again.
  if (watch->polling) {
    watch->again = true;
    return;
  }
  // An early read cancels the timed one, so the job is not read twice.
  if (watch->timer) {
    clock_.clearTimeout(watch->timer);
    watch->timer = 0;
  }
  watch->polling = true;
  spawn(api_.executor(), poll(this, watch, alive_));
}

Task<void> JobManager::poll(JobManager* self, std::shared_ptr<Watch> watch, std::shared_ptr<bool> alive) {
  Json state;
  std::exception_ptr failure;
  try {
    state = co_await self->api_.getJobState(watch->id);
  } catch (...) {
    failure = std::current_exception();
  }
  // The manager may have been destroyed during the await; the strong copy of the flag keeps it
  // readable.
  if (!*alive) co_return;
  watch->polling = false;
  ++watch->reads;
  if (failure || !state.is_object()) {
    // Stops this job's polling; the caller is told rather than left waiting.
    std::string text = failure ? describeException(failure) : std::string("the answer is not a job record");
    log::error("Error fetching job state: " + text);
    self->watches_.erase(watch->id);
    watch->done.reject(std::make_exception_ptr(RuntimeException("Error fetching job state: " + text)));
    co_return;
  }
  watch->last = state;
  const std::int64_t code = state.value("state", std::int64_t{0});
  // States 2 and 3 end the watch; any other state, including a missing one read as 0, keeps
  // polling.
  if (code == 2 || code == 3) {
    log::info("Job is done.");
    self->watches_.erase(watch->id);
    watch->done.resolve(state);
    co_return;
  }
  if (watch->progress) {
    try {
      watch->progress(state);
    } catch (...) {
      log::error("Error calling progress callback: " + describeException(std::current_exception()));
    }
  }
  // Checked again after the callback ran, since the manager or the watch may be gone by then.
  if (!*alive || !self->watches_.count(watch->id)) co_return;
  // A notice that arrived during the read triggers one more read at once, without doubling the
  // delay.
  if (watch->again) {
    watch->again = false;
    self->pollNow(watch);
    co_return;
  }
  // Delays run 1000, 2000, 4000 and 8000 ms, then stay at 8000.
  watch->delay = std::min(watch->delay * 2, kMaxDelayMs);
  self->schedule(watch);
}

void JobManager::onNotice(const Json& message) {
  if (jsonString(message, "type") != "Job") return;
  std::string id = jsonString(message, "id");
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  auto watch = it->second;
  auto job = message.find("job");
  if (job != message.end() && job->is_object()) {
    const std::int64_t code = job->value("state", std::int64_t{-1});
    if (code == 2 || code == 3) {
      // The record with its log and error comes from the state query.
      pollNow(watch);
      return;
    }
    // A progress notice merges its fields over the last record and calls the callback without a
    // state read.
    if (job->contains("progress") && watch->progress) {
      Json record = watch->last.is_object() ? watch->last : Json::object();
      for (auto kv = job->begin(); kv != job->end(); ++kv) record[kv.key()] = kv.value();
      watch->last = record;
      try {
        watch->progress(record);
      } catch (...) {
        log::error("Error calling progress callback: " + describeException(std::current_exception()));
      }
    }
    // A job record with neither an end state nor progress changes nothing.
    return;
  }
  // A notice without a job record triggers an immediate read.
  pollNow(watch);
}

Json jobParameters(std::initializer_list<std::pair<std::string, Json>> list) {
  Json out = Json::array();
  // For example, the single pair ("A", 1) gives [{"name":"A","value":1}].
  for (const auto& [name, value] : list) out.push_back({{"name", name}, {"value", value}});
  return out;
}

std::vector<std::string> lastLogFields(const std::string& log) {
  std::string line;
  std::size_t end = log.size();
  // Walks back from the end, dropping a trailing \r and skipping empty lines, so "a;b\nx;y\r\n\n"
  // yields the line "x;y"; an empty log yields no fields.
  while (end > 0) {
    std::size_t start = log.rfind('\n', end - 1);
    std::size_t from = start == std::string::npos ? 0 : start + 1;
    line = log.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) break;
    if (start == std::string::npos) break;
    end = start;
  }
  std::vector<std::string> fields;
  if (line.empty()) return fields;
  std::size_t pos = 0;
  // Splits at every ';' and keeps empty fields, so "x;;y;" gives x, empty, y, empty.
  while (true) {
    std::size_t semi = line.find(';', pos);
    fields.push_back(line.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos));
    if (semi == std::string::npos) break;
    pos = semi + 1;
  }
  return fields;
}

}  // namespace q
