#include "server/tests/harness.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace qt {

namespace beast = boost::beast;
namespace bhttp = beast::http;

// stream is empty until the first send and after any failure. buffer keeps bytes read past one
// reply for the next read on the same connection.
struct Client::Impl {
  boost::asio::io_context ioc;
  std::optional<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
};

Client::Client(std::uint16_t port, std::string token)
    : impl_(std::make_unique<Impl>()), port_(port), token(std::move(token)) {}
Client::~Client() = default;

namespace {
// Any verb that is not listed falls back to GET.
bhttp::verb toBeast(http::verb v) {
  switch (v) {
    case http::verb::get: return bhttp::verb::get;
    case http::verb::post: return bhttp::verb::post;
    case http::verb::put: return bhttp::verb::put;
    case http::verb::delete_: return bhttp::verb::delete_;
    case http::verb::patch: return bhttp::verb::patch;
  }
  return bhttp::verb::get;
}
}  // namespace

Reply Client::send(http::verb method, const std::string& target, const std::string& body,
                   std::vector<std::pair<std::string, std::string>> headers) {
  // 11 means HTTP/1.1.
  bhttp::request<bhttp::string_body> req(toBeast(method), target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  req.keep_alive(true);
  if (!token.empty()) req.set("x-access-token", token);
  bool typed = false;
  for (auto& [k, v] : headers) {
    req.set(k, v);
    typed = typed || beast::iequals(k, "content-type");
  }
  // A content-type the caller passed is kept. Otherwise a non-empty body is sent as
  // application/json.
  if (!typed && !body.empty()) req.set(bhttp::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  auto& i = *impl_;
  // If a kept-alive connection has been closed by the service, the first attempt fails, and the
  // second runs on a new connection. A second failure is rethrown to the caller.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      if (!i.stream) {
        i.stream.emplace(i.ioc);
        i.stream->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
        i.buffer.clear();
      }
      try {
        bhttp::write(*i.stream, req);
      } catch (const std::exception&) {
        // The service may refuse before reading the whole body; its answer
        // is still waiting to be read.
      }
      bhttp::response_parser<bhttp::string_body> parser;
      // Reply bodies of up to 1 << 32 bytes (4 GiB) are accepted.
      parser.body_limit(1ull << 32);
      bhttp::read(*i.stream, i.buffer, parser);
      auto& res = parser.get();
      Reply reply;
      reply.status = static_cast<int>(res.result_int());
      for (auto& f : res) {
        std::string name(f.name_string());
        // Names are stored in lower case, so lookups such as header("sha256-hash") work however
        // the service spelled them.
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        reply.headers[name] = std::string(f.value());
      }
      reply.body = std::move(res.body());
      // When the service asks to close, the connection is dropped, so the next send opens a new
      // one.
      if (!res.keep_alive()) i.stream.reset();
      return reply;
    } catch (const std::exception&) {
      i.stream.reset();
      i.buffer.clear();
      if (attempt == 1) throw;
    }
  }
  return {};
}

Reply Client::upload(const std::string& path, const std::string& fileName, const std::string& content,
                     const std::string& contentType, std::vector<std::pair<std::string, std::string>> headers) {
  // The boundary has 16 random hex characters, so content that happens to contain a fixed marker
  // cannot end the part early.
  std::string boundary = "----qtest" + q::ids::randomHex(16);
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
                     "\"\r\nContent-Type: " + contentType + "\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
  headers.push_back({"content-type", "multipart/form-data; boundary=" + boundary});
  return send(http::verb::post, "/api/" + path, body, headers);
}

}  // namespace qt
