/*
 * Builds the text of an ApiError from its type name and message, and turns any captured exception
 * into readable text for logs.
 */
#include "core/errors.hpp"

namespace q {

namespace {
std::string formatText(const std::string& name, const std::string& message) {
  return name.empty() ? message : name + ": " + message;
}
}  // namespace

ApiError::ApiError(std::string name, std::string message)
    : std::runtime_error(formatText(name, message)), name_(std::move(name)), message_(std::move(message)) {}

std::string describeException(std::exception_ptr error) {
  // A null pointer gives an empty string, and anything not derived from std::exception gives
  // "unknown error".
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace q
