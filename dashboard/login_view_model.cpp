#include "dashboard/login_view_model.hpp"

#include <exception>
#include <optional>

#include "app/store.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/pending.hpp"
#include "platform/api_client.hpp"
#include "platform/event_bus.hpp"

namespace q::dashboard {

struct LoginViewModel::State {
  std::string login, password, code;
  bool shown = false;
  Step step = Step::Credentials;
  bool busy = false;
  bool waiting = false;
  bool loginTouched = false, passwordTouched = false;
  bool refusedEmpty = false;
  bool refusedEmptyCode = false;
  bool alive = true;
  // Settled by the first "permissionsUpdate" after the code was accepted, or
  // when the view model goes.
  Pending<void> accountReady = Pending<void>::resolved();
};

namespace {

// A pasted code often carries spaces or a line break around it.
std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Not a coroutine: the listener's captures must not live in a coroutine
// frame (see docs/architecture.md).
template <class S>
Pending<void> armAccountWait(EventBus& bus, const std::shared_ptr<S>& s) {
  Pending<void> ready;
  s->accountReady = ready;
  bus.once<PermissionsUpdate>(
      [ready](const PermissionsUpdate&) {
        Pending<void> shared = ready;  // copies share the one result
        shared.resolve();
      },
      s.get());
  return ready;
}

}  // namespace

LoginViewModel::LoginViewModel(AppStore& store, EventBus& bus, std::function<void(const std::string&)> navigate)
    : store_(store), bus_(bus), navigate_(std::move(navigate)), s_(std::make_shared<State>()) {}

LoginViewModel::~LoginViewModel() {
  s_->alive = false;
  bus_.offAllByOwner(s_.get());
  // Lets a request that waits for the user record end.
  s_->accountReady.resolve();
}

std::string& LoginViewModel::login() { return s_->login; }
std::string& LoginViewModel::password() { return s_->password; }
std::string& LoginViewModel::twoFactorCode() { return s_->code; }
bool& LoginViewModel::passwordShown() { return s_->shown; }
LoginViewModel::Step LoginViewModel::step() const { return s_->step; }
bool LoginViewModel::busy() const { return s_->busy; }
bool LoginViewModel::waitingForAccount() const { return s_->waiting; }
// Shown after an attempt with an empty field, until both are filled.
std::string LoginViewModel::formMessage() const {
  return s_->refusedEmpty && (s_->login.empty() || s_->password.empty()) ? kEmptyMessage : "";
}
void LoginViewModel::touchLogin() { s_->loginTouched = true; }
void LoginViewModel::touchPassword() { s_->passwordTouched = true; }

std::string LoginViewModel::loginRule() const {
  return s_->loginTouched && s_->login.empty() ? kRequired : "";
}

std::string LoginViewModel::passwordRule() const {
  return s_->passwordTouched && s_->password.empty() ? kRequired : "";
}

void LoginViewModel::submitLogin() {
  if (s_->busy || s_->step != Step::Credentials) return;
  s_->loginTouched = s_->passwordTouched = true;
  if (s_->login.empty() || s_->password.empty()) {
    s_->refusedEmpty = true;
    return;
  }
  s_->refusedEmpty = false;
  s_->busy = true;
  spawn(bus_.executor(), runLogin(s_, &store_, s_->login, s_->password));
}

std::string LoginViewModel::codeRule() const {
  return s_->refusedEmptyCode && trimmed(s_->code).empty() ? kRequired : "";
}

void LoginViewModel::submitCode() {
  if (s_->busy || s_->step != Step::Code) return;
  s_->code = trimmed(s_->code);
  if (s_->code.empty()) {
    s_->refusedEmptyCode = true;
    return;
  }
  s_->refusedEmptyCode = false;
  s_->busy = true;
  spawn(bus_.executor(), runConfirm(s_, &store_, &bus_, navigate_, s_->login, s_->code));
}

void LoginViewModel::cancel() {
  if (s_->busy) return;
  s_->login.clear();
  s_->password.clear();
  s_->code.clear();
  s_->loginTouched = s_->passwordTouched = false;
  s_->refusedEmpty = s_->refusedEmptyCode = false;
  s_->step = Step::Credentials;
}

Task<void> LoginViewModel::runLogin(std::shared_ptr<State> s, AppStore* store, std::string account,
                                    std::string password) {
  std::exception_ptr failure;
  try {
    std::optional<std::string> client;
    co_await store->apiClient().login2FA(account, password, client);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!s->alive) co_return;
  s->busy = false;
  if (!failure) {
    s->code.clear();
    s->step = Step::Code;
    co_return;
  }
  const std::string text = describeException(failure);
  log::error("Login failed: " + text);
  store->setAuthenticated(false, std::string());
  store->setError(text);
}

Task<void> LoginViewModel::runConfirm(std::shared_ptr<State> s, AppStore* store, EventBus* bus,
                                      std::function<void(const std::string&)> navigate, std::string account,
                                      std::string code) {
  std::exception_ptr failure;
  std::string token;
  try {
    token = co_await store->apiClient().confirm2FA(account, code);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!s->alive) co_return;
  if (failure) {
    s->busy = false;
    const std::string text = describeException(failure);
    log::error("Confirming the sign-in code failed: " + text);
    store->setAuthenticated(false, std::string());
    store->setError(text);
    co_return;
  }
  // Listen before the store can announce the user record.
  Pending<void> ready = armAccountWait(*bus, s);
  s->waiting = true;
  store->setAuthenticated(true, token);
  co_await ready.wait();
  if (!s->alive) co_return;
  s->waiting = false;
  s->busy = false;
  navigate("/");
}

}  // namespace q::dashboard
