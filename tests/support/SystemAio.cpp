#include "tests/support/SystemAio.h"

#include <dirent.h>
#include <unistd.h>

namespace {
int ThreadCount() {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return 1;
    int n = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}
}  // namespace

namespace ZxTest {
void WaitForSystemAioHelpers() {
    // glibc's AIO helper threads wait a second for more work after their
    // last request (it cannot be made shorter). A fork in that second gives
    // the child a request queue that counts on a helper the child does not
    // have, and its AIO reads wait for ever. Bounded: a test may keep a
    // thread of its own across the fork.
    for (int i = 0; i < 3000 && ThreadCount() > 1; ++i) usleep(1000);
}
}  // namespace ZxTest
