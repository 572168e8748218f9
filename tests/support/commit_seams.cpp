// The commit seams of the test builds: TRK_TEST_COMMIT_STOP_AT=N kills the process
// (SIGKILL) at the Nth step of a commit, a recovery or an undo, and
// TRK_TEST_COMMIT_FAIL_AT=N makes the Nth step fail as a full disk would. Linked into
// the test programs and into trksetup-seams, the program the tests kill; the shipped
// trksetup reads no such variable.
#include <signal.h>

#include <cerrno>
#include <cstdlib>

#include "platform/host/journal.h"

namespace {

bool SeamFromEnvironment() {
    // Counted from the first step a seam sees, again whenever the seams change.
    static long count = 0, lastStop = 0, lastFail = 0;
    const char* stop = std::getenv("TRK_TEST_COMMIT_STOP_AT");
    const char* fail = std::getenv("TRK_TEST_COMMIT_FAIL_AT");
    long stopAt = stop ? std::atol(stop) : 0;
    long failAt = fail ? std::atol(fail) : 0;
    if (stopAt != lastStop || failAt != lastFail) count = 0;
    lastStop = stopAt;
    lastFail = failAt;
    if (stopAt == 0 && failAt == 0) return true;
    ++count;
    if (count == stopAt) raise(SIGKILL);
    if (count == failAt) {
        errno = ENOSPC;
        return false;
    }
    return true;
}

// Installed before main, as an object file linked whole into each program that has it.
[[maybe_unused]] const bool installed = (host::SetCommitSeam(SeamFromEnvironment), true);

}  // namespace
