/*
 * Maps errno values to DOS error codes in one switch; a value without a case, 0 included, comes
 * back as ERROR_ACCESS_DENIED.
 */
#include "platform/host/sys/doserror.h"

#include <cerrno>

#include "platform/win/windef.h"

namespace host::sys {

int DosErrorOf(int errnoValue) {
    switch (errnoValue) {
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        default: return ERROR_ACCESS_DENIED;
    }
}

}  // namespace host::sys
