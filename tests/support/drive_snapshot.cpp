#include "tests/support/drive_snapshot.h"

#include <sys/stat.h>

#include "tests/support/fixture.h"

namespace testkit {

namespace fs = std::filesystem;

DriveSnapshot SnapshotDrive(const fs::path& folder) {
    DriveSnapshot snapshot;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::string relative = fs::relative(it->path(), folder).string();
        if (it->path().filename() == ".trksetup") {  // the drive's area, or a mount point's
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_directory()) snapshot[relative] = "<dir>";
        else snapshot[relative] = ReadHostFile(it->path());
    }
    return snapshot;
}

DriveSnapshot SnapshotImageCache(const fs::path& folder, const DriveSnapshot& stubsHold) {
    DriveSnapshot snapshot = SnapshotDrive(folder);
    for (auto& [relative, bytes] : snapshot) {
        struct stat st {};
        if (bytes == "<dir>" || lstat((folder / relative).c_str(), &st) != 0 || st.st_size == 0 ||
            st.st_blocks != 0)
            continue;
        auto held = stubsHold.find(relative);
        if (held != stubsHold.end() && held->second.size() == static_cast<size_t>(st.st_size))
            bytes = held->second;
    }
    return snapshot;
}

DriveSnapshot SnapshotSentinel(const fs::path& folder) {
    DriveSnapshot seen;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        struct stat st {};
        lstat(it->path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_ino) + " ";
        if (S_ISREG(st.st_mode)) what += ReadHostFile(it->path());
        if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path(), error).string();
        seen[fs::relative(it->path(), folder).string()] = what;
    }
    return seen;
}

std::string SnapshotDifference(const DriveSnapshot& expected, const DriveSnapshot& actual) {
    for (const auto& [path, bytes] : expected) {
        auto it = actual.find(path);
        if (it == actual.end()) return path + " is missing";
        if (it->second != bytes)
            return path + " differs (" + std::to_string(it->second.size()) + " bytes, expected " +
                   std::to_string(bytes.size()) + ")";
    }
    for (const auto& [path, bytes] : actual)
        if (expected.count(path) == 0) return path + " should not be there";
    return {};
}

int MixedFiles(const DriveSnapshot& a, const DriveSnapshot& b, const DriveSnapshot& actual) {
    int mixed = 0;
    for (const auto& [path, bytes] : actual) {
        auto inA = a.find(path), inB = b.find(path);
        bool fits = (inA != a.end() && inA->second == bytes) || (inB != b.end() && inB->second == bytes);
        if (!fits) ++mixed;
    }
    return mixed;
}

void CopyTree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                           fs::copy_options::overwrite_existing);
}

}  // namespace testkit
