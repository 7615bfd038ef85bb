/*
 * Serves the HTTP API on one I/O thread: it accepts connections, reads each request header, hands
 * websocket upgrades for /api/ws to the update socket, streams upload bodies into a spool file and
 * reads other bodies into memory, then has Api answer either inline or on the worker pool. Answers
 * go back as a text body or as a byte range of a file. HttpServer owns the acceptor, a registry of
 * live sessions and a periodic timer that removes unreferenced stored files; start() links Api's
 * notices and background jobs to this thread and the pool, and stop() undoes that before ending
 * the thread.
 */
#include "server/http_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <array>
#include <deque>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/asio.hpp"
#include "core/log.hpp"
#include "server/api.hpp"
#include "server/update_socket.hpp"

namespace q::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using detail::Shared;
using detail::errorBody;

// Deadline from the start of each header read; it also covers reading a JSON body, which sets none
// of its own.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// Deadline for reading an upload body and for writing any response, both of which may move large
// files.
constexpr auto kUploadTimeout = std::chrono::minutes(30);

// A byte range of a file, read with pread so the descriptor needs no seek.
struct RangeBody {
  // Owns the descriptor: a move takes it and leaves -1 behind, so only one object closes it.
  struct value_type {
    int fd = -1;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    value_type() = default;
    value_type(value_type&& o) noexcept : fd(std::exchange(o.fd, -1)), offset(o.offset), length(o.length) {}
    // The target's own descriptor is closed before it takes the other's.
    value_type& operator=(value_type&& o) noexcept {
      if (this != &o) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(o.fd, -1);
        offset = o.offset;
        length = o.length;
      }
      return *this;
    }
    ~value_type() {
      if (fd >= 0) ::close(fd);
    }
  };
  // prepare_payload uses this for Content-Length, so the header states length bytes.
  static std::uint64_t size(const value_type& v) { return v.length; }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    // Each write of the message starts again at the body's offset.
    void init(beast::error_code& ec) {
      pos_ = body_.offset;
      remain_ = body_.length;
      ec = {};
    }
    // Reads at most 64 KiB per call; the flag tells beast whether more follows. A length of 100000
    // yields 65536 bytes with true, then 34464 with false. A read that fails or returns nothing,
    // as on a file shorter than offset plus length, stops the write with io_error.
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      if (remain_ == 0) return boost::none;
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remain_, sizeof buf_));
      ssize_t got = ::pread(body_.fd, buf_, want, static_cast<off_t>(pos_));
      if (got <= 0) {
        ec = beast::errc::make_error_code(beast::errc::io_error);
        return boost::none;
      }
      pos_ += static_cast<std::uint64_t>(got);
      remain_ -= static_cast<std::uint64_t>(got);
      return std::pair{asio::const_buffer(buf_, static_cast<std::size_t>(got)), remain_ > 0};
    }

   private:
    value_type& body_;
    std::uint64_t pos_ = 0;
    std::uint64_t remain_ = 0;
    char buf_[1 << 16];
  };
};

// Value of one hex digit in either case, -1 for any other character.
int hexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string urlDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a percent followed by two hex digits is decoded: "%41" gives "A", while "%4" or "%zz"
    // stay as written.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (plusIsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string methodName(http::verb v) {
  switch (v) {
    case http::verb::get: return "GET";
    case http::verb::post: return "POST";
    case http::verb::put: return "PUT";
    case http::verb::delete_: return "DELETE";
    // Other verbs get beast's own spelling.
    default: return std::string(http::to_string(v));
  }
}

