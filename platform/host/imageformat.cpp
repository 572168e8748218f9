// Images in formats qemu-img reads: the format learned, the backing chain opened beneath
// the image's folder, the raw working copy, the commit into a copy of the image.
#include "platform/host/imageformat.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "platform/host/staging.h"
#include "platform/host/sys/bytes.h"
#include "platform/host/sys/confined.h"
#include "platform/host/sys/mtime.h"
#include "platform/host/sys/text.h"

namespace host {

namespace {

using Json = nlohmann::json;

// One file of an image's chain: the image itself first, then its backing files.
struct Layer {
    std::string format;  // qemu's driver: "qcow2", "vpc", "vdi", "vmdk" or "raw"
    int fd = -1;         // the image's own descriptor is the caller's; the others are ours
    std::string shown;   // its name in messages
};

// An empty `chain` means nothing has been learned yet. The record owns the descriptors of the
// backing files (index 1 on) and `raw`, but not `chain[0].fd`. There is no destructor, so they are
// closed through Release, and a plain copy of the struct hands the same descriptors on.
struct Learned {
    std::vector<Layer> chain;
    int raw = -1;  // the raw working copy
};

// Keyed by the image's path and shared by the functions below without a lock. An image that has no
// record here counts as plain raw: MakeRawCopy has nothing to do for it and FormattedStamp gives
// its bare stamp. References to an element stay valid until that element is erased.
std::map<std::string, Learned>& LearnedImages() {
    static std::map<std::string, Learned> learned;
    return learned;
}

constexpr const char* kRawName = "raw";
constexpr const char* kRawStamp = "raw.stamp";
// First line of the record in `raw.stamp`. The record is compared as a whole text, so changing
// this line makes existing copies count as stale and be converted again.
constexpr const char* kRawHeader = "trksetup raw copy 1";

using sys::Masked;

// Takes off the program's own prefix as well, so that the line can be put after our own words in a
// message.
std::string FirstLine(const std::string& text) {
    std::string line = sys::FirstLine(text);
    // qemu names the file it was given: the descriptor, never the user's path.
    if (line.rfind("qemu-img: ", 0) == 0) line = line.substr(10);
    if (line.rfind("qemu-io: ", 0) == 0) line = line.substr(9);
    return Masked(line);
}

// Runs qemu-img (or qemu-io) with the descriptors `files` inherited: the environment made
// anew, no shell. The status; `why` the first line it wrote when it failed to start.
int Qemu(const std::vector<std::string>& argv, const std::vector<int>& files, std::string& out,
         std::string& err) {
    // Untranslated messages matter here: FullDisk and the search for "failed" in
    // WriteFormattedCopy go by the wording.
    std::vector<std::string> env = {"LC_ALL=C"};
    const char* path = std::getenv("PATH");
    env.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin"));
    int startError = 0;
    const int status = RunCommand(argv, env, out, err, startError, files);
    // A program that could not be started gives -1 with a complete sentence in `err`. Callers
    // therefore pass `err` on as it is for a negative status, and put their own words before it
    // for a positive one.
    if (startError == ENOENT) {
        err = argv[0] + " is not installed (the Debian package qemu-utils, which reads qcow2, VHD, "
                        "VDI and VMDK images)";
        return -1;
    }
    if (startError != 0) {
        err = "cannot start " + argv[0] + ": " + std::strerror(startError);
        return -1;
    }
    // A failing program that wrote nothing still gets a reason. RunCommand gives 128 + signal for
    // a killed one, so 1 reads as "ended with status 1" and 137 as "was killed".
    if (status != 0 && FirstLine(err).empty())
        err = argv[0] + (status < 128 ? " ended with status " + std::to_string(status) : " was killed");
    return status;
}

// The node qemu opens for the chain from `from` down: each file by its descriptor, each
// backing file named here, never by the name an image holds.
Json Node(const std::vector<Layer>& chain, size_t from, int topFd) {
    // `topFd` stands in for the first layer's own descriptor, so one learned chain can describe
    // the image itself or a copy of it. With a qcow2 over a raw file, `topFd` 7 and the backing
    // file open as 9, the node is qcow2 on descriptor 7 with `backing` set to raw on descriptor 9.
    const Layer& layer = chain[from];
    Json node = {{"driver", layer.format},
                 {"file", {{"driver", "file"}, {"filename", FdPath(from == 0 ? topFd : layer.fd)}}}};
    if (layer.format == "raw") return node;
    // The last layer gets an explicit null. Leaving the member out would let qemu follow the
    // backing name written in the file itself.
    node["backing"] = from + 1 < chain.size() ? Node(chain, from + 1, topFd) : Json(nullptr);
    return node;
}

// With `alone` the top file is described with a null backing, so that its own structure can be
// checked without opening the files below it.
std::string Spec(const std::vector<Layer>& chain, int topFd, bool alone = false) {
    if (alone) {
        std::vector<Layer> top = {chain.front()};
        return "json:" + Node(top, 0, topFd).dump();
    }
    return "json:" + Node(chain, 0, topFd).dump();
}

// Lists the descriptors that Node names for the same chain and `topFd`. The two must agree, since
// a descriptor not inherited cannot be opened by the path the node gives.
std::vector<int> FdsOf(const std::vector<Layer>& chain, int topFd) {
    std::vector<int> fds = {topFd};
    for (size_t i = 1; i < chain.size(); ++i) fds.push_back(chain[i].fd);
    return fds;
}

RunOutcome Refused(const std::string& image, const std::string& why) {
    return {kImageBadStatus, "the image " + image + " cannot be used: " + why};
}

using sys::Be32;

using sys::MtimeOf;

bool StampOf(int fd, ImageStamp& stamp) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    stamp = {st.st_dev, st.st_ino, static_cast<unsigned long long>(st.st_size), MtimeOf(st)};
    return true;
}

// Written into `raw.stamp` and compared there as text: the order of the fields and the spaces are
// part of the record.
std::string StampText(const ImageStamp& s) {
    return std::to_string(s.dev) + " " + std::to_string(s.ino) + " " + std::to_string(s.size) +
           " " + std::to_string(s.mtimeNs);
}

// A backing file's name as the image holds it, taken beneath the image's folder: a
// relative name without "..", or an absolute one inside that folder. Empty when it leads
// elsewhere.
std::string BeneathFolder(const std::string& name, const std::string& folder,
                          const std::string& levelDir) {
    std::string relative;
    // A colon anywhere refuses the name, so a plain file name that holds one is refused too.
    if (name.empty() || name.find(':') != std::string::npos) return {};  // json:, nbd:, ...
    if (name[0] == '/') {
        // The slash at the end keeps a sibling out: for the folder "/vm", "/vm/base/a.img" becomes
        // "base/a.img", while "/vmx/a.img" does not match.
        const std::string prefix = folder == "/" ? "/" : folder + "/";
        if (name.compare(0, prefix.size(), prefix) != 0) return {};
        relative = name.substr(prefix.size());
    } else {
        // A relative name counts from the folder of the file that holds it, not from the image's:
        // in a file in "sub", the name "b.img" means "sub/b.img".
        relative = levelDir.empty() ? name : levelDir + "/" + name;
    }
    // Rebuilds the path from its components: "./x//y" becomes "x/y". A ".." is refused rather than
    // resolved, even where it would stay inside the folder. A name with nothing left, such as ".",
    // comes out empty and so counts as refused.
    std::string out;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) slash = relative.size();
        const std::string part = relative.substr(start, slash - start);
        if (part == "..") return {};
        if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
        start = slash + 1;
    }
    return out;
}

