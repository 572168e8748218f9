// trkfloor: the I/O a conversion of Program Manager groups cannot avoid, and nothing
// else, as the lower bound the setup's cost is measured against. For each group it reads
// the group file and creates the folder file with its header; for each item it opens
// the program, reads the start of the file and the icon image, closes it and appends one
// item record to the folder file.
//
//   trkfloor MANIFEST
//
// The manifest (written by the benchmarks' installation generator) has one line per
// group, "G<tab>group file<tab>folder file to create", each followed by one line per item,
// "I<tab>program<tab>image offset<tab>image size". Ends with 0, or 1 on an I/O error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "task/records.h"

namespace {

// The MZ header, the NE header and the resource table of a program.
constexpr size_t ProgramStart = 512;

int Fail(const std::string& what) {
    std::perror(what.c_str());
    return 1;
}

std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

bool ReadGroup(const std::string& path, std::vector<char>& buffer) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (ok) {
        buffer.resize(static_cast<size_t>(st.st_size));
        ok = read(fd, buffer.data(), buffer.size()) == static_cast<ssize_t>(buffer.size());
    }
    close(fd);
    return ok;
}

bool ReadProgram(const std::string& path, long offset, size_t size, std::vector<char>& buffer) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    buffer.resize(ProgramStart > size ? ProgramStart : size);
    bool ok = read(fd, buffer.data(), ProgramStart) > 0 &&
              pread(fd, buffer.data(), size, offset) == static_cast<ssize_t>(size);
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: trkfloor MANIFEST\n", stderr);
        return 64;
    }
    std::ifstream manifest(argv[1]);
    if (!manifest) return Fail(argv[1]);
    std::vector<char> group, program;
    char record[FolderItemRecordSize] = {};
    char header[FolderHeaderSize] = {};
    int folder = -1;
    std::string line;
    while (std::getline(manifest, line)) {
        const std::vector<std::string> f = Fields(line);
        if (f.size() == 3 && f[0] == "G") {
            if (folder >= 0 && close(folder) != 0) return Fail("close");
            if (!ReadGroup(f[1], group)) return Fail(f[1]);
            folder = open(f[2].c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (folder < 0 || write(folder, header, sizeof header) != sizeof header)
                return Fail(f[2]);
        } else if (f.size() == 4 && f[0] == "I" && folder >= 0) {
            const size_t size = std::strtoul(f[3].c_str(), nullptr, 10);
            if (!ReadProgram(f[1], std::strtol(f[2].c_str(), nullptr, 10), size, program))
                return Fail(f[1]);
            if (write(folder, record, sizeof record) != sizeof record) return Fail("write");
        } else {
            std::fprintf(stderr, "trkfloor: bad manifest line: %s\n", line.c_str());
            return 1;
        }
    }
    if (folder >= 0 && close(folder) != 0) return Fail("close");
    return 0;
}
