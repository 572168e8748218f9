// Whole snapshots of a drive folder, to compare what a run left with what was there
// before: every directory and every file's bytes, by path relative to the folder. The
// host layer's own areas (.trksetup, at the root and at any mount point inside) are no
// part of the drive and are left out.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace testkit {

// Path -> bytes of a file, or "<dir>" for a directory.
using DriveSnapshot = std::map<std::string, std::string>;

DriveSnapshot SnapshotDrive(const std::filesystem::path& folder);

// The same of an image drive's cache, whose files the run did not read are stubs (no
// bytes written, none on disk): a stub is taken to hold its bytes in `stubsHold` (the
// volume the cache was read from).
DriveSnapshot SnapshotImageCache(const std::filesystem::path& folder, const DriveSnapshot& stubsHold);

// The first difference of two snapshots in words ("" when they are equal).
std::string SnapshotDifference(const DriveSnapshot& expected, const DriveSnapshot& actual);

// Files of a snapshot that hold neither their bytes in `a` nor in `b` (torn, or of no run).
int MixedFiles(const DriveSnapshot& a, const DriveSnapshot& b, const DriveSnapshot& actual);

// A sentinel folder beside a drive, as an attack must leave it: every entry with its kind,
// inode and bytes (a link's target), links never followed. Compared with
// SnapshotDifference.
DriveSnapshot SnapshotSentinel(const std::filesystem::path& folder);

// Copies a folder tree (for a fresh copy of one installation per round).
void CopyTree(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace testkit
