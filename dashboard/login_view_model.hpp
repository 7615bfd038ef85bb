// The sign-in page's logic, without any drawing: account and password, then
// the code the platform mailed. Empty fields are refused locally and nothing
// is sent; platform failures go to the store's setError. After the code is
// accepted, the token goes to the store, and once the user record has
// arrived (the bus's "permissionsUpdate") the page navigates to "/".
//
// Requests run as coroutines on the bus's executor. The view model may go
// away while one runs: its state is shared with the running request, which
// then ends without touching anything.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "core/task.hpp"

namespace q {
class AppStore;
class EventBus;
}  // namespace q

namespace q::dashboard {

class LoginViewModel {
 public:
  enum class Step { Credentials, Code };

  static constexpr const char* kEmptyMessage = "Email and Password can't be null.";
  static constexpr const char* kRequired = "Required.";

  // navigate: how the page goes to another route (the router's push).
  LoginViewModel(AppStore& store, EventBus& bus, std::function<void(const std::string&)> navigate);
  ~LoginViewModel();
  LoginViewModel(const LoginViewModel&) = delete;
  LoginViewModel& operator=(const LoginViewModel&) = delete;

  // The view's fields, edited in place.
  std::string& login();
  std::string& password();
  std::string& twoFactorCode();
  bool& passwordShown();

  Step step() const;
  // A request runs or the page waits for the user record: actions are off.
  bool busy() const;
  // The code was accepted; the user record is awaited.
  bool waitingForAccount() const;

  // "Required." for an empty field once the user tried to sign in or left
  // the field; empty otherwise.
  std::string loginRule() const;
  std::string passwordRule() const;
  // "Required." once an empty code was refused; empty otherwise.
  std::string codeRule() const;
  void touchLogin();
  void touchPassword();
  // The form's own message (the empty-fields refusal) while a field is
  // still empty; empty when none.
  std::string formMessage() const;

  // Step one: sends account and password (button "Login" or Enter).
  void submitLogin();
  // Step two: sends the code (button "Confirm" or Enter).
  void submitCode();
  // Step two: clears every field and goes back to step one.
  void cancel();

 private:
  struct State;
  static Task<void> runLogin(std::shared_ptr<State> s, AppStore* store, std::string account, std::string password);
  static Task<void> runConfirm(std::shared_ptr<State> s, AppStore* store, EventBus* bus,
                               std::function<void(const std::string&)> navigate, std::string account,
                               std::string code);

  AppStore& store_;
  EventBus& bus_;
  std::function<void(const std::string&)> navigate_;
  std::shared_ptr<State> s_;
};

}  // namespace q::dashboard
