#include "host/service_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/json.hpp"

namespace q {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, ms);
  } while (rc < 0 && errno == EINTR);
  return rc == 1;
}

}  // namespace

PortHolder probeLocalService(const std::string& host, std::uint16_t port, int timeoutMs) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return PortHolder::Nothing;
  Fd s;
  s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s.fd < 0) return PortHolder::Nothing;
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return PortHolder::Nothing;
    if (!waitFor(s.fd, POLLOUT, timeoutMs)) return PortHolder::OtherProgram;  // a silent filter holds it
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return PortHolder::Nothing;
  }
  const std::string request = "GET /api/service/info HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                              "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!waitFor(s.fd, POLLOUT, timeoutMs)) return PortHolder::OtherProgram;
    ssize_t n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return PortHolder::OtherProgram;
    sent += static_cast<std::size_t>(n);
  }
  // The answer is small; anything past 64 KiB is not ours.
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  while (answer.size() < 65536) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !waitFor(s.fd, POLLIN, static_cast<int>(left.count()))) break;
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  if (answer.rfind("HTTP/1.1 200", 0) != 0 && answer.rfind("HTTP/1.0 200", 0) != 0) return PortHolder::OtherProgram;
  auto bodyAt = answer.find("\r\n\r\n");
  if (bodyAt == std::string::npos) return PortHolder::OtherProgram;
  auto body = parseJson(answer.substr(bodyAt + 4));
  if (!body || !body->is_object()) return PortHolder::OtherProgram;
  auto data = body->find("data");
  if (data == body->end() || !data->is_object()) return PortHolder::OtherProgram;
  auto service = data->find("service");
  if (service != data->end() && service->is_string() && service->get<std::string>() == "quillora-platform") {
    return PortHolder::QuilloraService;
  }
  return PortHolder::OtherProgram;
}

}  // namespace q
