/*
 * Runs a list of boot steps in two passes: every loader is called first, and only then are the
 * loaded functions awaited in order over one shared BootContext, with each completed step recorded
 * in the BootResult.
 */
#include "app/boot.hpp"

#include "core/errors.hpp"
#include "core/log.hpp"

namespace q {

Task<BootResult> runBootSteps(std::vector<BootStep> steps) {
  BootResult result;
  // Load every step first, so a missing one is known before any runs.
  std::vector<BootStepFn> loaded(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    try {
      // A step without a loader counts as one that failed to load; a loader that throws logs its
      // error here and is then also logged and skipped below.
      loaded[i] = steps[i].load ? steps[i].load() : BootStepFn{};
    } catch (...) {
      log::error("Boot step '" + steps[i].name + "' failed to load: " + describeException(std::current_exception()));
    }
    if (!loaded[i]) {
      log::error("Boot step '" + steps[i].name + "' failed to load and is skipped");
      result.skipped.push_back(steps[i].name);
    }
  }
  BootContext ctx;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!loaded[i]) continue;
    // The failure is kept and handled after the try, so the result is built outside the handler.
    std::exception_ptr failure;
    try {
      co_await loaded[i](ctx);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      result.outcome = BootOutcome::Failed;
      result.failedStep = steps[i].name;
      result.error = describeException(failure);
      log::error("Boot stopped in step '" + steps[i].name + "': " + result.error);
      co_return result;
    }
    // A redirecting step is recorded as ran; example: steps A, B, C with B redirecting give ran
    // [A, B], and C never runs.
    result.ran.push_back(steps[i].name);
    if (ctx.redirectUrl()) {
      result.outcome = BootOutcome::Redirected;
      result.redirectUrl = *ctx.redirectUrl();
      log::info("Boot redirected to " + result.redirectUrl);
      co_return result;
    }
  }
  co_return result;
}

}  // namespace q
