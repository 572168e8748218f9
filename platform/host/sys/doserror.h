// The DOS error a failed host call stands for.
#pragma once

namespace host::sys {

// The DOS error code for an errno: a missing file ERROR_FILE_NOT_FOUND, a missing folder
// on the way ERROR_PATH_NOT_FOUND, no descriptor left (EMFILE, ENFILE)
// ERROR_TOO_MANY_OPEN_FILES, anything else ERROR_ACCESS_DENIED.
int DosErrorOf(int errnoValue);

}  // namespace host::sys
