// Error types of the platform client. Each carries a type name and a message;
// its text is "Name: message", or the message alone when the name is empty.
#pragma once
#include <stdexcept>
#include <string>

namespace q {

class ApiError : public std::runtime_error {
 public:
  ApiError(std::string name, std::string message);
  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }
  // The text form; what() answers the same.
  std::string text() const { return what(); }

 private:
  std::string name_;
  std::string message_;
};

#define Q_DECLARE_API_ERROR(Type)                                            \
  class Type : public ApiError {                                             \
   public:                                                                   \
    explicit Type(std::string message = {}) : ApiError(#Type, std::move(message)) {} \
  };

Q_DECLARE_API_ERROR(InvalidArgumentException)
Q_DECLARE_API_ERROR(InvalidStateException)
Q_DECLARE_API_ERROR(RuntimeException)
Q_DECLARE_API_ERROR(LoaderException)
Q_DECLARE_API_ERROR(QuotaExceededException)
Q_DECLARE_API_ERROR(AccessDeniedException)

#undef Q_DECLARE_API_ERROR

// A readable message from any exception pointer (for logs and notices).
std::string describeException(std::exception_ptr error);

}  // namespace q
