// The rollback journal of an in-place image commit: which ranges a change may overwrite,
// the journal as a file, and writing it back.
#include "platform/host/imagejournal.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <cerrno>
#include <map>
#include <set>

#include "platform/host/fatreader.h"
#include "platform/host/journal.h"

namespace host {

namespace {

constexpr char kMagic[] = "TRKSETUP ROLLBACK 1\n";
// A journal's ranges are a small part of an image; more than this many is no journal.
constexpr size_t kMaxRanges = 1u << 22;
constexpr unsigned long long kBlock = 4096;  // the unit a run of zeros is told in

std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool Number(const std::string& text, unsigned long long& value) {
    if (text.empty() || text.size() > 20) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const unsigned long long digit = static_cast<unsigned long long>(c - '0');
        if (value > (~0ULL - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return true;
}

bool Signed(const std::string& text, long long& value) {
    unsigned long long magnitude = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (!Number(negative ? text.substr(1) : text, magnitude) ||
        magnitude > static_cast<unsigned long long>(~0ULL >> 1))
        return false;
    value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    return true;
}

// [offset, offset + length) lies in one of the volumes.
bool InsideVolume(const RollbackJournal& journal, unsigned long long offset,
                  unsigned long long length) {
    for (const RollbackVolume& v : journal.volumes)
        if (offset >= v.offset && length <= v.size && offset - v.offset <= v.size - length)
            return true;
    return false;
}

// The ranges, volume-relative, a change may overwrite, as a map of start -> end.
class Ranges {
public:
    void Add(unsigned long long offset, unsigned long long length) {
        if (length == 0) return;
        unsigned long long start = offset, end = offset + length;
        auto it = spans_.upper_bound(start);
        if (it != spans_.begin()) {
            auto before = std::prev(it);
            if (before->second >= start) {
                start = before->first;
                end = std::max(end, before->second);
                it = spans_.erase(before);
            }
        }
        while (it != spans_.end() && it->first <= end) {
            end = std::max(end, it->second);
            it = spans_.erase(it);
        }
        spans_[start] = end;
    }
    const std::map<unsigned long long, unsigned long long>& spans() const { return spans_; }

private:
    std::map<unsigned long long, unsigned long long> spans_;
};

bool AllZero(const std::string& bytes, size_t from, size_t length) {
    for (size_t i = from; i < from + length; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

bool ReadExactly(int fd, unsigned long long offset, std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = pread(fd, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

bool WriteExactly(int fd, unsigned long long offset, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t put = pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            if (put == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// The entry at `path` (8.3 names in DOS bytes, '/' between them): `found` false when the
// volume holds none there; false with `error` when a directory on the way cannot be read,
// so that nothing a commit writes into goes unsaved.
bool Lookup(FatVolume& fat, const std::string& path, FatEntry& entry, bool& found,
            std::string& error) {
    found = false;
    std::vector<FatEntry> entries;
    if (!fat.ListRoot(entries, error)) return false;
    size_t from = 0;
    while (true) {
        const size_t slash = path.find('/', from);
        const std::string name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [&](const FatEntry& e) { return e.shortName == name; });
        if (it == entries.end()) return true;
        entry = *it;
        if (slash == std::string::npos) {
            found = true;
            return true;
        }
        if (!entry.directory()) return true;
        if (!fat.ListCluster(entry.firstCluster, entries, error)) return false;
        from = slash + 1;
    }
}

}  // namespace

std::string FormatRollback(const RollbackJournal& journal) {
    std::string text = kMagic;
    const ImageStamp& s = journal.image;
    text += "image " + std::to_string(s.dev) + " " + std::to_string(s.ino) + " " +
            std::to_string(s.size) + " " + std::to_string(s.mtimeNs) + "\n";
    for (const RollbackVolume& v : journal.volumes)
        text += "volume " + std::to_string(v.offset) + " " + std::to_string(v.size) + "\n";
    for (const RollbackRange& r : journal.ranges) {
        text += std::string(r.zeros ? "zeros " : "bytes ") + std::to_string(r.offset) + " " +
                std::to_string(r.length) + "\n";
        if (!r.zeros) {
            text += r.bytes;
            text += "\n";
        }
    }
    text += "sum " + LineSum(text) + "\nend\n";
    return text;
}

bool ParseRollback(std::string_view text, RollbackJournal& journal, std::string& why) {
    journal = {};
    const std::string_view magic(kMagic, sizeof kMagic - 1);
    if (text.substr(0, magic.size()) != magic) {
        why = "it is no rollback journal";
        return false;
    }
    // The end: "sum X\nend\n", the sum of every byte before its line.
    const std::string_view tail = "\nend\n";
    if (text.size() < magic.size() + tail.size() ||
        text.substr(text.size() - tail.size()) != tail) {
        why = "it has no end (torn)";
        return false;
    }
    const std::string_view body = text.substr(0, text.size() - tail.size() + 1);
    const size_t sumAt = body.rfind("sum ", body.size() - 2);
    if (sumAt == std::string_view::npos || sumAt < magic.size() || body[sumAt - 1] != '\n' ||
        body.substr(sumAt) != "sum " + LineSum(body.substr(0, sumAt)) + "\n") {
        why = "its checksum does not match";
        return false;
    }
    size_t at = magic.size();
    bool stamped = false;
    auto line = [&](std::vector<std::string>& fields) {
        const size_t end = text.find('\n', at);
        if (end == std::string_view::npos || end >= sumAt) return false;
        fields = Fields(std::string(text.substr(at, end - at)));
        at = end + 1;
        return true;
    };
    std::vector<std::string> f;
    while (at < sumAt) {
        if (!line(f) || f.empty()) {
            why = "a line does not parse";
            return false;
        }
        if (f[0] == "image" && f.size() == 5 && !stamped && journal.volumes.empty()) {
            ImageStamp& s = journal.image;
            if (!Number(f[1], s.dev) || !Number(f[2], s.ino) || !Number(f[3], s.size) ||
                !Signed(f[4], s.mtimeNs)) {
                why = "its image line does not parse";
                return false;
            }
            stamped = true;
        } else if (f[0] == "volume" && f.size() == 3 && stamped && journal.ranges.empty()) {
            RollbackVolume v;
            if (!Number(f[1], v.offset) || !Number(f[2], v.size) || v.size == 0 ||
                v.offset > journal.image.size || v.size > journal.image.size - v.offset) {
                why = "a volume lies outside the image";
                return false;
            }
            journal.volumes.push_back(v);
        } else if ((f[0] == "bytes" || f[0] == "zeros") && f.size() == 3 &&
                   !journal.volumes.empty()) {
            RollbackRange r;
            r.zeros = f[0] == "zeros";
            if (!Number(f[1], r.offset) || !Number(f[2], r.length) || r.length == 0 ||
                journal.ranges.size() >= kMaxRanges) {
                why = "a range does not parse";
                return false;
            }
            if (!InsideVolume(journal, r.offset, r.length)) {
                why = "a range lies outside its volumes";
                return false;
            }
            if (!r.zeros) {
                if (r.length >= sumAt - at || text[at + r.length] != '\n') {
                    why = "a range's bytes are cut short";
                    return false;
                }
                r.bytes.assign(text.substr(at, r.length));
                at += r.length + 1;
            }
            journal.ranges.push_back(std::move(r));
        } else {
            why = "a line does not parse";
            return false;
        }
    }
    if (!stamped || journal.volumes.empty()) {
        why = "it names no image or volume";
        return false;
    }
    return true;
}

namespace {

// The free clusters mtools may take (`need` of them) into `saved`: from where mtools looks
// first (the FSInfo hint of FAT32) and from the volume's first cluster, as mtools takes
// the first free cluster from where it starts.
void SaveFreeClusters(int fd, const ImageVolume& volume, FatVolume& fat, unsigned long long need,
                      std::set<unsigned long long>& saved) {
    const FatGeometry& g = fat.geometry();
    std::vector<unsigned long long> starts = {2};
    if (g.fatBits == 32 && g.fsInfoSector != 0) {
        std::string info(512, '\0');
        if (ReadExactly(fd, volume.offset + g.fsInfoSector * g.bytesPerSector, info)) {
            const unsigned char* s = reinterpret_cast<const unsigned char*>(info.data());
            const unsigned long long hint = s[492] | (s[493] << 8) | (s[494] << 16) |
                                            (static_cast<unsigned long long>(s[495]) << 24);
            if (hint >= 2 && hint <= g.clusterCount + 1) starts.push_back(hint);
        }
    }
    for (unsigned long long start : starts) {
        unsigned long long taken = 0;
        for (unsigned long long k = 0; k < g.clusterCount && taken < need; ++k) {
            const unsigned long long c = 2 + (start - 2 + k) % g.clusterCount;
            if (fat.Next(c) == 0) {
                saved.insert(c);
                ++taken;
            }
        }
    }
}

// Each span of the volume's `ranges` into the journal with its bytes as they stand, runs
// of zero blocks kept as their length. False with `error` when one cannot be read.
bool SaveSpans(int fd, const ImageVolume& volume, const Ranges& ranges, RollbackJournal& journal,
               std::string& error) {
    for (const auto& [start, end] : ranges.spans()) {
        if (end > volume.size) {
            error = "its FAT file system is damaged: it reaches past the end of the volume";
            return false;
        }
        std::string bytes(static_cast<size_t>(end - start), '\0');
        if (!ReadExactly(fd, volume.offset + start, bytes)) {
            error = "cannot read it: " + std::string(errno != 0 ? std::strerror(errno) : "cut short");
            return false;
        }
        size_t at = 0;
        while (at < bytes.size()) {
            const size_t block = static_cast<size_t>(std::min<unsigned long long>(kBlock, bytes.size() - at));
            const bool zeros = AllZero(bytes, at, block);
            size_t to = at + block;
            while (to < bytes.size()) {
                const size_t next = static_cast<size_t>(std::min<unsigned long long>(kBlock, bytes.size() - to));
                if (AllZero(bytes, to, next) != zeros) break;
                to += next;
            }
            RollbackRange r;
            r.offset = volume.offset + start + at;
            r.length = to - at;
            r.zeros = zeros;
            if (!zeros) r.bytes = bytes.substr(at, to - at);
            journal.ranges.push_back(std::move(r));
            at = to;
        }
    }
    return true;
}

}  // namespace

bool SaveRollbackRanges(int fd, const ImageVolume& volume, const ImageChanges& changes,
                        unsigned long long putClusters, RollbackJournal& journal,
                        std::string& error) {
    std::unique_ptr<FatVolume> fat =
        FatVolume::Open(PreadSource(fd, volume.offset, volume.size), volume.size, error);
    if (!fat) return false;
    const FatGeometry& g = fat->geometry();
    Ranges ranges;
    // The reserved sectors (boot sector, FSInfo, backup boot sector), every FAT, the fixed
    // root directory.
    ranges.Add(0, static_cast<unsigned long long>(g.reservedSectors) * g.bytesPerSector);
    ranges.Add(static_cast<unsigned long long>(g.reservedSectors) * g.bytesPerSector,
               g.fatCount * g.fatSectors * g.bytesPerSector);
    if (g.fatBits != 32) ranges.Add(g.rootOffset, g.rootBytes);
    auto clusterAt = [&](unsigned long long c) { return g.dataOffset + (c - 2) * g.clusterBytes; };
    std::set<unsigned long long> saved;  // clusters
    auto chainOf = [&](unsigned long long first) {
        std::vector<unsigned long long> chain;
        if (first == 0) return true;
        if (!fat->Chain(first, g.clusterCount, chain, error)) return false;
        saved.insert(chain.begin(), chain.end());
        return true;
    };
    // A directory the change writes into, or "" for the root. One that is not there yet
    // (made by this change) takes free clusters.
    std::set<std::string> directories, entries;
    for (const std::string& p : changes.deleteFiles) entries.insert(p);
    for (const std::string& p : changes.removeDirectories) entries.insert(p);
    for (const std::string& p : changes.makeDirectories) directories.insert(Parent(p));
    for (const ImagePut& put : changes.putFiles) entries.insert(put.path);
    for (const std::string& p : entries) directories.insert(Parent(p));
    const std::set<std::string> made(changes.makeDirectories.begin(), changes.makeDirectories.end());
    for (const std::string& d : directories) {
        if (d.empty()) {
            if (g.fatBits == 32 && !chainOf(g.rootCluster)) return false;
            continue;
        }
        FatEntry entry;
        bool found = false;
        if (!Lookup(*fat, d, entry, found, error)) return false;
        if (found && entry.directory()) {
            if (!chainOf(entry.firstCluster)) return false;
        } else if (made.count(d) == 0) {
            // Written into, yet not there to be saved: not the volume the cache was read from.
            error = "the folder " + d + " the change writes into is not in its volume";
            return false;
        }
    }
    // What the change replaces or removes: mtools may take its clusters again, and the
    // old entry would name them again after a rollback.
    for (const std::string& p : entries) {
        FatEntry entry;
        bool found = false;
        if (!Lookup(*fat, p, entry, found, error)) return false;
        if (found && !chainOf(entry.firstCluster)) return false;
    }
    // The free clusters mtools may take for what it writes: as many as the new files and
    // directories need (and each directory written into one more, as it may grow), with
    // a margin.
    const unsigned long long need = putClusters + changes.makeDirectories.size() +
                                    directories.size() + 16;
    SaveFreeClusters(fd, volume, *fat, need, saved);
    for (unsigned long long c : saved) ranges.Add(clusterAt(c), g.clusterBytes);

    if (std::none_of(journal.volumes.begin(), journal.volumes.end(),
                     [&](const RollbackVolume& v) { return v.offset == volume.offset; }))
        journal.volumes.push_back({volume.offset, volume.size});
    return SaveSpans(fd, volume, ranges, journal, error);
}

long long UnsavedClusters(int fd, const ImageVolume& volume, const RollbackJournal& journal) {
    std::string error;
    std::unique_ptr<FatVolume> now =
        FatVolume::Open(PreadSource(fd, volume.offset, volume.size), volume.size, error);
    if (!now) return -1;
    // The FAT before, from the journal's bytes over the volume as it is now.
    std::map<unsigned long long, const RollbackRange*> byOffset;
    for (const RollbackRange& r : journal.ranges) byOffset[r.offset] = &r;
    FatSource before = [&](unsigned long long offset, unsigned char* data, size_t size) {
        if (!PreadSource(fd, volume.offset, volume.size)(offset, data, size)) return false;
        const unsigned long long from = volume.offset + offset, to = from + size;
        for (const RollbackRange& r : journal.ranges) {
            const unsigned long long lo = std::max(from, r.offset),
                                     hi = std::min(to, r.offset + r.length);
            if (lo >= hi) continue;
            for (unsigned long long i = lo; i < hi; ++i)
                data[i - from] = r.zeros ? 0 : static_cast<unsigned char>(r.bytes[i - r.offset]);
        }
        return true;
    };
    std::unique_ptr<FatVolume> old = FatVolume::Open(before, volume.size, error);
    if (!old) return -1;
    const FatGeometry& g = now->geometry();
    long long unsaved = 0;
    for (unsigned long long c = 2; c < g.clusterCount + 2; ++c) {
        if (old->Next(c) != 0 || now->Next(c) == 0) continue;
        // Saved when some range covers the cluster.
        const unsigned long long at = volume.offset + g.dataOffset + (c - 2) * g.clusterBytes;
        bool covered = false;
        auto it = byOffset.upper_bound(at);
        unsigned long long reach = at;
        // Walk back to the range that holds `at`, then forward over contiguous ranges.
        if (it != byOffset.begin()) {
            auto holder = std::prev(it);
            while (holder != byOffset.end() && holder->first <= reach &&
                   holder->first + holder->second->length > reach) {
                reach = holder->first + holder->second->length;
                if (reach >= at + g.clusterBytes) {
                    covered = true;
                    break;
                }
                holder = byOffset.find(reach);
            }
        }
        if (!covered) ++unsaved;
    }
    return unsaved;
}

bool WriteRollback(int fd, const RollbackJournal& journal, int& error) {
    const std::string zeros(static_cast<size_t>(kBlock) * 16, '\0');
    // Every range inside its volumes, checked before the first is written.
    for (const RollbackRange& r : journal.ranges)
        if (!InsideVolume(journal, r.offset, r.length) || (!r.zeros && r.bytes.size() != r.length)) {
            error = EINVAL;
            return false;
        }
    for (const RollbackRange& r : journal.ranges) {
        bool ok = true;
        if (r.zeros && fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                 static_cast<off_t>(r.offset), static_cast<off_t>(r.length)) == 0) {
            // A hole again, as it most likely was: nothing to write.
        } else if (r.zeros) {
            for (unsigned long long done = 0; ok && done < r.length; done += zeros.size())
                ok = WriteExactly(fd, r.offset + done, zeros.data(),
                                  static_cast<size_t>(std::min<unsigned long long>(zeros.size(), r.length - done)));
        } else {
            ok = WriteExactly(fd, r.offset, r.bytes.data(), r.bytes.size());
        }
        if (!ok) {
            error = errno != 0 ? errno : EIO;
            return false;
        }
    }
    // The image's time as it was, so that its stamp is again the one the caches match.
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(journal.image.mtimeNs / 1000000000LL);
    times[1].tv_nsec = static_cast<long>(journal.image.mtimeNs % 1000000000LL);
    if (times[1].tv_nsec < 0) {
        times[1].tv_nsec += 1000000000L;
        --times[1].tv_sec;
    }
    if (fdatasync(fd) != 0 || futimens(fd, times) != 0 || fsync(fd) != 0) {
        error = errno;
        return false;
    }
    return true;
}

unsigned long long SavedBytes(const RollbackJournal& journal) {
    unsigned long long bytes = 0;
    for (const RollbackRange& r : journal.ranges) bytes += r.bytes.size();
    return bytes;
}

}  // namespace host
