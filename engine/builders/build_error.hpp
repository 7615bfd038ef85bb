// What every builder throws for input it cannot build from. The message
// says what was wrong, in words a user of the editor understands.
#pragma once
#include <stdexcept>

namespace q::builders {

class BuildError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace q::builders
