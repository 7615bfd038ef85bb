// Percent-encoding of URI components (paths segments, query values).
#pragma once
#include <string>
#include <string_view>

namespace q {

// Everything but unreserved characters (A-Z a-z 0-9 - _ . ~) as %XX.
std::string encodeUriComponent(std::string_view text);
// %XX sequences decoded, '+' as a blank; a stray '%' stays as it is.
std::string decodeUriComponent(std::string_view text);

}  // namespace q
