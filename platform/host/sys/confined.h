// The one way the host layer reaches a path: beneath a folder it holds open, following
// no link. A drive folder, its state area, an image's folder of host data and a preview
// folder may all come from someone else, who can leave links, FIFOs and devices in them
// or swap a folder for a link between two calls; so every open, listing, creation,
// rename, link and removal of a path beneath them goes through these calls, which reach
// it from a descriptor of the folder it lies in (`openat2` with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, or a walk with O_NOFOLLOW at each step where the kernel lacks it)
// and act on the last name with the *at calls. A path beneath no such folder is refused.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/host/sys/fd.h"

namespace host::sys {

// ---- Beneath a directory descriptor --------------------------------------------------

// Opens `relative` ('/' between names; no empty name, no "." or "..", no leading '/')
// beneath the folder `dirFd`, following no link on the way or as the last name (with
// O_PATH | O_NOFOLLOW a last name that is a link gives the link itself). An empty
// `relative` opens the folder itself again. The descriptor is close-on-exec. -1 with
// errno: ELOOP for a link, EXDEV for a way out, EACCES for a name that is no name.
int OpenBeneath(int dirFd, std::string_view relative, int flags, mode_t mode = 0);

// ---- The folders paths are reached beneath --------------------------------------------

// Makes `path` (a canonical host path, no link in it: a folder the user gave) a folder
// paths are reached beneath, from a descriptor opened now. False with errno when it is no
// folder.
bool AddRoot(const std::string& path);
// The same from a descriptor the caller opened (taken over), for a folder it reached
// safely itself (an image's folder of host data, made beside the image).
void AddRoot(const std::string& path, Fd folder);
void RemoveRoot(const std::string& path);
void ClearRoots();

// True when `path` is `root` or lies beneath it: the root's path followed by a '/'
// (a sibling whose name starts with the root's name is not inside).
bool Inside(std::string_view path, std::string_view root);

// ---- Host paths, each reached beneath the innermost folder added that holds it --------
// Each returns what its system call returns (-1 with errno); a path beneath no folder
// added fails with EACCES.

int Open(const std::string& hostPath, int flags, mode_t mode = 0);
// The path's own status, a link's as a link (never followed).
int Lstat(const std::string& hostPath, struct stat& st);
int Mkdir(const std::string& hostPath, mode_t mode);
int Rmdir(const std::string& hostPath);
int Unlink(const std::string& hostPath);
int Rename(const std::string& from, const std::string& to);
// Rename without replacing: EEXIST when `to` exists.
int RenameNoReplace(const std::string& from, const std::string& to);
int Link(const std::string& from, const std::string& to);
// A listing of a folder; null with errno.
DIR* OpenDirectory(const std::string& hostPath);
// A regular file opened to read without blocking (a FIFO, socket, device or link is
// refused with EACCES, ELOOP), for the files the state area holds.
int OpenRegular(const std::string& hostPath, int flags);

// ---- Files put in place ---------------------------------------------------------------

// Puts `bytes` in place as `target`, in the order that leaves the old file or the new one
// whole after a kill or a power cut: written to a new file beside it, flushed, renamed
// over it, the folder flushed. False with `error` (an errno) when a step fails; the new
// file is then removed.
bool PutFile(const std::string& target, std::string_view bytes, mode_t mode, int& error);
// Flushes the entries of the folder a host path lies in.
bool SyncParent(const std::string& hostPath);

// PutFile's order in a folder the caller holds open: `name` (one name, no '/') put in
// place beneath `folderFd`.
bool PutFileAt(int folderFd, const std::string& name, std::string_view bytes, mode_t mode,
               int& error);

// True when a folder added holds `hostPath` (it is reached beneath that folder).
bool Beneath(const std::string& hostPath);

// For the tests: the O_NOFOLLOW walk instead of openat2, as on a kernel without it.
void UseWalk(bool walk);

// ---- Files whose bytes come on first use ------------------------------------------------
// A folder may hold stubs: files of their real size whose bytes are not there yet (an
// image drive's cache, filled from its image). Beneath a folder marked with AddFillRoot,
// Open and OpenRegular (the path), Link and Rename (the source) call the hook first,
// which fills the path in place if it is a stub (with `tree`, for a rename, every stub
// beneath it too). A hook that fails makes the call fail with its errno. No folder
// marked: nothing is called, nothing is looked up.
using FillHook = int (*)(const std::string& hostPath, bool tree);  // 0, or -1 with errno
void SetFillHook(FillHook hook);
void AddFillRoot(const std::string& path);
void RemoveFillRoot(const std::string& path);

// ---- Access checks ---------------------------------------------------------------------

// access(2) of a host path beneath the innermost folder added that holds it, following no
// link: `mode` as access takes it (F_OK, W_OK, ...), checked with the real ids. A link as
// the last name is the link itself. -1 with errno; EACCES beneath no folder added.
int Access(const std::string& hostPath, int mode);

// A name for a temporary file no one else can guess: `prefix` and `hexDigits` (at most
// 16) random hex digits. Made by the one random source of the host layer.
std::string TemporaryName(const char* prefix, int hexDigits);

}  // namespace host::sys
