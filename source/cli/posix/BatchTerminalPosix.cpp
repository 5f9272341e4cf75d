#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>

#include "BatchConversion.h"

namespace quilvane {

bool StandardErrorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int FreeDescriptors() {
    rlimit limit{};
    // Counting the open ones below a high limit would take long and tell
    // nothing: so many are not needed.
    constexpr rlim_t kCounted = 4096;
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kCounted)
        return INT_MAX;
    int free = 0;
    for (int fd = 0; fd < static_cast<int>(limit.rlim_cur); ++fd)
        if (::fcntl(fd, F_GETFD) < 0) ++free;
    return free;
}

}  // namespace quilvane
