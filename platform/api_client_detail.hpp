// What the ApiClient's files share: path segments, progress and the call
// that answers a file.
#pragma once
#include <cstdint>
#include <string>

#include "core/task.hpp"
#include "platform/api_client.hpp"

namespace q::detail {

std::string encodeSegment(const std::string& s);
// "/" and the segment, encoded.
std::string seg(const std::string& s);
int percentOf(std::uint64_t loaded, std::uint64_t total);
// A request whose answer must be a file.
Task<BinaryResult> binaryCall(ApiClient* client, std::string method, std::string path, const ExecuteOptions& given);
std::string withQuery(std::string path, const std::string& query);

}  // namespace q::detail

// Only the client's own files include this header.
namespace q {
using detail::binaryCall;
using detail::encodeSegment;
using detail::percentOf;
using detail::seg;
using detail::withQuery;
}  // namespace q
