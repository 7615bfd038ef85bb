// The program's assertion report (see ui/ui_fault.hpp). This file must not
// see <assert.h>: its declaration of __assert_fail forbids the throw, and
// Dear ImGui's headers include it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/ui_fault.hpp"

namespace q::ui {

namespace {
thread_local bool tRecover = false;
}

void setUiFaultRecovery(bool on) { tRecover = on; }
bool uiFaultRecovery() { return tRecover; }

}  // namespace q::ui

// Off the UI thread, or with recovery off, it does what the C library's
// does: report and abort.
extern "C" [[noreturn]] void __assert_fail(const char* assertion, const char* file, unsigned int line,
                                           const char* function) {
  std::string place = std::string(file ? file : "?") + ":" + std::to_string(line) + " (" +
                      (function ? function : "?") + ")";
  if (q::ui::uiFaultRecovery()) {
    throw q::ui::UiFault(std::string("check failed: ") + (assertion ? assertion : "?"), place);
  }
  std::fprintf(stderr, "%s: Assertion `%s' failed.\n", place.c_str(), assertion ? assertion : "?");
  std::fflush(stderr);
  std::abort();
}
