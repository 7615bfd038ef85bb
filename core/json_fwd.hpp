#pragma once
#include <nlohmann/json_fwd.hpp>

namespace q {
using Json = nlohmann::json;
}
