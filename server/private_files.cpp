#include "server/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

namespace q::server {

namespace fs = std::filesystem;

void makePrivateDir(const fs::path& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
}

int openPrivate(const fs::path& file, int flags) {
  int fd = ::open(file.c_str(), flags | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  // The umask may have taken owner bits off; the mode is set, not masked.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

void writePrivateFile(const fs::path& file, std::string_view text) {
  int fd = openPrivate(file, O_WRONLY | O_EXCL);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "create " + file.string());
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      throw std::system_error(err, std::generic_category(), "write " + file.string());
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void tightenTree(const fs::path& dir) {
  auto tighten = [](const fs::path& p, const fs::file_status& st) {
    std::error_code ec;
    if (fs::is_directory(st)) {
      if (st.permissions() != fs::perms::owner_all) fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ec);
    } else if (fs::is_regular_file(st)) {
      auto mode = st.permissions() & (fs::perms::owner_read | fs::perms::owner_write);
      if (st.permissions() != mode) fs::permissions(p, mode, fs::perm_options::replace, ec);
    }
  };
  std::error_code ec;
  tighten(dir, fs::symlink_status(dir, ec));
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    tighten(it->path(), it->symlink_status(ec));
  }
}

}  // namespace q::server
