// The sign-in page against the real local platform service: the view model
// directly, and the whole page clicked through in the headless harness.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "core/event_loop.hpp"
#include "dashboard/login_view.hpp"
#include "dashboard/login_view_model.hpp"
#include "platform/api_client.hpp"
#include "testsupport/booted_app.hpp"
#include "testsupport/log_capture.hpp"
#include "ui/harness.hpp"
#include "ui/shell_view.hpp"

using namespace q;
using namespace q::dashboard;

namespace {

// Counts every request the app's platform client starts.
struct RequestCounter : Profiler {
  struct Handle : ProfilerHandle {
    void done() override {}
  };
  std::vector<std::string> names;
  std::unique_ptr<ProfilerHandle> start(const std::string&, const std::string& name) override {
    names.push_back(name);
    return std::make_unique<Handle>();
  }
};

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    booted.start("dashboard", "/login");
    ASSERT_EQ(app->state(), AppState::Mounted) << app->bootResult().error;
    counter = std::make_shared<RequestCounter>();
    app->store().apiClient().setProfiler(counter);
    app->notifications().clear();
  }
  void TearDown() override { booted.stop(); }

  std::optional<std::string> mailedCode() { return booted.service->mailedCode(); }

  // Runs the loop until pred holds (real time: the service answers).
  bool until(const std::function<bool()>& pred) {
    for (int i = 0; i < 3000 && !pred(); ++i) loop.runFor(std::chrono::milliseconds(5));
    return pred();
  }

  std::vector<std::string> negatives() {
    std::vector<std::string> out;
    for (const auto& n : app->notifications().items()) {
      if (n.kind == "negative") out.push_back(n.text);
    }
    return out;
  }

  q::testing::LogCapture logs;
  q::testing::BootedApp booted;
  EventLoop& loop = booted.loop;
  std::unique_ptr<App>& app = booted.app;
  std::shared_ptr<RequestCounter> counter;
};

}  // namespace

TEST_F(LoginTest, EmptyFieldsAreRefusedAndNothingIsSent) {
  LoginViewModel vm(app->store(), app->eventBus(), [](const std::string&) { FAIL() << "navigated"; });
  struct Case {
    const char* login;
    const char* password;
    bool loginRule, passwordRule;
  };
  for (const Case& c : {Case{"", "", true, true}, Case{"alice", "", false, true}, Case{"", "pw", true, false}}) {
    vm.login() = c.login;
    vm.password() = c.password;
    vm.submitLogin();
    EXPECT_FALSE(vm.busy());
    EXPECT_EQ(vm.formMessage(), "Email and Password can't be null.");
    EXPECT_EQ(vm.loginRule(), c.loginRule ? "Required." : "");
    EXPECT_EQ(vm.passwordRule(), c.passwordRule ? "Required." : "");
  }
  loop.runFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(counter->names.empty());
  EXPECT_FALSE(mailedCode());
  EXPECT_EQ(vm.step(), LoginViewModel::Step::Credentials);
}

TEST_F(LoginTest, WrongPasswordStaysOnTheFirstStepWithTheServiceError) {
  LoginViewModel vm(app->store(), app->eventBus(), [](const std::string&) { FAIL() << "navigated"; });
  vm.login() = "alice";
  vm.password() = "wrong";
  vm.submitLogin();
  EXPECT_TRUE(vm.busy());
  vm.submitLogin();  // a second press while the first runs sends nothing
  ASSERT_TRUE(until([&] { return !vm.busy(); }));
  EXPECT_EQ(counter->names.size(), 1u);
  EXPECT_EQ(vm.step(), LoginViewModel::Step::Credentials);
  ASSERT_EQ(negatives().size(), 1u);
  EXPECT_NE(negatives()[0].find("Wrong account or password"), std::string::npos) << negatives()[0];
  EXPECT_FALSE(app->store().authenticated());
  EXPECT_FALSE(mailedCode());
}

TEST_F(LoginTest, WrongCodeKeepsTheCodeStepThenTheRightCodeSignsInAfterTheAccountArrives) {
  std::vector<std::string> routes;
  LoginViewModel vm(app->store(), app->eventBus(), [&](const std::string& p) {
    routes.push_back(p);
    app->router().push(p);
  });
  vm.login() = "alice";
  vm.password() = "correct horse";
  vm.submitLogin();
  ASSERT_TRUE(until([&] { return !vm.busy(); }));
  ASSERT_EQ(vm.step(), LoginViewModel::Step::Code) << (negatives().empty() ? "" : negatives()[0]);
  auto code = mailedCode();
  ASSERT_TRUE(code);

  vm.twoFactorCode() = *code == "000000" ? "111111" : "000000";
  vm.submitCode();
  ASSERT_TRUE(until([&] { return !vm.busy(); }));
  EXPECT_EQ(vm.step(), LoginViewModel::Step::Code);
  ASSERT_EQ(negatives().size(), 1u);
  EXPECT_NE(negatives()[0].find("The code is wrong or has expired"), std::string::npos) << negatives()[0];
  EXPECT_FALSE(app->store().authenticated());
  EXPECT_TRUE(routes.empty());

  int accountEvents = 0;
  app->eventBus().on<PermissionsUpdate>([&](const PermissionsUpdate&) { ++accountEvents; });
  vm.twoFactorCode() = *code;
  vm.submitCode();
  ASSERT_TRUE(until([&] { return !routes.empty(); }));
  EXPECT_EQ(routes, std::vector<std::string>{"/"});
  EXPECT_GE(accountEvents, 1);
  EXPECT_TRUE(app->store().authenticated());
  EXPECT_FALSE(app->store().token().empty());
  EXPECT_EQ(app->router().current().name, "UserDashboard");
  EXPECT_EQ(negatives().size(), 1u);
}