// Members of qemu-img's JSON, read without trusting their types.
std::string Text(const Json& object, const char* key) {
    // A missing member and one of another type both give the empty string, so a malformed answer
    // ends in the caller's ordinary checks and not in an exception.
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool Flag(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}
// A negative or fractional number counts as 0, as a missing one does; ReadInfo then refuses the
// image for its virtual size.
unsigned long long Count(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number_unsigned() ? it->get<unsigned long long>() : 0;
}
// An empty object instead of an error lets lookups be nested: with "format-specific" missing, the
// "data" below it is simply empty as well.
Json Member(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_object() ? *it : Json::object();
}

// What `qemu-img info -f FORMAT` tells of one file of the chain: empty, or why it is refused.
std::string ReadInfo(const std::string& format, int fd, Json& info) {
    // The format is passed with -f, so qemu-img does not guess it from the contents, and the
    // answer must name the same format again.
    std::string out, err;
    const int status =
        Qemu({"qemu-img", "info", "-f", format, "--output=json", FdPath(fd)}, {fd}, out, err);
    if (status != 0) return status < 0 ? err : "qemu-img cannot read it as " + format + ": " + FirstLine(err);
    // Parsing without exceptions gives a discarded value for broken text, which the is_object test
    // then turns away.
    info = Json::parse(out, nullptr, false);
    if (!info.is_object() || Text(info, "format") != format || Count(info, "virtual-size") == 0)
        return "qemu-img info tells no " + format + " image";
    if (Flag(info, "encrypted"))
        return "it is encrypted; an encrypted image is neither read nor written";
    const Json specific = Member(Member(info, "format-specific"), "data");
    if (format == "qcow2" && specific.contains("data-file"))
        return "it keeps its data in another file; only an image in one file is read";
    if (format == "vmdk") {
        const std::string kind = Text(specific, "create-type");
        auto extents = specific.find("extents");
        if (kind == "streamOptimized")
            return "it is a compressed (stream-optimized) VMDK; a compressed image is not written";
        // The list of extents is checked besides the kind: exactly one extent must be there, and a
        // missing list or one of another type is refused as well.
        if (kind != "monolithicSparse" || extents == specific.end() || !extents->is_array() ||
            extents->size() != 1)
            return "it is a VMDK of the kind \"" + Masked(kind) +
                   "\"; only a VMDK in one file (monolithicSparse) is read";
    }
    return {};
}

bool OpenLayer(Layer& layer, int folderFd, const std::string& relative) {
    // O_NONBLOCK keeps the open from waiting on a FIFO put under the name; the fstat after it then
    // turns away what is no regular file.
    layer.fd = sys::OpenBeneath(folderFd, relative, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat st {};
    if (layer.fd >= 0 && (fstat(layer.fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(layer.fd);
        layer.fd = -1;
        // Set after close, which may change errno: LearnImageFormat puts errno into its message.
        errno = EINVAL;
    }
    return layer.fd >= 0;
}

void Release(Learned& learned) {
    // Starts at 1 because the first descriptor belongs to the caller. Closing the others also
    // drops the shared locks LearnImageFormat took on them.
    for (size_t i = 1; i < learned.chain.size(); ++i)
        if (learned.chain[i].fd >= 0) close(learned.chain[i].fd);
    if (learned.raw >= 0) close(learned.raw);
    // Emptying the record makes a second Release harmless, as no closed descriptor number is left
    // in it.
    learned = {};
}

}  // namespace

// Three results: a format name; an empty name with `refusal` set, for a format that is recognised
// but not read; both empty when no signature matches. LearnImageFormat takes the last as raw for a
// backing file.
std::string SniffImageFormat(int fd, std::string& refusal) {
    refusal.clear();
    unsigned char head[512] = {};
    // A file shorter than 512 bytes, or one that cannot be read, ends here as "no known format"
    // and not as a refusal.
    if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return {};
    if (std::memcmp(head, "QFI\xfb", 4) == 0) {
        if (Be32(head + 4) == 2 || Be32(head + 4) == 3) return "qcow2";
        refusal = "it is a qcow image of version " + std::to_string(Be32(head + 4)) +
                  "; only qcow2 (versions 2 and 3) is read";
        return {};
    }
    // A dynamic or differencing VHD begins with a copy of its footer.
    if (std::memcmp(head, "conectix", 8) == 0) {
        // A fixed VHD does not come this way as a rule: its footer lies at the end of the file
        // alone, so its first bytes are those of the disk.
        const unsigned long long type = Be32(head + 60);
        if (type == 3) return "vpc";
        refusal = type == 4 ? "it is a differencing VHD; its parent disk is not read (qemu-img "
                              "reads no differencing VHD)"
                            : "it is a VHD of disk type " + std::to_string(type);
        return {};
    }
    if (head[64] == 0x7F && head[65] == 0x10 && head[66] == 0xDA && head[67] == 0xBE) return "vdi";
    if (std::memcmp(head, "KDMV", 4) == 0) return "vmdk";
    if (std::memcmp(head, "# Disk DescriptorFile", 21) == 0 || std::memcmp(head, "COWD", 4) == 0) {
        refusal = "it is a VMDK whose data lie in other files it names; only a VMDK in one file "
                  "is read";
        return {};
    }
    if (std::memcmp(head, "vhdxfile", 8) == 0) {
        refusal = "it is a VHDX image; VHD, qcow2, VDI and VMDK images are read";
        return {};
    }
    return {};
}

RunOutcome LearnImageFormat(const std::string& image, const std::string& format, int fd,
                            int folderFd) {
    // The lookup creates an empty record for a new image. A failure has to erase it again, or the
    // other functions would find a record without a chain; after the erase `learned` refers to
    // nothing and must not be used.
    Learned& learned = LearnedImages()[image];
    // An image is learned once. A later call with another descriptor or format changes nothing
    // until CloseImageFormats clears the records.
    if (!learned.chain.empty()) return {};
    Learned fresh;
    fresh.chain.push_back({format, fd, image});
    // Device and inode numbers, not names, show a loop: a file reached again under another name or
    // hard link is still recognised.
    std::set<std::pair<unsigned long long, unsigned long long>> seen;
    // Closes the layers already in `fresh`. A `next` that is open but not yet added is not among
    // them, so it has to be closed before this is called.
    auto forget = [&](const std::string& why) {
        Release(fresh);
        LearnedImages().erase(image);
        return Refused(image, why);
    };
    const std::string folder = HostParent(image);
    std::string levelDir;  // the folder of the current file, below the image's folder
    for (size_t level = 0;; ++level) {
        // The reference ends with this round: the push_back below may move the vector's elements.
        Layer& layer = fresh.chain[level];
        struct stat st {};
        if (fstat(layer.fd, &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second)
            return forget("its chain of backing files leads back to " + layer.shown);
        // A raw file has no header that could name a backing file, so the chain ends here.
        if (layer.format == "raw") break;
        Json info;
        std::string why = ReadInfo(layer.format, layer.fd, info);
        if (!why.empty()) return forget(level == 0 ? why : "its backing file " + layer.shown + ": " + why);
        if (!info.contains("backing-filename")) break;
        // Levels count from 0, so the file at level 15 is the sixteenth; it may be the last one
        // but may not name another.
        if (level >= 15) return forget("its chain of backing files is longer than 16 files");
        // A member that is no string gives an empty name, which BeneathFolder refuses.
        const std::string name = Text(info, "backing-filename");
        const std::string relative = BeneathFolder(name, folder, levelDir);
        if (relative.empty())
            return forget("it names its backing file \"" + Masked(name) +
                          "\", which lies outside its folder; only a backing file in the image's "
                          "folder is read");
        Layer next;
        next.shown = folder + "/" + relative;
        if (!OpenLayer(next, folderFd, relative)) {
            if (errno == ENOENT)
                return forget("its backing file " + Masked(next.shown) + " is missing");
            return forget("its backing file " + Masked(next.shown) +
                          " cannot be opened (a link, or no file): " + std::strerror(errno));
        }
        // A backing file in use by a program that writes it would change under the image.
        if (flock(next.fd, LOCK_SH | LOCK_NB) != 0) {
            // Closed by hand, as `next` is not in the chain yet. The outcome is built here and not
            // by `forget` because it carries kBusyStatus instead of kImageBadStatus. A lock that
            // was obtained lasts until Release closes the descriptor.
            close(next.fd);
            Release(fresh);
            LearnedImages().erase(image);
            return {kBusyStatus, "the backing file " + Masked(next.shown) + " of the image " +
                                     image + " is in use by another program; close it first"};
        }
        std::string refusal;
        // The format is taken from the file's own bytes; what the image states about it serves as
        // a cross-check below.
        next.format = SniffImageFormat(next.fd, refusal);
        if (!refusal.empty()) {
            close(next.fd);
            return forget("its backing file " + Masked(next.shown) + ": " + refusal);
        }
        if (next.format.empty()) next.format = "raw";
        const std::string stated = Text(info, "backing-filename-format");
        // With a stated "raw" and a file that begins with a qcow2 header, the two differ and the
        // chain is refused. Taking the stated format would show the guest the container's bytes as
        // its disk.
        if (!stated.empty() && stated != next.format) {
            close(next.fd);
            return forget("its backing file " + Masked(next.shown) + " is no " + Masked(stated) +
                          " image, as it names it");
        }
        // The next round resolves names against this folder: "sub/b.qcow2" gives "sub", a file
        // directly in the image's folder gives the empty string.
        levelDir = relative.find('/') == std::string::npos ? std::string()
                                                            : relative.substr(0, relative.rfind('/'));
        fresh.chain.push_back(next);
    }
    // Stored only when the whole chain has passed. The descriptors now belong to the record in the
    // map; `fresh` goes out of scope without closing them.
    learned = fresh;
    return {};
}

// The descriptor stays the record's. MakeRawCopy, AdoptRawCopy and CloseImageFormats may close it,
// so a caller must neither close it nor keep it across those calls.
int RawCopyFd(const std::string& image) {
    auto it = LearnedImages().find(image);
    return it == LearnedImages().end() ? -1 : it->second.raw;
}

bool FormattedStamp(const std::string& image, int fd, ImageStamp& stamp) {
    if (!StampOf(fd, stamp)) return false;
    auto it = LearnedImages().find(image);
    if (it == LearnedImages().end()) return true;
    // Folds the stamps of the backing files into one number, so that a change in one of them makes
    // the image's stamp differ although the image file is untouched. The constants and the order
    // of the fields must stay as they are, or stored stamps no longer match.
    unsigned long long mix = 1469598103934665603ULL;
    for (size_t i = 1; i < it->second.chain.size(); ++i) {
        ImageStamp backing;
        if (!StampOf(it->second.chain[i].fd, backing)) return false;
        for (unsigned long long v : {backing.dev, backing.ino, backing.size,
                                     static_cast<unsigned long long>(backing.mtimeNs)})
            mix = (mix ^ v) * 1099511628211ULL;
    }
    // With backing files `mtimeNs` is no longer a time and serves only for comparing stamps for
    // equality. The shift clears the top bit, so the value fits a signed number.
    if (it->second.chain.size() > 1) stamp.mtimeNs ^= static_cast<long long>(mix >> 1);
    return true;
}

namespace {

// Two lines: the header, then the format, the image's four stamp numbers and the raw copy's four.
// A change on either side makes the text differ.
std::string RawRecord(const std::string& format, const ImageStamp& image, const ImageStamp& raw) {
    return std::string(kRawHeader) + "\n" + format + " " + StampText(image) + " " + StampText(raw) + "\n";
}

RunOutcome NoRoom(const std::string& image, const std::string& what, int error) {
    if (error == ENOSPC || error == EDQUOT)
        return {kCommitFailedStatus,
                "no room beside the image " + image + " for " + what + ": " + std::strerror(error)};
    return {kCommitFailedStatus,
            "cannot write " + what + " beside the image " + image + ": " + std::strerror(error)};
}

// qemu's message of a full disk, as an errno.
int FullDisk(const std::string& message) {
    // qemu tells of a full disk only in its message text, so the system's wording for each of the
    // two errors is looked for in it. 0 means the failure had another cause.
    for (int error : {ENOSPC, EDQUOT})
        if (message.find(std::strerror(error)) != std::string::npos) return error;
    return 0;
}

// False for a missing file, one that is not regular and one above 4096 bytes alike. MakeRawCopy
// then takes it that there is no record and converts the image anew.
bool ReadSmall(int baseFd, const char* name, std::string& text) {
    text.clear();
    sys::Fd fd(sys::OpenBeneath(baseFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096) return false;
    return ReadAll(fd.get(), text);
}

}  // namespace

RunOutcome MakeRawCopy(const std::string& image, int fd, const std::string& base, int baseFd) {
    auto it = LearnedImages().find(image);
    if (it == LearnedImages().end()) return {};
    Learned& learned = it->second;
    ImageStamp stamp;
    // The stamp is taken before the conversion. If the image is changed while qemu-img reads it,
    // the record holds the earlier stamp and the copy counts as stale next time.
    if (!FormattedStamp(image, fd, stamp))
        return {kImageBadStatus, "cannot read the image " + image + ": " + std::strerror(errno)};
    const std::string& format = learned.chain.front().format;
    // The copy there is the one to use when its record names the image as it is now and the
    // copy as it is.
    std::string record;
    if (ReadSmall(baseFd, kRawStamp, record)) {
        // A copy already held is duplicated, so that `raw` can close its descriptor at the end of
        // the block without closing the record's. The 3 keeps the duplicate off the standard
        // streams.
        sys::Fd raw(learned.raw >= 0 ? fcntl(learned.raw, F_DUPFD_CLOEXEC, 3)
                                     : sys::OpenBeneath(baseFd, kRawName, O_RDWR | O_NOFOLLOW | O_NONBLOCK));
        ImageStamp rawStamp;
        struct stat st {};
        if (raw && fstat(raw.get(), &st) == 0 && S_ISREG(st.st_mode) && StampOf(raw.get(), rawStamp) &&
            record == RawRecord(format, stamp, rawStamp)) {
            // Only a descriptor newly opened from the folder is handed to the record; a duplicate
            // is closed with `raw`.
            if (learned.raw < 0) learned.raw = raw.release();
            return {};
        }
    }
    if (learned.raw >= 0) {
        close(learned.raw);
        learned.raw = -1;
    }
    // A compressed image would lose its compression where a commit writes: refused, as a
    // damaged one is, before anything is made beside it.
    std::string out, err;
    const int checked = Qemu({"qemu-img", "check", "--output=json", Spec(learned.chain, fd, true)},
                             {fd}, out, err);
    if (checked < 0) return {kImageBadStatus, err};
    // Status 3 (leaked clusters: space lost, data intact) and 63 (the format has no check) let the
    // image pass; 2 and other failures refuse it.
    if (checked == 2 || (checked != 0 && checked != 3 && checked != 63))
        return Refused(image, "qemu-img check finds it damaged: " + FirstLine(err + out));
    // With 63 there is no report to look into for compressed clusters.
    if (checked != 63) {
        const Json report = Json::parse(out, nullptr, false);
        if (report.is_object() && Count(report, "compressed-clusters") > 0)
            return Refused(image, "it is a compressed " + format +
                                      " image; a compressed image is not written (qemu-img "
                                      "convert -O " + format + " makes it uncompressed)");
    }
    // The record goes before the copy. A kill between the two leaves a copy without a record,
    // which is never taken as current.
    sys::Unlink(base + "/" + kRawStamp);
    sys::Unlink(base + "/" + kRawName);
    // O_EXCL makes sure the file is one created here: if something takes the name after the
    // removal, the open fails instead of writing into it.
    sys::Fd raw(sys::OpenBeneath(baseFd, kRawName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!raw) return NoRoom(image, "its raw copy", errno);
    std::vector<int> files = FdsOf(learned.chain, fd);
    files.push_back(raw.get());
    const int converted = Qemu({"qemu-img", "convert", "-O", "raw", Spec(learned.chain, fd),
                                FdPath(raw.get())},
                               files, out, err);
    ImageStamp rawStamp;
    // The copy is flushed and its stamp taken after the last write; a stamp taken earlier would
    // not match the finished file.
    if (converted != 0 || fsync(raw.get()) != 0 || !StampOf(raw.get(), rawStamp)) {
        const int full = FullDisk(err);
        sys::Unlink(base + "/" + kRawName);
        if (full != 0) return NoRoom(image, "its raw copy", full);
        if (converted < 0) return {kImageBadStatus, err};
        return Refused(image, "qemu-img cannot read its disk: " + FirstLine(err));
    }
    int error = 0;
    // Written last, so that its presence vouches for a complete copy on disk. If writing it fails,
    // `raw` is closed, the record in memory keeps -1, and the next call converts again.
    if (!sys::PutFile(base + "/" + kRawStamp, RawRecord(format, stamp, rawStamp), 0644, error))
        return NoRoom(image, base + "/" + kRawStamp, error);
    learned.raw = raw.release();
    return {};
}

namespace {

// The ranges in which two raw disks of one size differ, in 64 KiB granules, nearby ones
// joined, at most 64.
std::vector<std::pair<off_t, off_t>> Differences(int a, int b, off_t size, bool& ok) {
    // `ok` turns false when a disk cannot be read in full; the ranges returned are then incomplete
    // and must not be used.
    constexpr off_t kGranule = 64 * 1024, kBlock = 1 << 20;
    std::vector<std::pair<off_t, off_t>> ranges;  // start, end
    std::vector<char> ba(kBlock), bb(kBlock);
    ok = true;
    off_t position = 0;
    auto nextData = [&](int fd, off_t from) {
        off_t at = lseek(fd, from, SEEK_DATA);
        // ENXIO: only a hole is left; where the file system cannot tell, all is data.
        return at >= 0 ? at : errno == ENXIO ? size : from;
    };
    while (ok && position < size) {
        // The nearer data of the two disks decides. Where both have a hole, both read as zeros and
        // the stretch is skipped; data in one disk alone is still compared.
        const off_t next = std::min(nextData(a, position), nextData(b, position));
        if (next >= size) break;
        // Rounds down to a granule, so ranges begin at multiples of 64 KiB: data at 100000 starts
        // the comparison at 65536.
        position = std::max(position, next / kGranule * kGranule);
        const off_t length = std::min(kBlock, size - position);
        auto readFull = [&](int fd, char* buffer) {
            off_t done = 0;
            while (done < length) {
                ssize_t got = pread(fd, buffer + done, static_cast<size_t>(length - done), position + done);
                if (got < 0 && errno == EINTR) continue;
                // An end of file before `length` bytes counts as a failure too, so a disk shorter
                // than `size` is not taken as equal.
                if (got <= 0) return false;
                done += got;
            }
            return true;
        };
        if (!readFull(a, ba.data()) || !readFull(b, bb.data())) {
            ok = false;
            break;
        }
        for (off_t g = 0; g < length; g += kGranule) {
            const off_t n = std::min(kGranule, length - g);
            if (std::memcmp(ba.data() + g, bb.data() + g, static_cast<size_t>(n)) == 0) continue;
            // A granule that begins where the last range ends extends it, also across the 1 MiB
            // blocks: differences in [0, 64K) and [64K, 128K) become one range.
            if (!ranges.empty() && ranges.back().second == position + g)
                ranges.back().second = position + g + n;
            else
                ranges.push_back({position + g, position + g + n});
        }
        position += length;
    }
    // Join the nearest ranges until few are left: the bytes between them are written as
    // they are, which changes nothing the disk holds.
    while (ranges.size() > 64) {
        // Finds the pair with the smallest gap. For [0, 64K), [128K, 192K) and [1M, 1M+64K) the
        // gaps are 64K and 832K, so the first two become [0, 192K). The limit also bounds the open
        // files and qemu-io commands in WriteFormattedCopy, one per range.
        size_t best = 0;
        for (size_t i = 1; i + 1 < ranges.size(); ++i)
            if (ranges[i + 1].first - ranges[i].second < ranges[best + 1].first - ranges[best].second)
                best = i;
        ranges[best].second = ranges[best + 1].second;
        ranges.erase(ranges.begin() + static_cast<long>(best) + 1);
    }
    return ranges;
}

// Copies an image into `out`, sharing its blocks where the file system can.
bool Clone(int in, int out) {
    // Where blocks can be shared, the copy is done at once. Otherwise the file is set to its full
    // length and just the stretches with data are copied, so that holes stay holes.
    if (ioctl(out, FICLONE, in) == 0) return true;
    struct stat st {};
    if (fstat(in, &st) != 0 || ftruncate(out, st.st_size) != 0) return false;
    off_t position = 0;
    while (position < st.st_size) {
        off_t data = lseek(in, position, SEEK_DATA);
        if (data < 0) break;
        off_t hole = lseek(in, data, SEEK_HOLE);
        if (hole < 0) hole = st.st_size;
        off_t source = data, target = data;
        while (source < hole) {
            // The call moves `source` and `target` on by itself, hence the bare `continue`. Where
            // it fails or copies nothing, the block below moves up to 64 KiB by hand, and the loop
            // tries again.
            ssize_t copied = copy_file_range(in, &source, out, &target, static_cast<size_t>(hole - source), 0);
            if (copied > 0 || (copied < 0 && errno == EINTR)) continue;
            char buffer[1 << 16];
            ssize_t got = pread(in, buffer, static_cast<size_t>(std::min<off_t>(sizeof buffer, hole - source)), source);
            if (got <= 0 || pwrite(out, buffer, static_cast<size_t>(got), target) != got) return false;
            source += got;
            target += got;
        }
        position = hole;
    }
    return true;
}

}  // namespace

// Clones the image, writes into the clone the ranges in which `changedRaw` differs from the
// record's raw copy, then checks the result. The raw copy must match the image as it is now, or
// differences between them would go unnoticed until the final compare. `out` is -1 unless all
// succeeded; then the caller owns the descriptor.
RunOutcome WriteFormattedCopy(const std::string& image, int fd, const std::string& base,
                              int baseFd, int changedRaw, const std::string& name, int& out) {
    out = -1;
    auto it = LearnedImages().find(image);
    if (it == LearnedImages().end() || it->second.raw < 0)
        return {kCommitFailedStatus, "the image " + image + " has no raw copy beside it"};
    const Learned& learned = it->second;
    const std::string path = base + "/" + name;
    auto failed = [&](const std::string& why) {
        sys::Unlink(path);
        return RunOutcome{kCommitFailedStatus, "cannot write the copy of the image " + image + ": " + why};
    };
    sys::Unlink(path);
    sys::Fd copy(sys::OpenBeneath(baseFd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
    if (!copy || !Clone(fd, copy.get())) {
        const int error = errno != 0 ? errno : EIO;
        sys::Unlink(path);
        return NoRoom(image, "its copy", error);
    }
    struct stat st {};
    if (fstat(changedRaw, &st) != 0) return failed(std::strerror(errno));
    bool read = false;
    const auto ranges = Differences(learned.raw, changedRaw, st.st_size, read);
    if (!read) return failed("its raw copies cannot be read");
    // Each range's bytes in a file of its own (unnamed, in the folder beside the image),
    // which qemu-io writes at the range's offset.
    std::vector<sys::Fd> pieces;
    std::vector<std::string> argv = {"qemu-io"};
    // Built with the copy in the image's place: the writes go to the copy, and the backing files
    // are there to be read.
    std::vector<int> files = FdsOf(learned.chain, copy.get());
    for (const auto& [start, end] : ranges) {
        sys::Fd piece(openat(baseFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!piece && (errno == EOPNOTSUPP || errno == EISDIR)) {
            // A file system without unnamed files: a named one, removed at once.
            const std::string scratch = "range." + std::to_string(pieces.size());
            sys::Unlink(base + "/" + scratch);
            piece.reset(sys::OpenBeneath(baseFd, scratch, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
            if (piece) sys::Unlink(base + "/" + scratch);
        }
        if (!piece) return NoRoom(image, "its copy", errno);
        // Positions in a piece count from 0 while those in the disk count from `start`, so the two
        // offsets move on separately.
        off_t from = start, to = 0;
        while (from < end) {
            ssize_t copied = copy_file_range(changedRaw, &from, piece.get(), &to,
                                             static_cast<size_t>(end - from), 0);
            if (copied > 0 || (copied < 0 && errno == EINTR)) continue;
            char buffer[1 << 16];
            ssize_t got = pread(changedRaw, buffer, static_cast<size_t>(std::min<off_t>(sizeof buffer, end - from)), from);
            if (got <= 0 || pwrite(piece.get(), buffer, static_cast<size_t>(got), to) != got)
                return NoRoom(image, "its copy", errno != 0 ? errno : EIO);
            from += got;
            to += got;
        }
        argv.push_back("-c");
        // A range from 65536 to 196608 becomes a write from the piece at offset 65536 with length
        // 131072.
        argv.push_back("write -s " + FdPath(piece.get()) + " " + std::to_string(start) + " " +
                       std::to_string(end - start));
        files.push_back(piece.get());
        // Keeps the descriptor open until qemu-io has run; an unnamed file would vanish with it.
        pieces.push_back(std::move(piece));
    }
    std::string output, err;
    // Without differences nothing is written, but the copy still goes through the check and the
    // compare below.
    if (!ranges.empty()) {
        argv.push_back(Spec(learned.chain, copy.get()));
        const int status = Qemu(argv, files, output, err);
        // A failure qemu-io merely prints counts as well, even with status 0.
        if (status != 0 || output.find("failed") != std::string::npos ||
            err.find("failed") != std::string::npos) {
            if (int full = FullDisk(err + output); full != 0) {
                sys::Unlink(path);
                return NoRoom(image, "its copy", full);
            }
            return failed(status < 0 ? err : "qemu-io: " + FirstLine(err + output));
        }
    }
    pieces.clear();
    // The copy's own checks, and what it holds is the changed raw disk, byte for byte: both
    // only read it, at once.
    std::vector<int> both = FdsOf(learned.chain, copy.get());
    both.push_back(changedRaw);
    const Json raw = {{"driver", "raw"}, {"file", {{"driver", "file"}, {"filename", FdPath(changedRaw)}}}};
    std::string compareOut, compareErr;
    // The thread has its own output strings and descriptor list, apart from `output` and `err`
    // used by the check beside it. `compared` may be read only after the join.
    int compared = -1;
    std::thread comparing([&] {
        compared = Qemu({"qemu-img", "compare", Spec(learned.chain, copy.get()), "json:" + raw.dump()},
                        both, compareOut, compareErr);
    });
    const int checked = Qemu({"qemu-img", "check", Spec(learned.chain, copy.get(), true)},
                             {copy.get()}, output, err);
    // Must come before the returns below: destroying a thread that was not joined ends the
    // program.
    comparing.join();
    if (checked != 0 && checked != 3 && checked != 63)
        return failed("qemu-img check finds it damaged: " + FirstLine(err + output));
    if (compared != 0)
        return failed("it does not read back as what was written into it: " +
                      FirstLine(compareErr + compareOut));
    // Flushed before it is handed out, so that a copy renamed over the image does not replace it
    // with data not yet on disk.
    if (fsync(copy.get()) != 0) return failed(std::strerror(errno));
    out = copy.release();
    return {};
}

// Takes over `rawFd` whatever the result: it is closed for an unlearned image and kept in the
// record otherwise. It must not be the descriptor RawCopyFd gives, which is closed here.
bool AdoptRawCopy(const std::string& image, int fd, const std::string& base, int baseFd,
                  const std::string& rawName, int rawFd) {
    auto it = LearnedImages().find(image);
    if (it == LearnedImages().end()) {
        close(rawFd);
        return false;
    }
    Learned& learned = it->second;
    // Removed before the rename, so that a kill in between cannot leave the old record beside the
    // new copy.
    sys::Unlink(base + "/" + kRawStamp);
    ImageStamp stamp, rawStamp;
    int error = 0;
    // The steps stop at the first failure, and the record comes last. `fd` must be the image that
    // already holds the change, as its stamp is what the record pairs with the new copy.
    const bool ok = renameat(baseFd, rawName.c_str(), baseFd, kRawName) == 0 &&
                    FormattedStamp(image, fd, stamp) && StampOf(rawFd, rawStamp) &&
                    sys::PutFile(base + "/" + kRawStamp,
                                 RawRecord(learned.chain.front().format, stamp, rawStamp), 0644, error);
    if (learned.raw >= 0) close(learned.raw);
    learned.raw = rawFd;
    return ok;
}

// Closes the raw copies and the backing files, whose locks end with them. The images' own
// descriptors stay open for the caller to close.
void CloseImageFormats() {
    for (auto& [image, learned] : LearnedImages()) Release(learned);
    LearnedImages().clear();
}

}  // namespace host
