// KERNEL's file calls over the host: OpenFile with its flags, the bare-name search, the
// file prompt, the _l* calls on the open handles, the Windows and system directories,
// and DOS directory creation.
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/host/drive.h"
#include "platform/host/internal.h"
#include "platform/winapi.h"

namespace {

// Answers DOS and Windows file calls from host files, turning names into host resolutions and host
// results into DOS error codes. An open runs from OpenFile through TryOpen and, unless it creates,
// Find. What comes back is one Attempt: its outcome decides whether the prompt hook may ask for
// another round, and its path and error go into the caller's record. Directory searches live in a
// small fixed table; the caller's find_t carries the slot and serial that lead back to it, so
// _dos_findfirst has to fill the block before _dos_findnext can use it.
enum class Outcome { Opened, NotFound, Failed };

// Starts as a failure without a DOS error, so an early return sets only what differs. dosPath is a
// view into the Resolved passed along with the attempt and has to be used before that object is
// resolved into again.
struct Attempt {
    Outcome outcome = Outcome::Failed;
    int handle = HFILE_ERROR;
    int dosError = DOS_OK;
    std::string_view dosPath;  // of the resolution the attempt was made with
};

// Clearing the record first gives the path its terminator, because the copy stops one byte short
// of the array. A path on A: or B: leaves fFixedDisk at 0, C: or later gives 1, and an attempt
// without a path leaves the name empty.
void FillRecord(OFSTRUCT* record, const Attempt& attempt) {
    std::memset(record, 0, sizeof *record);
    record->cBytes = static_cast<BYTE>(sizeof *record);
    record->nErrCode = static_cast<WORD>(attempt.dosError);
    if (!attempt.dosPath.empty()) {
        record->fFixedDisk = attempt.dosPath[0] >= 'C' ? 1 : 0;
        std::memcpy(record->szPathName, attempt.dosPath.data(),
                    std::min(attempt.dosPath.size(), sizeof record->szPathName - 1));
    }
}

// The file a name stands for when it is opened rather than created: a bare name is
// looked for along the search path, any other name is taken as it stands.
Attempt Find(const char* name, host::Resolved& found) {
    Attempt attempt;
    const host::Installed& state = host::State();
    if (host::IsBareName(name)) {
        // The first regular file wins in this order, so one in the current directory hides its
        // namesake in the Windows directory.
        std::vector<const host::DosPath*> directories = {&state.current, &state.windows,
                                                         &state.system, &state.program};
        for (const host::DosPath& entry : state.searchPath) directories.push_back(&entry);
        bool valid = false;
        for (const host::DosPath* directory : directories) {
            host::DosPath path;
            // A name that does not parse, or leaves no parts, ends the loop instead of moving to
            // the next directory. On the first round valid is then still false, so the result is
            // Failed and OpenFile does not prompt.
            if (!host::ParseDosPath(name, *directory, path) || path.parts.empty()) break;
            valid = true;
            // A directory or special file of the wanted name does not end the search, since a
            // later directory may hold a regular file.
            if (host::Resolve(path, found) == host::PathStatus::Ok && found.exists &&
                !found.isDirectory && !found.isOther) {
                attempt.outcome = Outcome::Opened;
                attempt.dosPath = found.dos;
                return attempt;
            }
        }
        attempt.outcome = valid ? Outcome::NotFound : Outcome::Failed;
        attempt.dosError = valid ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        return attempt;
    }
    switch (host::ResolveText(name, found)) {
        case host::PathStatus::Ok:
            attempt.dosPath = found.dos;
            if (!found.exists) {
                attempt.outcome = Outcome::NotFound;
                attempt.dosError = ERROR_FILE_NOT_FOUND;
            } else if (found.isDirectory || found.isOther) {
                // Only regular files are files: a FIFO, a socket or a device is none.
                attempt.dosError = ERROR_ACCESS_DENIED;
            } else {
                attempt.outcome = Outcome::Opened;
            }
            return attempt;
        // The outcome stays Failed here, unlike in the cases below, so OF_PROMPT brings up no
        // prompt.
        case host::PathStatus::Invalid:
            attempt.dosError = ERROR_PATH_NOT_FOUND;
            return attempt;
        case host::PathStatus::NoDrive:
            attempt.outcome = Outcome::NotFound;  // the disk may yet be inserted
            attempt.dosError = ERROR_INVALID_DRIVE;
            return attempt;
        case host::PathStatus::Outside:
        case host::PathStatus::NoDirectory:
            attempt.outcome = Outcome::NotFound;
            attempt.dosError = ERROR_PATH_NOT_FOUND;
            return attempt;
    }
    return attempt;
}

// `file` receives the resolution the attempt names.
Attempt TryOpen(const char* name, UINT flags, host::Resolved& file) {
    unsigned access = flags & 3u;
    // The share mode is a three-bit field and is compared whole: OF_SHARE_DENY_READ is 0x30 and
    // contains the 0x10 of OF_SHARE_EXCLUSIVE, yet is not exclusive.
    bool exclusive = (flags & 0x70u) == OF_SHARE_EXCLUSIVE;
    Attempt attempt;
    if (flags & OF_CREATE) {
        host::PathStatus status = host::ResolveText(name, file);
        if (status != host::PathStatus::Ok || file.isDirectory || file.isOther) {
            attempt.dosError =
                status == host::PathStatus::Ok ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND;
            return attempt;
        }
        attempt.dosPath = file.dos;
    } else {
        attempt = Find(name, file);
        if (attempt.outcome != Outcome::Opened) return attempt;
    }
    // Tested before anything is opened or created, so a path too long for the record and its
    // terminator is refused without leaving a new file behind.
    if (attempt.dosPath.size() >= sizeof(OFSTRUCT{}.szPathName)) {
        attempt.outcome = Outcome::Failed;
        attempt.dosError = ERROR_PATH_NOT_FOUND;
        return attempt;
    }
    // Comes ahead of the access check, so an existence test succeeds even when both access bits
    // are set.
    if ((flags & OF_EXIST) && !(flags & OF_CREATE)) {
        // A test only: nothing is opened, nothing is held.
        attempt.outcome = Outcome::Opened;
        attempt.handle = host::NextFreeHandle();
        return attempt;
    }
    if (access == 3) {
        attempt.outcome = Outcome::Failed;
        attempt.dosError = ERROR_INVALID_ACCESS;
        return attempt;
    }
    int error = 0;
    int handle = host::OpenHostFile(file, access, (flags & OF_CREATE) != 0, exclusive, error);
    if (handle == HFILE_ERROR) {
        attempt.outcome = Outcome::Failed;
        attempt.dosError = error;
        return attempt;
    }
    attempt.outcome = Outcome::Opened;
    attempt.handle = handle;
    // With OF_CREATE the file really is created and then closed again; the caller gets a handle
    // number that is no longer open.
    if (flags & OF_EXIST) {
        host::CloseHandle(handle);
    }
    return attempt;
}

}  // namespace

