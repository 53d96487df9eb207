/*
 * Counts the descriptors still free as the soft RLIMIT_NOFILE limit less the entries listed under
 * /proc/self/fd.
 */
#include "platform/descriptors.h"

#include <dirent.h>
#include <sys/resource.h>

namespace gv::platform {

u64 DescriptorLimit() {
  rlimit limit{};
  // An unlimited or unreadable limit counts as the largest u64.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return ~0ull;
  return static_cast<u64>(limit.rlim_cur);
}

u64 FreeDescriptors() {
  const u64 limit = DescriptorLimit();
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  u64 open = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++open;
  }
  closedir(dir);
  // The listing counted its own descriptor, which is closed again.
  if (open > 0) --open;
  // Clamped to 0, so more open descriptors than the limit cannot wrap.
  return open >= limit ? 0 : limit - open;
}

}  // namespace gv::platform
