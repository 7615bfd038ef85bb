// Sending a request and reading its answer over an established stream, with
// progress; the same steps for the plain and the TLS stream, instantiated in
// http_exchange_plain.cpp, http_send_tls.cpp and http_receive_tls.cpp.
#pragma once
#include <algorithm>

#include "platform/http_connection.hpp"

namespace q::detail {

template <class Stream>
Task<void> send(Stream& stream, Connection& conn, BeastRequest& req, const HttpOptions& opts, std::uint64_t* sent) {
  // Upload with progress: the serializer writes piece by piece.
  http::request_serializer<http::string_body> sr(req);
  const std::uint64_t total = req.body().size();
  std::uint64_t headerBytes = 0;
  bool headerDone = false;
  std::uint64_t written = 0;
  // The time limit runs from the last progress, so a large transfer that
  // keeps moving is never cut off.
  const auto limit = std::chrono::milliseconds(opts.timeoutMs);
  while (!sr.is_done()) {
    std::size_t n = co_await http::async_write_some(stream, sr, asio::use_awaitable);
    conn.lowest().expires_after(limit);
    written += n;
    *sent = written;
    if (!headerDone && sr.is_header_done()) {
      headerDone = true;
      headerBytes = written;
    }
    if (opts.uploadProgress && total > 0 && headerDone) {
      opts.uploadProgress(std::min<std::uint64_t>(written - std::min(written, headerBytes), total), total);
    }
  }
}

template <class Stream>
Task<HttpResponse> receive(Stream& stream, Connection& conn, const HttpOptions& opts, bool* keepAlive) {
  const auto limit = std::chrono::milliseconds(opts.timeoutMs);
  http::response_parser<http::string_body> parser;
  parser.body_limit(opts.maxResponseBytes);
  co_await http::async_read_header(stream, conn.buffer, parser, asio::use_awaitable);
  const std::uint64_t expected = parser.content_length() ? *parser.content_length() : 0;
  while (!parser.is_done()) {
    co_await http::async_read_some(stream, conn.buffer, parser, asio::use_awaitable);
    conn.lowest().expires_after(limit);
    if (opts.downloadProgress) opts.downloadProgress(parser.get().body().size(), expected);
  }
  auto res = parser.release();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    out.headers[name] = std::string(field.value());
  }
  out.body = std::move(res.body());
  *keepAlive = res.keep_alive();
  co_return out;
}

}  // namespace q::detail