// Tries again as long as the attempt ends in NotFound, OF_PROMPT is set and the hook returns true.
// The record describes the latest attempt, also when HFILE_ERROR is returned.
HFILE OpenFile(LPCSTR name, OFSTRUCT* record, UINT flags) {
    OFSTRUCT scratch;
    if (record == nullptr) record = &scratch;
    if (name == nullptr) {
        Attempt none;
        none.dosError = ERROR_FILE_NOT_FOUND;
        FillRecord(record, none);
        return HFILE_ERROR;
    }
    // The resolution of the open before: its strings' room serves again.
    static host::Resolved file;
    for (;;) {
        Attempt attempt = TryOpen(name, flags, file);
        // Copies the path out of the shared resolution before the hook runs or another round
        // overwrites it.
        FillRecord(record, attempt);
        if (attempt.outcome == Outcome::Opened) return attempt.handle;
        if (attempt.outcome != Outcome::NotFound || !(flags & OF_PROMPT)) return HFILE_ERROR;
        host::FilePromptHook hook = host::State().promptHook;
        if (hook == nullptr || !hook(name)) return HFILE_ERROR;
    }
}

UINT _lread(HFILE file, void* buffer, UINT count) { return host::ReadHandle(file, buffer, count); }

UINT _lwrite(HFILE file, const void* buffer, UINT count) {
    return host::WriteHandle(file, buffer, count);
}

LONG _llseek(HFILE file, LONG offset, int origin) { return host::SeekHandle(file, offset, origin); }

HFILE _lclose(HFILE file) { return host::CloseHandle(file) ? 0 : HFILE_ERROR; }

namespace {

// Success returns the length without the terminator, a short or null buffer the size with it, and
// then nothing is written. For a text of 10 characters, size 10 returns 11 and size 11 returns 10.
UINT CopyDirectory(const std::string& text, LPSTR buffer, UINT size) {
    UINT length = static_cast<UINT>(text.size());
    if (buffer == nullptr || size <= length) return length + 1;  // the size it needs
    std::memcpy(buffer, text.c_str(), length + 1);
    return length;
}

}  // namespace

