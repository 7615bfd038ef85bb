// The embedded storage: one SQLite database in WAL mode with full sync, so a
// commit that returned survives a killed process. The schema is versioned in
// the table `meta`; migrations run on open, each in its own transaction.
#pragma once
#include <filesystem>
#include <memory>

#include "server/store.hpp"

namespace q::server {

// Throws std::runtime_error when the database cannot be opened or migrated.
std::unique_ptr<Store> openSqliteStore(const std::filesystem::path& file);

}  // namespace q::server