// A pasted code carries spaces; a blank one is refused on the page.
TEST_F(LoginTest, TheCodeIsTrimmedAndABlankCodeIsRefusedWithItsRule) {
  std::vector<std::string> routes;
  LoginViewModel vm(app->store(), app->eventBus(), [&](const std::string& p) { routes.push_back(p); });
  vm.login() = "alice";
  vm.password() = "correct horse";
  vm.submitLogin();
  ASSERT_TRUE(until([&] { return !vm.busy(); }));
  ASSERT_EQ(vm.step(), LoginViewModel::Step::Code);
  auto code = mailedCode();
  ASSERT_TRUE(code);
  const auto sentBefore = counter->names.size();
  vm.twoFactorCode() = "  \n ";
  vm.submitCode();
  EXPECT_FALSE(vm.busy());
  EXPECT_EQ(vm.codeRule(), LoginViewModel::kRequired);
  EXPECT_EQ(counter->names.size(), sentBefore);  // nothing sent

  vm.twoFactorCode() = " " + *code + " \n";
  EXPECT_EQ(vm.codeRule(), "");  // gone once something is typed
  vm.submitCode();
  ASSERT_TRUE(until([&] { return !routes.empty(); })) << (negatives().empty() ? "" : negatives()[0]);
  EXPECT_TRUE(app->store().authenticated());
}

TEST_F(LoginTest, CancelClearsEverythingAndAGoneViewModelNavigatesNowhere) {
  bool navigated = false;
  auto vm = std::make_unique<LoginViewModel>(app->store(), app->eventBus(),
                                             [&](const std::string&) { navigated = true; });
  vm->login() = "alice";
  vm->password() = "correct horse";
  vm->submitLogin();
  ASSERT_TRUE(until([&] { return !vm->busy(); }));
  ASSERT_EQ(vm->step(), LoginViewModel::Step::Code);
  vm->twoFactorCode() = "123";
  vm->cancel();
  EXPECT_EQ(vm->step(), LoginViewModel::Step::Credentials);
  EXPECT_EQ(vm->login(), "");
  EXPECT_EQ(vm->password(), "");
  EXPECT_EQ(vm->twoFactorCode(), "");
  EXPECT_EQ(vm->loginRule(), "");

  // Again to the code, then the view goes while the code is checked.
  vm->login() = "alice";
  vm->password() = "correct horse";
  vm->submitLogin();
  ASSERT_TRUE(until([&] { return !vm->busy(); }));
  vm->twoFactorCode() = mailedCode().value_or("");
  vm->submitCode();
  vm.reset();
  loop.runFor(std::chrono::milliseconds(300));
  EXPECT_FALSE(navigated);
}

TEST_F(LoginTest, ClickingThroughTheLoginPage) {
  ui::UiHarness ui;
  ShellView shell(*app);
  shell.setRouteView("Login", [](App& a) -> std::unique_ptr<RouteView> { return std::make_unique<LoginView>(a); });
  ui.setView([&] { shell.draw(); });
  ui.setBetweenFrames([&] { loop.runFor(std::chrono::milliseconds(2)); });
  ui.frames(3);
  ASSERT_NE(ui.find("Login/title"), nullptr) << ui.probe().dump();
  EXPECT_EQ(ui.find("Login/welcome")->label, "Welcome to Quillora Studio. Please login.");
  EXPECT_EQ(ui.find("Shell/route")->label, "Login");

  // Enter in the empty login field: the rule and the message, nothing sent.
  ui.press(ImGuiKey_Enter);
  ASSERT_NE(ui.find("Login/message"), nullptr) << ui.probe().dump();
  EXPECT_EQ(ui.find("Login/message")->label, "Email and Password can't be null.");
  EXPECT_EQ(ui.find("Login/login/rule")->label, "Required.");
  EXPECT_TRUE(counter->names.empty());

  ASSERT_TRUE(ui.typeInto("Login/login", "alice"));
  ASSERT_TRUE(ui.typeInto("Login/password", "correct horse"));
  EXPECT_EQ(ui.find("Login/login/rule"), nullptr);
  ASSERT_TRUE(ui.click("Login/password/eye"));
  EXPECT_EQ(ui.find("Login/password")->value, "correct horse");
  ASSERT_TRUE(ui.click("Login/Login"));
  ASSERT_TRUE(ui.runUntil([&] { return ui.find("Login/twoFactorCode") != nullptr; }, 3000)) << ui.probe().dump();
  EXPECT_EQ(ui.find("Login/codeHint")->label, "Please enter the 2FA code you got by mail.");

  auto code = mailedCode();
  ASSERT_TRUE(code);
  ASSERT_TRUE(ui.typeInto("Login/twoFactorCode", *code));
  EXPECT_EQ(ui.find("Login/twoFactorCode")->value, *code) << ui.probe().dump();
  ui.press(ImGuiKey_Enter);  // Enter confirms
  ASSERT_TRUE(ui.runUntil([&] { return app->router().current().name == "UserDashboard"; }, 3000))
      << ui.probe().dump();
  ui.frames(2);
  EXPECT_EQ(ui.find("Login/title"), nullptr);
  EXPECT_EQ(ui.find("Shell/route")->label, "UserDashboard");
  EXPECT_TRUE(negatives().empty());
}
