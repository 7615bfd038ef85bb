// Kills the real service program with SIGKILL in the middle of a stream of
// writes, restarts it on the same data folder and checks that every write
// it acknowledged is there, whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "server/crypto.hpp"
#include "server/tests/harness.hpp"

namespace qt {
namespace {

std::uint16_t freePort() {
  boost::asio::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Runs the service program as a child process on a given data folder and port, and keeps its pid
// until kill() reaps it.
class Child {
 public:
  // Forks. The child sends stdout and stderr to /dev/null and execs quillora-platform from
  // Q_BIN_DIR, or from the current directory when that is unset, and exits with 127 if exec
  // returns. The parent then waits until the port accepts a connection.
  Child(const fs::path& dir, std::uint16_t port) : port_(port) {
    const char* bin = std::getenv("Q_BIN_DIR");
    // Both argument strings are built before the fork, so the child only passes ready pointers to
    // execl.
    std::string program = std::string(bin ? bin : ".") + "/quillora-platform";
    std::string portText = std::to_string(port);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Sends the service's own output to /dev/null, so it does not mix with the test's output.
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl(program.c_str(), program.c_str(), "--data", dir.c_str(), "--port", portText.c_str(), "--no-initial-user",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 200; ++i) {
      // Each attempt gets a fresh io_context and socket, so a refused connect leaves nothing
      // behind for the next try. There are up to 200 tries 25 ms apart, about 5 s in all.
      boost::asio::io_context ioc;
      tcp::socket s(ioc);
      boost::system::error_code ec;
      s.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The constructor cannot leave the test early, so the failure is recorded and the pid is kept.
    // The destructor still kills the child, and the test's requests fail after this.
    ADD_FAILURE() << "service did not start: " << program;
  }
  // Only a child that has not been reaped yet is killed. kill() sets pid_ to -1, so a child that
  // was already stopped is not signalled a second time.
  ~Child() {
    if (pid_ > 0) kill(SIGKILL);
  }
  // Answers the exit status (or the signal number + 128).
  int kill(int sig) {
    ::kill(pid_, sig);
    // waitpid blocks until the child has ended, so when kill() returns the process is gone and its
    // port is released.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // For example, a clean exit with code 0 gives 0, and death by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_;
};

// Signs in with two steps. login2fa must answer 200, then the newest code in the data folder's
// outbox for "crash" is sent to confirm2fa. The reply's data is the token. A missing code becomes
// an empty code, and data that is not a string gives an empty token.
std::string signIn(const fs::path& dir, std::uint16_t port) {
  Client c(port);
  Json login = Json::object();
  login["account"] = "crash";
  login["password"] = "pw";
  EXPECT_EQ(c.post("auth/login2fa", login).status, 200);
  Json confirm = Json::object();
  confirm["account"] = "crash";
  confirm["code"] = q::server::newestOutboxCode(dir, "crash").value_or("");
  auto r = c.post("auth/confirm2fa", confirm);
  return r.data().is_string() ? r.data().get<std::string>() : "";
}

// A write the service answered 200 to. Only these are checked after the restarts.
struct Acked {
  std::string id;
  std::string content;  // empty for plain items
};

// Runs three rounds on one data folder. Each round starts the service, signs in and runs a writer
// thread, then kills the service with SIGKILL at a random moment. A fourth start then checks every
// acknowledged item and every stored file.
TEST(CrashTest, AcknowledgedWritesSurviveSigkill) {
  q::testing::LogCapture logs;
  q::testing::ScratchDir dir("server");
  q::server::crypto::useMinimalPasswordCost(true);
  // The account is written straight into the data folder before any service runs, so every round
  // signs in to the same account.
  q::server::addUser(dir, {"crash", "pw", "", false, {}});
  // The seed comes from random_device, so the moment of the kill differs from run to run.
  std::mt19937 rng(std::random_device{}());
  std::vector<Acked> acked;
  std::string folder;

  for (int round = 0; round < 3; ++round) {
    std::uint16_t port = freePort();
    Child child(dir, port);
    Client c(port, signIn(dir, port));
    // The "stream" folder is made only in the first round. Later rounds keep writing into it, and
    // acked grows across all rounds.
    if (folder.empty()) folder = newFolder(c, c.get("auth/homefolder").data()["_id"], "stream");

    std::atomic<bool> stop{false};
    std::mutex m;
    // Each item is named r<round>-<i>. When i is divisible by 3, the item is a file upload of the
    // name followed by 20000+13i copies of one letter. For i=3 that is "r0-3" and 20039 'd's.
    // Other items are plain Scene items. A non-200 answer or an exception ends the loop.
    std::thread writer([&, port, token = c.token] {
      Client w(port, token);
      for (int i = 0; !stop; ++i) {
        try {
          std::string name = "r" + std::to_string(round) + "-" + std::to_string(i);
          if (i % 3 == 0) {
            std::string content = name + std::string(20000 + i * 13, static_cast<char>('a' + i % 26));
            auto r = w.upload("item/uploadAndCreate/" + folder, name + ".bin", content);
            if (r.status != 200) break;
            std::lock_guard lock(m);
            // The id is recorded only after the service has answered 200, so acked holds just
            // acknowledged writes.
            acked.push_back({r.data(), content});
          } else {
            auto r = w.post("item", {{"name", name}, {"type", "Scene"}, {"folder", folder}});
            if (r.status != 200) break;
            std::lock_guard lock(m);
            acked.push_back({r.data(), ""});
          }
        } catch (const std::exception&) {
          break;  // the service is gone
        }
      }
    });
    // The wait is 300 + rng()%500, which gives 300 to 799 ms of writes before the kill.
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 500));
    // The service is killed before stop is set, so the writer is still sending requests when it
    // dies. The join makes sure no writer is still running when the next round starts its service.
    child.kill(SIGKILL);
    stop = true;
    writer.join();
  }

  // The service starts again on the same data folder, now after three SIGKILLs.
  std::uint16_t port = freePort();
  Child child(dir, port);
  Client c(port, signIn(dir, port));
  // More than 10 acknowledged writes are required, so the checks below cannot pass on an empty
  // list.
  ASSERT_GT(acked.size(), 10u);
  for (auto& a : acked) {
    auto item = c.get("item/" + a.id);
    // Every acknowledged id must still exist. Uploaded files must also download byte for byte,
    // with a matching sha256-hash header.
    ASSERT_EQ(item.status, 200) << a.id;
    if (!a.content.empty()) {
      auto down = c.get("item/download/" + a.id);
      ASSERT_EQ(down.status, 200);
      EXPECT_EQ(down.body, a.content);
      EXPECT_EQ(down.header("sha256-hash"), q::server::crypto::sha256Hex(a.content));
    }
  }
  // No half items: every stored file is complete.
  for (auto& item : c.get("item/infolder/" + folder).data()) {
    // Plain items have no "hash" field and are skipped.
    if (!item.contains("hash")) continue;
    auto down = c.get("item/download/" + item["_id"].get<std::string>());
    ASSERT_EQ(down.status, 200);
    // This also covers uploads that were cut short by a kill but still listed in the folder: what
    // is stored must match its recorded hash.
    EXPECT_EQ(q::server::crypto::sha256Hex(down.body), item["hash"]);
  }
  // SIGTERM must end the service with exit code 0.
  EXPECT_EQ(child.kill(SIGTERM), 0);
}

}  // namespace
}  // namespace qt

namespace qt {
namespace {

// status stays -1 when popen fails or when the program did not exit normally.
struct Ran {
  int status = -1;
  std::string output;
};

// stderr joins the output, or is dropped.
Ran runProgram(const std::string& args, bool withStderr = true) {
  const char* bin = std::getenv("Q_BIN_DIR");
  Ran r;
  const std::string redirect = withStderr ? " 2>&1" : " 2>/dev/null";
  // The command runs through the shell, with stderr sent to the pipe or dropped according to
  // withStderr.
  FILE* pipe = ::popen((std::string(bin ? bin : ".") + "/quillora-platform " + args + redirect).c_str(), "r");
  if (!pipe) return r;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe)) r.output += buf;
  // pclose gives the wait status of the shell command, which WEXITSTATUS turns into the program's
  // exit code.
  int status = ::pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A taken port is found before the first account or anything else is written.
TEST(ServiceProgram, ATakenPortIsNamedAndNothingIsWritten) {
  // holder keeps the port bound for the whole test, so the service cannot take it.
  boost::asio::io_context ioc;
  tcp::acceptor holder(ioc, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = holder.local_endpoint().port();
  q::testing::ScratchDir dir("server");
  // The data folder is a subfolder that does not exist yet, so any file found in it afterwards was
  // written by the program.
  Ran r = runProgram("--data " + (dir / "data").string() + " --port " + std::to_string(port));
  // The program must exit with code 1, and its output must name both the address it tried and the
  // --port option.
  EXPECT_EQ(r.status, 1) << r.output;
  EXPECT_NE(r.output.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("--port"), std::string::npos) << r.output;
  // Neither the initial-password file nor the database may exist.
  EXPECT_FALSE(fs::exists(dir / "data" / "initial-password"));
  EXPECT_FALSE(fs::exists(dir / "data" / "platform.db"));
}

TEST(ServiceProgram, HelpAndVersionGoToStdoutAndSucceed) {
  // stderr is dropped here, so the option names checked below must appear on stdout.
  Ran help = runProgram("--help", false);
  EXPECT_EQ(help.status, 0);
  for (const char* option : {"--data", "--host", "--port", "--log-level", "--max-upload-mb", "--quota-mb", "--token-days",
                             "--no-initial-user", "--examples", "--version", "default 8081", "default 127.0.0.1"}) {
    EXPECT_NE(help.output.find(option), std::string::npos) << option;
  }
  Ran version = runProgram("--version", false);
  EXPECT_EQ(version.status, 0);
  // rfind with a start of 0 equal to 0 means the output begins with "quillora-platform ".
  EXPECT_EQ(version.output.rfind("quillora-platform ", 0), 0u) << version.output;
  // A port that is not a number gives exit code 2 and a message on the captured output.
  Ran bad = runProgram("--port nope --data /nonexistent");
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.output.find("--port needs a number"), std::string::npos) << bad.output;
}

// What a studio asks to tell this service from any other program.
TEST(ServiceProgram, ServiceInfoNamesTheServiceWithoutSignIn) {
  // The local service is started without an account, and the Client below has no token, so
  // service/info must answer without sign-in.
  q::testing::LocalServiceOptions options;
  options.area = "server";
  options.addAccount = false;
  q::testing::LocalService local(options);
  Client c(local.port());
  Reply r = c.get("service/info");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.data().value("service", ""), "quillora-platform");
  EXPECT_FALSE(r.data().value("version", "").empty());
}

}  // namespace
}  // namespace qt
