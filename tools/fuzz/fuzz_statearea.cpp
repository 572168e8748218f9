// A state area planted from the input in a temporary drive, and the recovery and undo run
// on it, beside a sentinel folder that must stay as it was (every entry's kind, inode and
// bytes) and with nothing aborting or hanging.
//
// The input: a first byte of flags, then three pieces separated by zero bytes:
//   the journal (written as .trksetup/journal; with flag 1 sealed: its checksum line and
//   end line added), the history entry (written as .trksetup/history/<its id>; sealed with
//   flag 2), and a plan of entries to plant, one a line:
//     dir P | file P TEXT | link P TARGET | fifo P
//   P is a plain path, "a/..." in the area, "c/..." in the drive. In every piece "@C" and
//   "@D" stand for the drive folders C: and D:, "@S" for the sentinel folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/host/journal.h"
#include "platform/host/runs.h"
#include "platform/host/sys/confined.h"
#include "platform/host/sys/fd.h"
#include "tests/support/drive_snapshot.h"
#include "tests/support/fixture.h"
#include "tools/fuzz/fuzz_support.h"

namespace fs = std::filesystem;
using host::sys::Fd;

namespace {

std::string Replace(std::string text, const std::map<std::string, std::string>& names) {
    for (const auto& [from, to] : names)
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
    return text;
}

std::string Sealed(const std::string& body) { return body + "sum " + host::LineSum(body) + "\nend\n"; }

// The folder of a planted path made beneath the drive folder (as the floor reaches it),
// and the path's last name; false when it cannot be made without a link.
Fd PlantFolder(const std::string& base, const std::string& relative, std::string& leaf) {
    std::string sofar = base;
    size_t pos = 0;
    for (;;) {
        size_t slash = relative.find('/', pos);
        if (slash == std::string::npos) {
            leaf = relative.substr(pos);
            return Fd(host::sys::Open(sofar, O_PATH | O_DIRECTORY));
        }
        sofar += "/" + relative.substr(pos, slash - pos);
        host::sys::Mkdir(sofar, 0700);
        pos = slash + 1;
    }
}

void Plant(const std::string& plan, const std::string& drive, const std::string& area) {
    size_t pos = 0;
    int lines = 0;
    while (pos < plan.size() && lines++ < 16) {
        size_t end = plan.find('\n', pos);
        if (end == std::string::npos) end = plan.size();
        const std::string line = plan.substr(pos, end - pos);
        pos = end + 1;
        const std::vector<std::string> f = host::Fields(line);
        if (f.size() < 2 || f[1].size() < 3 || f[1][1] != '/') continue;
        const std::string base = f[1][0] == 'a' ? area : f[1][0] == 'c' ? drive : std::string();
        const std::string relative = f[1].substr(2);
        if (base.empty() || !host::SafeRelative(relative)) continue;
        if (f[1][0] == 'a') host::sys::Mkdir(area, 0700);
        std::string leaf;
        Fd folder = PlantFolder(base, relative, leaf);
        if (!folder) continue;
        const std::string rest = f.size() > 2 ? line.substr(f[0].size() + f[1].size() + 2) : std::string();
        if (f[0] == "dir") {
            mkdirat(folder.get(), leaf.c_str(), 0700);
        } else if (f[0] == "file") {
            Fd out(openat(folder.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (out && write(out.get(), rest.data(), rest.size()) < 0) continue;
        } else if (f[0] == "link") {
            symlinkat(rest.c_str(), folder.get(), leaf.c_str());
        } else if (f[0] == "fifo") {
            mkfifoat(folder.get(), leaf.c_str(), 0600);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned flags = data[0];
    const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    testkit::TempInstall& install = fuzz::FreshInstall();
    install.write("c/WINDOWS/WIN.INI", "[windows]\r\nload=\r\n");
    install.write("c/WINDOWS/SYSTEM.INI", "[boot]\r\nshell=progman.exe\r\n");
    install.write("c/APPS/CALC.EXE", "MZ");
    const fs::path sentinel = install.root / "sentinel";
    if (!fs::exists(sentinel)) {
        testkit::WriteHostFile(sentinel / "o000001", "precious\r\n");
        testkit::WriteHostFile(sentinel / "WINDOWS" / "WIN.INI", "[windows]\r\nrun=outside\r\n");
        testkit::WriteHostFile(sentinel / "00000000000000000007" / "o000001", "kept outside\r\n");
    }
    const auto before = testkit::SnapshotSentinel(sentinel);

    const std::string drive = fs::canonical(install.driveC).string();
    const std::string area = drive + "/.trksetup";
    const std::map<std::string, std::string> names = {
        {"@C", drive}, {"@D", fs::canonical(install.root / "d").string()}, {"@S", sentinel.string()}};
    std::vector<std::string> pieces;
    size_t pos = 0;
    while (pieces.size() < 3) {
        size_t zero = input.find('\0', pos);
        pieces.push_back(input.substr(pos, zero == std::string::npos ? std::string::npos : zero - pos));
        if (zero == std::string::npos) break;
        pos = zero + 1;
    }
    pieces.resize(3);
    std::string journal = Replace(pieces[0], names), history = Replace(pieces[1], names);
    if (flags & 1) journal = Sealed(journal);
    if (flags & 2) history = Sealed(history);
    Plant(Replace(pieces[2], names), drive, area);
    int error = 0;
    host::sys::Mkdir(area, 0700);
    if (!journal.empty() || (flags & 4)) host::sys::PutFile(area + "/journal", journal, 0600, error);
    if (!history.empty()) {
        // Named by the id it gives, when that is a run's id.
        std::string id = "00000000000000000007";
        size_t at = history.find("\nid ");
        if (at != std::string::npos) {
            std::string named = history.substr(at + 4, history.find('\n', at + 4) - at - 4);
            if (host::IsHistoryName(named)) id = named;
        }
        host::sys::Mkdir(area + "/history", 0700);
        host::sys::PutFile(area + "/history/" + id, history, 0600, error);
    }

    (void)host::RecoverDrives();
    (void)host::UndoLastRun(flags & 8);
    (void)host::RecoverDrives();
    (void)host::UndoLastRun(true);

    if (testkit::SnapshotSentinel(sentinel) != before) {
        std::fprintf(stderr, "fuzz: the sentinel folder beside the drive changed\n");
        std::abort();
    }
    return 0;
}
