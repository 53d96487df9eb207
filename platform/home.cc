/*
 * Finds the user's home directory: HOMEDRIVE plus HOMEPATH when both are set (even if empty), else
 * a nonempty HOME, else the password entry of the real user id. Only the first case fills `drive`;
 * both outputs are cleared first, so a false result leaves them empty.
 */
#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace gv::platform {

bool HomeDirectory(std::string* drive, std::string* path) {
  drive->clear();
  path->clear();
  const char* home_drive = std::getenv("HOMEDRIVE");
  const char* home_path = std::getenv("HOMEPATH");
  if (home_drive && home_path) {
    drive->assign(home_drive);
    path->assign(home_path);
    return true;
  }
  if (const char* home = std::getenv("HOME"); home && *home) {
    path->assign(home);
    return true;
  }
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // The buffer starts at the sysconf hint, or 16384 bytes when there is none, and doubles on
  // ERANGE: 16384, 32768 and so on up to 1 MiB. An ERANGE at that size falls through to the
  // failure check and returns false.
  std::vector<char> buffer(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    struct passwd pw;
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return false;
    path->assign(found->pw_dir);
    return true;
  }
}

}  // namespace gv::platform