// One connection. Each pending operation's handler holds a shared pointer to the session, so it
// lives while a read, write or worker job is outstanding. A request goes readHeader, onHeader, a
// body read, dispatch, sendResponse and write, which loops back to readHeader while the connection
// is kept alive.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  // An endpoint error leaves the peer or local text empty; IPv6 addresses are bracketed, as in
  // "[::1]:8080".
  HttpSession(Shared& shared, tcp::socket socket) : shared_(shared), stream_(std::move(socket)) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) peer_ = ep.address().to_string();
    auto here = stream_.socket().local_endpoint(ec);
    if (!ec) {
      auto addr = here.address().to_string();
      local_ = (here.address().is_v6() ? "[" + addr + "]" : addr) + ":" + std::to_string(here.port());
    }
  }

  void run() { readHeader(); }

  // Closing the socket makes pending operations finish with operation_aborted, which fail() treats
  // as a quiet end.
  void close() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  void readHeader() {
    // A new header parser for each request, since a beast parser reads one message; the header may
    // take 16 KiB.
    header_.emplace();
    header_->header_limit(16 * 1024);
    // The largest body any route takes; JSON routes narrow it below.
    header_->body_limit(shared_.config.maxUploadBytes + 65536);
    // Cleared so nothing of the previous request, its spool path included, carries over.
    request_ = Request{};
    // Start time for the duration logLine reports.
    started_ = std::chrono::steady_clock::now();
    stream_.expires_after(kIdleTimeout);
    auto self = shared_from_this();
    http::async_read_header(stream_, buffer_, *header_,
                            [self](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return fail(ec);
    auto& h = header_->get();
    if (websocket::is_upgrade(h)) {
      // Upgrades to any other target are refused and the connection closed.
      if (h.target() != "/api/ws") return sendJson(404, errorBody("Unknown endpoint"), false);
      // Socket and parsed upgrade request pass to the update socket; no further operation starts
      // here, so the session is released once this handler returns.
      detail::acceptUpdateSocket(shared_, stream_.release_socket(), header_->release());
      return;
    }
    request_ = Request{};
    request_.method = methodName(h.method());
    request_.peer = peer_;
    request_.local = local_;
    std::string_view target(h.target().data(), h.target().size());
    auto qmark = target.find('?');
    std::string_view path = target.substr(0, qmark);
    // Only paths under /api/ are served; the prefix is cut before decoding, so "/api/item/a%20b"
    // gives the path "item/a b".
    if (path.substr(0, 5) != "/api/") return sendJson(404, errorBody("Unknown endpoint"), h.keep_alive());
    request_.path = urlDecode(path.substr(5), false);
    if (qmark != std::string_view::npos) {
      std::string_view qs = target.substr(qmark + 1);
      while (!qs.empty()) {
        auto amp = qs.find('&');
        std::string_view pair = qs.substr(0, amp);
        auto eq = pair.find('=');
        std::string key = urlDecode(pair.substr(0, eq), true);
        std::string value = eq == std::string_view::npos ? "" : urlDecode(pair.substr(eq + 1), true);
        // Empty keys are dropped and a repeated key keeps its last value; once 100 keys are
        // stored, every later pair is ignored, even for a key already present.
        if (!key.empty() && request_.query.size() < 100) request_.query[key] = value;
        if (amp == std::string_view::npos) break;
        qs = qs.substr(amp + 1);
      }
    }
    // Only these headers reach Api; beast finds header names regardless of case.
    for (const char* name : {"x-access-token", "x-api-token", "x-request-client", "x-override-name", "content-type", "range", "host"}) {
      auto it = h.find(name);
      if (it != h.end()) request_.headers[name] = std::string(it->value());
    }
    // 0 when no Content-Length is sent, as with a chunked body.
    request_.contentLength = header_->content_length().value_or(0);
    keepAlive_ = h.keep_alive();

    if (Api::isUploadRoute(request_.method, request_.path)) {
      // The check runs before any body byte is read or spooled.
      if (auto refusal = shared_.api.precheckUpload(request_)) {
        // The body stays unread, so the connection cannot be reused; it is
        // drained for a while so the client gets to read the refusal.
        linger_ = true;
        return sendResponse(std::move(*refusal), false);
      }
      // The file parser takes over the parsed header and needs its own body limit.
      fileParser_.emplace(std::move(*header_));
      fileParser_->body_limit(shared_.config.maxUploadBytes + 65536);
      beast::error_code openError;
      try {
        request_.bodyFile = shared_.api.spoolPath();
      } catch (const std::exception& e) {
        log::error(std::string("[PLATFORM] cannot spool an upload: ") + e.what());
        return sendJson(500, errorBody("Internal error"), false);
      }
      // The spool file exists already, made owner-only; it is only filled here.
      fileParser_->get().body().open(request_.bodyFile.c_str(), beast::file_mode::write, openError);
      if (openError) return sendJson(500, errorBody("Internal error"), false);
      // Upload bodies get the long deadline instead of the idle one.
      stream_.expires_after(kUploadTimeout);
      auto self = shared_from_this();
      if (beast::iequals(fileParser_->get()[http::field::expect], "100-continue")) {
        // The client waits for this before it sends the body.
        auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
        http::async_write(stream_, *cont, [self, cont](beast::error_code ec, std::size_t) {
          if (ec) {
            // Every failure path removes the spool file before the session ends.
            self->removeSpool();
            return self->fail(ec);
          }
          self->readUploadBody();
        });
        return;
      }
      readUploadBody();
      return;
    }
    stringParser_.emplace(std::move(*header_));
    stringParser_->body_limit(shared_.config.maxJsonBytes);
    // A declared length is checked before reading; a chunked body that grows too large ends in
    // body_limit, which fail() answers.
    if (request_.contentLength > shared_.config.maxJsonBytes) {
      linger_ = true;
      return sendJson(413, errorBody("Request body too large"), false);
    }
    if (beast::iequals(stringParser_->get()[http::field::expect], "100-continue")) {
      auto self = shared_from_this();
      auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
      http::async_write(stream_, *cont, [self, cont](beast::error_code ec, std::size_t) {
        if (ec) return self->fail(ec);
        self->readJsonBody();
      });
      return;
    }
    readJsonBody();
  }

  void readJsonBody() {
    auto self = shared_from_this();
    http::async_read(stream_, buffer_, *stringParser_, [self](beast::error_code ec, std::size_t) {
      if (ec) return self->fail(ec);
      // The body moves into the request and the parser is dropped before dispatch.
      self->request_.body = std::move(self->stringParser_->get().body());
      self->stringParser_.reset();
      self->dispatch();
    });
  }

  void readUploadBody() {
    auto self = shared_from_this();
    {
      http::async_read(stream_, buffer_, *fileParser_, [self](beast::error_code ec, std::size_t) {
        // The file is closed before the result is checked, on failure too, so the handler gets a
        // finished file and no descriptor stays open.
        self->fileParser_->get().body().close();
        if (ec) {
          self->removeSpool();
          return self->fail(ec);
        }
        self->dispatch();
      });
    }
  }

  void dispatch() {
    // Worker routes run Api::handle on the pool, off the I/O thread; the session starts no other
    // operation meanwhile, so request_ is not used concurrently. The response is posted back to
    // the stream's executor, so only the I/O thread writes to the socket. Other routes are
    // answered inline on the I/O thread.
    if (Api::isWorkerRoute(request_.method, request_.path)) {
      auto self = shared_from_this();
      shared_.work.post(
          [self] {
            Response r = self->shared_.api.handle(self->request_);
            // The spool file goes once the handler has used it, before the response is sent.
            self->removeSpool();
            asio::post(self->stream_.get_executor(),
                       [self, r = std::move(r)]() mutable { self->sendResponse(std::move(r), self->keepAlive_); });
          },
          // Dropped when the workers stop: the connection goes with the service.
          [self] { self->removeSpool(); });
      return;
    }
    sendResponse(shared_.api.handle(request_), keepAlive_);
  }

  void removeSpool() {
    if (!request_.bodyFile.empty()) {
      std::error_code ec;
      // The error_code overload keeps a missing file from throwing.
      std::filesystem::remove(request_.bodyFile, ec);
    }
  }

  void fail(beast::error_code ec) {
    // Ordinary ends of a connection, timeouts and closes shut the socket without an answer.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof) {
      close();
      return;
    }
    // A body over the limit gets 413 and a drain, as the rest of that body is still on its way.
    if (ec == http::error::body_limit) {
      linger_ = true;
      return sendJson(413, errorBody("Request body too large"), false);
    }
    // Any other beast HTTP error means a malformed request and gets 400.
    if (&ec.category() == &http::make_error_code(http::error::end_of_stream).category()) {
      return sendJson(400, errorBody("Malformed HTTP request"), false);
    }
    close();
  }

  void sendJson(int status, std::string body, bool keepAlive) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    sendResponse(std::move(r), keepAlive);
  }

  void logLine(const Response& r) {
    // Nothing is computed unless debug logging is on.
    if (!log::enabled(log::Level::Debug)) return;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_).count();
    // A secure download path carries its credential: never log it.
    constexpr std::string_view secure = "item/securedownload/";
    // Everything after the prefix is replaced: "item/securedownload/abc" logs as
    // "item/securedownload/...".
    std::string path = request_.path.rfind(secure, 0) == 0 ? std::string(secure) + "..." : request_.path;
    log::debug("[PLATFORM] " + request_.method + " /api/" + path + " " + std::to_string(r.status) + " (" +
               std::to_string(us / 1000.0) + " ms)");
  }

  void sendResponse(Response r, bool keepAlive) {
    logLine(r);
    // Status 0 closes the connection after this answer.
    keepAlive = keepAlive && r.status != 0;
    auto status = static_cast<http::status>(r.status);
    if (!r.file.empty()) {
      auto res = std::make_shared<http::response<RangeBody>>(status, 11);
      // A new descriptor per response, closed by RangeBody when the message goes; a file that
      // cannot be opened turns into a 500.
      res->body().fd = ::open(r.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (res->body().fd < 0) return sendJson(500, errorBody("Internal error"), keepAlive);
      res->body().offset = r.offset;
      res->body().length = r.length;
      res->set(http::field::content_type, r.contentType);
      // Api's headers are set after the content type, so one naming it replaces it.
      for (auto& [k, v] : r.headers) res->set(k, v);
      res->keep_alive(keepAlive);
      res->prepare_payload();
      write(res, keepAlive);
      return;
    }
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, r.contentType);
    for (auto& [k, v] : r.headers) res->set(k, v);
    res->body() = std::move(r.body);
    res->keep_alive(keepAlive);
    res->prepare_payload();
    write(res, keepAlive);
  }

  template <class Message>
  void write(std::shared_ptr<Message> res, bool keepAlive) {
    auto self = shared_from_this();
    stream_.expires_after(kUploadTimeout);
    http::async_write(stream_, *res, [self, res, keepAlive](beast::error_code ec, std::size_t) {
      // On error or a closing answer only the sending half is shut, so the client can still read
      // all that was sent; with linger_ set, its unread body is then drained.
      if (ec || !keepAlive) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        if (!ec && self->linger_) self->drain(0);
        return;
      }
      // Parsers of the finished request are dropped before the next header is read.
      self->stringParser_.reset();
      self->fileParser_.reset();
      self->readHeader();
    });
  }

  // Reads and discards up to 64 KiB at a time, each read under a 5-second deadline, and closes
  // once more than 64 MiB have come, on any error or on timeout; the buffer is allocated on first
  // use.
  void drain(std::uint64_t total) {
    constexpr std::uint64_t kDrainLimit = 64ull << 20;
    if (total > kDrainLimit) return close();
    if (!drainBuffer_) drainBuffer_ = std::make_unique<std::array<char, 65536>>();
    stream_.expires_after(std::chrono::seconds(5));
    auto self = shared_from_this();
    stream_.async_read_some(asio::buffer(*drainBuffer_), [self, total](beast::error_code ec, std::size_t n) {
      if (ec) return self->close();
      self->drain(total + n);
    });
  }

  Shared& shared_;
  bool linger_ = false;
  std::unique_ptr<std::array<char, 65536>> drainBuffer_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string peer_;
  std::string local_;
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<http::string_body>> stringParser_;
  std::optional<http::request_parser<http::file_body>> fileParser_;
  Request request_;
  bool keepAlive_ = true;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace

