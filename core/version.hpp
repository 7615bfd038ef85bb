// The product's version, shared by every program (--version, the service's
// identity answer). Kept in step with project() in the top CMakeLists.txt.
#pragma once

namespace q {
inline constexpr const char* kProductVersion = "26.5.5";
}
