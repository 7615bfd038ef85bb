// The built-in data-type table as the service answers it, and the rules that
// pick an uploaded file's data type and content type.
#pragma once
#include <string>

#include "core/json.hpp"

namespace q::server {

// List of data-type records: `_id`, `name`, `contentTypes`,
// `updateRequiresThumbRefresh`, `creatableEmpty`, `recursiveLoadStopsHere`,
// `inherits`, `fields`, `fieldSets`.
const Json& builtinDatatypes();
bool recursiveLoadStopsHere(const std::string& type);

// The content type of a file name by its extension ("" when unknown).
std::string mimeForFileName(const std::string& fileName);
// The data type for an upload: by content type, then by extension; "Binary"
// when neither is known.
std::string typeForUpload(const std::string& mimeType, const std::string& fileName);

}  // namespace q::server
