// The boot sequence: named steps loaded up front, then run one after
// another, each awaited. A step that fails to load is logged and skipped; a
// step that throws stops the boot; a step may redirect, which stops it too.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/task.hpp"

namespace q {

class BootContext {
 public:
  // Stops the boot after the current step; the app goes to this URL.
  void redirect(std::string url) { redirect_ = std::move(url); }
  const std::optional<std::string>& redirectUrl() const { return redirect_; }

 private:
  std::optional<std::string> redirect_;
};

using BootStepFn = std::function<Task<void>(BootContext&)>;

struct BootStep {
  std::string name;
  // Produces the step's function; throwing or answering nothing means the
  // step failed to load.
  std::function<BootStepFn()> load;
};

enum class BootOutcome { Completed, Failed, Redirected };

struct BootResult {
  BootOutcome outcome = BootOutcome::Completed;
  std::string failedStep;
  std::string error;
  std::string redirectUrl;
  std::vector<std::string> ran;      // steps that ran to the end
  std::vector<std::string> skipped;  // steps that failed to load
};

Task<BootResult> runBootSteps(std::vector<BootStep> steps);

}  // namespace q
