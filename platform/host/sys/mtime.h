// A file's modification time as one number, to compare stamps by.
#pragma once

#include <sys/stat.h>

namespace host::sys {

// The modification time of `st` in nanoseconds since the epoch.
inline long long MtimeOf(const struct stat& st) {
    return static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

}  // namespace host::sys
