// The service's data folder holds sign-in codes, password hashes and users'
// files: everything in it is for the service's own OS user only, whatever
// the umask says (folders 0700, files 0600).
#pragma once
#include <filesystem>
#include <string_view>

namespace q::server {

// Makes the folder (with its missing parents) and sets it to 0700.
void makePrivateDir(const std::filesystem::path& dir);

// open(2) with O_CREAT and mode 0600 forced on the file it answers; -1 and
// errno as open(2) on failure.
int openPrivate(const std::filesystem::path& file, int flags);

// Writes the whole text to a new owner-only file; throws std::system_error.
void writePrivateFile(const std::filesystem::path& file, std::string_view text);

// Sets the folder and every folder below it to 0700 and takes every bit
// but the owner's read and write off the files (data written by earlier
// versions). Symbolic links are not followed.
void tightenTree(const std::filesystem::path& dir);

}  // namespace q::server