UINT GetWindowsDirectory(LPSTR buffer, UINT size) {
    return CopyDirectory(host::Config().windowsDir, buffer, size);
}

UINT GetSystemDirectory(LPSTR buffer, UINT size) {
    return CopyDirectory(host::Config().systemDir, buffer, size);
}

int DosCreateDirectory(LPCSTR path) {
    if (path == nullptr) return ERROR_PATH_NOT_FOUND;
    host::Resolved target;
    switch (host::ResolveText(path, target)) {
        case host::PathStatus::Ok: break;
        case host::PathStatus::Outside: return ERROR_ACCESS_DENIED;
        default: return ERROR_PATH_NOT_FOUND;
    }
    if (target.exists || target.isRoot) return ERROR_ACCESS_DENIED;
    // A path of 127 characters still passes and one of 128 does not.
    if (target.dos.size() > 127) return ERROR_PATH_NOT_FOUND;
    return host::CreateHostDirectory(target);
}

namespace host {

int CreateHostDirectory(const Resolved& target) {
    Drive* drive = DriveOf(target.drive);
    if (drive == nullptr || drive->ReadOnly() || !drive->TakesNewEntries(target.hostParent))
        return ERROR_ACCESS_DENIED;
    return drive->MakeDirectory(target);
}

}  // namespace host

namespace {

// The searches in progress; a search whose slot was taken by later ones has ended.
struct Search {
    // 0 marks a free slot; running searches get their number from g_lastSerial.
    uint32_t serial = 0;
    std::vector<host::FoundEntry> entries;
    size_t next = 0;
};
constexpr size_t kSearches = 8;
Search g_searches[kSearches];
uint32_t g_lastSerial = 0;

// The serial copied into find_t must match the one in the slot. If a later search has taken the
// slot, the older block gets ERROR_NO_MORE_FILES instead of the other search's entries.
unsigned NextFound(find_t* result) {
    uint32_t serial = 0;
    std::memcpy(&serial, result->reserved + 4, sizeof serial);
    // The cast keeps a negative char from becoming a huge index, and the remainder keeps any byte
    // within the table.
    Search& search = g_searches[static_cast<unsigned char>(result->reserved[0]) % kSearches];
    if (serial == 0 || search.serial != serial || search.next >= search.entries.size()) {
        if (serial != 0 && search.serial == serial) search = Search{};  // done: the slot is free
        return ERROR_NO_MORE_FILES;
    }
    const host::FoundEntry& entry = search.entries[search.next++];
    result->attrib = entry.directory ? _A_SUBDIR : _A_NORMAL;
    result->wr_time = 0;
    result->wr_date = 0;
    result->size = 0;
    std::memcpy(result->name, entry.name, sizeof result->name);
    return DOS_OK;
}

}  // namespace

// Reads the whole listing at once and hands out its first entry through NextFound. Free slots have
// serial 0 and so are chosen first. With none free, eight searches numbered 1 to 8 fill slots 0 to
// 7, and a ninth takes slot 0 and ends search 1.
unsigned _dos_findfirst(LPCSTR pattern, unsigned attributes, find_t* result) {
    if (pattern == nullptr || result == nullptr) return ERROR_PATH_NOT_FOUND;
    std::memset(result, 0, sizeof *result);
    // The slot of the oldest search, or of one that ended.
    size_t slot = 0;
    for (size_t i = 0; i < kSearches; ++i)
        if (g_searches[i].serial < g_searches[slot].serial) slot = i;
    Search& search = g_searches[slot];
    // Serial 0 stays in place until there are entries to return, so a failed or empty search
    // leaves the slot free.
    search = Search{};
    int error = host::SearchDirectory(pattern, (attributes & _A_SUBDIR) != 0, search.entries);
    if (error != DOS_OK) return static_cast<unsigned>(error);
    if (search.entries.empty()) return ERROR_NO_MORE_FILES;
    search.serial = ++g_lastSerial;
    result->reserved[0] = static_cast<char>(slot);
    std::memcpy(result->reserved + 4, &search.serial, sizeof search.serial);
    return NextFound(result);
}

unsigned _dos_findnext(find_t* result) {
    if (result == nullptr) return ERROR_NO_MORE_FILES;
    return NextFound(result);
}