struct HttpServer::Impl {
  Api& api;
  ServiceConfig config;
  // Concurrency hint 1: a single thread runs this context, so its handlers never run at the same
  // time.
  asio::io_context ioc{1};
  // Only when the config names no shared pool; declared before `work`,
  // which must close first.
  std::unique_ptr<WorkerPool> ownWorkers;
  WorkerPool::Group work;
  tcp::acceptor acceptor{ioc};
  Shared shared;
  std::thread thread;
  std::uint16_t port = 0;
  // Weak pointers, so the registry never keeps a session alive; owner_less still orders them after
  // they expire.
  std::set<std::weak_ptr<HttpSession>, std::owner_less<std::weak_ptr<HttpSession>>> sessions;
  asio::steady_timer cleanup{ioc};

  void scheduleCleanup() {
    // Zero or less turns periodic clean-up off.
    if (config.blobCleanupMinutes <= 0) return;
    cleanup.expires_after(std::chrono::minutes(config.blobCleanupMinutes));
    cleanup.async_wait([this](beast::error_code ec) {
      if (ec) return;
      // Clean-up runs on the pool, not the I/O thread, and its failures are only logged.
      work.post([this] {
        try {
          if (auto removed = api.removeUnreferencedFiles()) {
            log::info("[PLATFORM] removed " + std::to_string(removed) + " stored files no item names");
          }
        } catch (const std::exception& e) {
          log::warn(std::string("[PLATFORM] file clean-up failed: ") + e.what());
        }
      });
      // The timer is rearmed at once, so runs are spaced from each firing; cancel in stop() ends
      // the chain through the error check above.
      scheduleCleanup();
    });
  }

  // The private pool gets at least one thread: workerThreads 0 or -3 gives 1. shared is built from
  // the config member, declared earlier, so member order matters.
  Impl(Api& a, const ServiceConfig& c)
      : api(a),
        config(c),
        ownWorkers(c.workers ? nullptr : std::make_unique<WorkerPool>(static_cast<unsigned>(std::max(1, c.workerThreads)))),
        work(c.workers ? *c.workers : *ownWorkers),
        shared{a, config, ioc, work, {}, {}, {}} {}

  void accept() {
    acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        // operation_aborted means stop() closed the acceptor, which ends the loop.
        if (ec == asio::error::operation_aborted) return;
        // Other accept errors are logged and accepting goes on.
        log::warn(std::string("[PLATFORM] accept failed: ") + ec.message());
      } else {
        socket.set_option(tcp::no_delay(true), ec);
        auto s = std::make_shared<HttpSession>(shared, std::move(socket));
        // Expired sessions are swept on each new connection, keeping the registry near the live
        // ones.
        for (auto it = sessions.begin(); it != sessions.end();) it = it->expired() ? sessions.erase(it) : std::next(it);
        sessions.insert(s);
        s->run();
      }
      accept();
    });
  }
};

HttpServer::HttpServer(Api& api, const ServiceConfig& config) : impl_(std::make_unique<Impl>(api, config)) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start() {
  auto& i = *impl_;
  beast::error_code ec;
  // The host must be an IP address literal; no names are resolved.
  auto address = asio::ip::make_address(i.config.host, ec);
  if (ec) throw std::runtime_error("invalid host address: " + i.config.host);
  tcp::endpoint endpoint(address, i.config.port);
  i.acceptor.open(endpoint.protocol());
  i.acceptor.set_option(asio::socket_base::reuse_address(true));
  i.acceptor.bind(endpoint, ec);
  if (ec) throw std::runtime_error("cannot listen on " + i.config.host + ":" + std::to_string(i.config.port) + ": " + ec.message());
  i.acceptor.listen(asio::socket_base::max_listen_connections);
  // Read back so a configured port of 0 reports the port the system chose.
  i.port = i.acceptor.local_endpoint().port();
  i.api.setNotify([&i](std::vector<Notice> notices) {
    // Notices may come from any thread; they are posted so the broadcast happens on the I/O
    // thread.
    asio::post(i.ioc, [&i, notices = std::move(notices)] { i.shared.hub.broadcast(notices); });
  });
  i.api.setBackground([&i](std::function<void()> job) {
    i.work.post([job = std::move(job)] {
      try {
        // An exception from a job is caught and logged here instead of leaving the worker.
        job();
      } catch (const std::exception& e) {
        log::warn(std::string("[PLATFORM] background work failed: ") + e.what());
      }
    });
  });
  i.accept();
  i.scheduleCleanup();
  // The thread starts last, once the first accept and timer wait are queued.
  i.thread = std::thread([&i] { i.ioc.run(); });
}

std::uint16_t HttpServer::port() const { return impl_->port; }

void HttpServer::stop() {
  auto& i = *impl_;
  // A thread that is not joinable means never started or stopped already, so stop() may run twice,
  // as the destructor does.
  if (!i.thread.joinable()) return;
  // Api loses its hooks first, so no new notices or background jobs arrive during shutdown.
  i.api.setNotify(nullptr);
  i.api.setBackground(nullptr);
  // Acceptor, timer and sessions are used only on the I/O thread, so their closing is posted
  // there.
  asio::post(i.ioc, [&i] {
    beast::error_code ec;
    i.acceptor.close(ec);
    i.cleanup.cancel();
    for (auto& w : i.sessions) {
      if (auto s = w.lock()) s->close();
    }
    i.shared.hub.closeAll();
  });
  // Jobs already handed over finish, as the requests behind them were
  // accepted; then none of this server's jobs can start any more.
  i.work.waitIdle();
  i.work.close();
  // Stopping the context drops handlers still queued, such as responses posted by the last jobs;
  // then the thread can be joined.
  i.ioc.stop();
  i.thread.join();
}

}  // namespace q::server
