/*
 * Rebuilds the folder trees that a power cut could leave behind a recorded run. ReadTree gives the
 * starting tree and the inode map for the CrashStates constructor, and ReadLog gives the records
 * for Replay, which must succeed before the queries mean anything. Replay turns record i into step
 * i, so one index serves for records, steps and cuts. Build starts again from the first tree and
 * applies the steps before a cut, leaving out volatile ones as its callbacks choose. Its node
 * numbers match Replay's because both add the made nodes in the same order.
 */
#include "tests/powercut/crash_states.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace powercut {

namespace fs = std::filesystem;

// ---- The log ---------------------------------------------------------------------------

bool ReadLog(const fs::path& file, std::vector<Op>& ops, std::string& error) {
    // A record is a line of seven fields parted by tabs, then as many raw bytes as the seventh
    // field says; the next record follows at once. The data is taken by length, not searched, so
    // it may hold tabs and newlines. On failure ops keeps the records read up to there.
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ops.clear();
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find('\n', at);
        if (end == std::string::npos) {
            error = "a record without its end at byte " + std::to_string(at);
            return false;
        }
        std::vector<std::string> fields;
        std::string line = bytes.substr(at, end - at);
        // Empty fields are kept, so a record without a second path still has seven: "a", tab, tab,
        // "b" splits into "a", "" and "b".
        for (size_t start = 0;;) {
            size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        if (fields.size() != 7 || fields[0].size() != 1) {
            error = "a record that does not read: " + line;
            return false;
        }
        Op op;
        op.kind = fields[0][0];
        op.inode = std::stoull(fields[1]);
        op.a = std::stoll(fields[2]);
        op.b = std::stoll(fields[3]);
        op.path = fields[4];
        op.path2 = fields[5];
        size_t length = std::stoull(fields[6]);
        // Data that ends exactly at the end of the file is whole; one byte more is refused.
        if (end + 1 + length > bytes.size()) {
            error = "a record whose data is cut short: " + line;
            return false;
        }
        op.data = bytes.substr(end + 1, length);
        // Steps over the newline and the data: with the newline at 20 and 5 bytes of data, the
        // next record starts at 26.
        at = end + 1 + length;
        ops.push_back(std::move(op));
    }
    return true;
}

// ---- Trees -------------------------------------------------------------------------------

namespace {

// Reads depth first and numbers nodes as it first meets them, a folder before what is in it, so
// the folder ReadTree starts from becomes node 0.
bool ReadNode(const fs::path& path, Tree& tree, std::map<unsigned long long, int>& inodes, int& id,
              std::string& error) {
    struct stat st {};
    // lstat doesn't follow a symbolic link, so a link shows up as itself and is refused below
    // instead of leading out of the folder.
    if (lstat(path.c_str(), &st) != 0) {
        error = path.string() + ": " + std::strerror(errno);
        return false;
    }
    // A second name of a file already read: the entry gets the same node, and the bytes aren't
    // read again. This is what keeps hard links as one node.
    auto known = inodes.find(st.st_ino);
    if (known != inodes.end()) {
        id = known->second;
        return true;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        error = path.string() + " is neither a folder nor a file";
        return false;
    }
    id = static_cast<int>(tree.nodes.size());
    inodes[st.st_ino] = id;
    tree.nodes.emplace_back();
    // The node is reached by its index each time, not through a reference: the recursion below
    // grows tree.nodes, which can move its elements.
    tree.nodes[id].directory = S_ISDIR(st.st_mode);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type, which
    // `directory` holds.
    tree.nodes[id].mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        tree.nodes[id].data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return true;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename().string());
    // The order of a directory listing isn't fixed; sorting makes the node numbers the same for
    // the same tree.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        int child = -1;
        if (!ReadNode(path / name, tree, inodes, child, error)) return false;
        tree.nodes[id].entries[name] = child;
    }
    return true;
}

// Writes a node under its first path and remembers that path in `written`; a file met again
// becomes a hard link to it.
void WriteNode(const Tree& tree, int id, const fs::path& path, std::map<int, fs::path>& written) {
    const Tree::Node& node = tree.nodes[id];
    auto first = written.find(id);
    // Even a folder can have two names in a rebuilt state. If it was made as A, the rename A to B
    // was lost and the rename B to C was kept, then both A and C name it.
    if (first != written.end()) {
        if (!node.directory && link(first->second.c_str(), path.c_str()) != 0)
            throw std::runtime_error("cannot link " + path.string() + ": " + std::strerror(errno));
        return;  // a folder reached twice is made once
    }
    written[id] = path;
    if (node.directory) {
        // An existing folder is accepted. It gets mode 0700 for now, so that its entries can be
        // made even when its final mode forbids writing.
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make " + path.string() + ": " + std::strerror(errno));
        for (const auto& [name, child] : node.entries) WriteNode(tree, child, path / name, written);
    } else {
        // O_EXCL makes a leftover file an error instead of letting old content mix into the state.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot make " + path.string() + ": " + std::strerror(errno));
        size_t done = 0;
        // write may take fewer bytes than it was given, so the loop goes on from where it stopped.
        while (done < node.data.size()) {
            ssize_t n = write(fd, node.data.data() + done, node.data.size() - done);
            if (n <= 0) throw std::runtime_error("cannot write " + path.string());
            done += static_cast<size_t>(n);
        }
        close(fd);
    }
    // Comes last, after a folder's entries are made: a folder of mode 0500 would refuse them. It
    // also sets the bits that the umask held back at creation.
    chmod(path.c_str(), node.mode);
}

// Hashes paths, kinds and bytes but no node numbers, so two trees numbered differently can have
// the same digest. Entries come in the map's sorted order. Modes aren't hashed, so trees that
// differ only in them digest alike.
void DigestNode(const Tree& tree, int id, const std::string& path, std::map<int, std::string>& seen,
                std::uint64_t& hash) {
    auto mix = [&](const std::string& text) {
        for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
        // Marks the end of each text, so that "ab" then "c" doesn't hash like "a" then "bc".
        hash = (hash ^ 0xFF) * 1099511628211ULL;
    };
    mix(path);
    auto first = seen.find(id);
    if (first != seen.end()) {
        // A second name is hashed as a reference to the first path, which tells two links to one
        // file from two files with equal bytes.
        mix("=" + first->second);
        return;
    }
    seen[id] = path;
    const Tree::Node& node = tree.nodes[id];
    if (!node.directory) {
        mix("f");
        mix(node.data);
        return;
    }
    mix("d");
    for (const auto& [name, child] : node.entries) DigestNode(tree, child, path + "/" + name, seen, hash);
}

}  // namespace

bool ReadTree(const fs::path& folder, Tree& tree, std::map<unsigned long long, int>& inodes,
              std::string& error) {
    // Both outputs start empty; after a failure they hold the part that was read.
    tree = Tree{};
    inodes.clear();
    return ReadNode(folder, tree, inodes, tree.root, error);
}

void WriteTree(const Tree& tree, const fs::path& folder) {
    std::error_code ignored;
    // A failed removal isn't reported here; a file that stays in the way makes WriteNode throw
    // when it creates its own.
    fs::remove_all(folder, ignored);
    std::map<int, fs::path> written;
    WriteNode(tree, tree.root, folder, written);
}

std::uint64_t Digest(const Tree& tree) {
    std::uint64_t hash = 14695981039346656037ULL;
    std::map<int, std::string> seen;
    // The root's path is hashed as empty, so the digest doesn't depend on where the folder lies.
    DigestNode(tree, tree.root, "", seen, hash);
    return hash;
}

// ---- The states ----------------------------------------------------------------------------

CrashStates::CrashStates(fs::path root, Tree before, std::map<unsigned long long, int> inodes)
    : root_(std::move(root)), before_(std::move(before)), inodes_(std::move(inodes)),
      nodes_(before_.nodes.size()) {}

// Walks the path through the names as they stand in `current` and gives the parent folder's node
// and the last name. Whether that last name exists isn't checked, since a creation needs it
// absent. With root "/r", the path "/r/a/b" gives the node of "a" and the name "b".
bool CrashStates::Resolve(const Tree& current, const std::string& path, int& folder, std::string& name,
                          std::string& error) const {
    const std::string root = root_.string();
    // The slash is checked as well as the prefix: "/rx/f" begins with "/r" but doesn't lie in it.
    if (path.size() <= root.size() || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/') {
        error = "a name outside the folder: " + path;
        return false;
    }
    std::vector<std::string> names;
    std::stringstream parts(path.substr(root.size() + 1));
    for (std::string part; std::getline(parts, part, '/');) names.push_back(part);
    folder = current.root;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        const auto& entries = current.nodes[folder].entries;
        auto next = entries.find(names[i]);
        if (next == entries.end() || !current.nodes[next->second].directory) {
            error = "a name in no folder: " + path;
            return false;
        }
        folder = next->second;
    }
    name = names.back();
    return true;
}

// Applies each change of names to `current` as it goes, because a later record's path is true only
// for the names of its own moment. After false, steps_ covers just part of the run and must not be
// queried.
bool CrashStates::Replay(const std::vector<Op>& ops, std::string& error) {
    ops_ = ops;
    steps_.clear();
    made_.clear();
    Tree current = before_;
    // Finds the node by inode, not by path, so a write still reaches its file after a rename or
    // removal.
    auto node = [&](unsigned long long inode, int& id) {
        auto it = inodes_.find(inode);
        if (it == inodes_.end()) {
            error = "a write to a file of no name: inode " + std::to_string(inode);
            return false;
        }
        id = it->second;
        return true;
    };
    auto entry = [&](int folder, const std::string& name, int& id) {
        const auto& entries = current.nodes[folder].entries;
        auto it = entries.find(name);
        if (it == entries.end()) {
            error = "a rename or link of a name that is not there: " + name;
            return false;
        }
        id = it->second;
        return true;
    };
    for (const Op& op : ops_) {
        Step step;
        int folder = -1, folder2 = -1, id = -1, other = -1;
        std::string name, name2;
        switch (op.kind) {
            case 'C':
            case 'M': {
                if (!Resolve(current, op.path, folder, name, error)) return false;
                Tree::Node made;
                made.directory = op.kind == 'M';
                made.mode = static_cast<mode_t>(op.a);
                id = static_cast<int>(current.nodes.size());
                // A new node goes to the end of `current` and of made_ alike. With 5 nodes before
                // the run, the first one made is number 5 here and in Build. It starts without
                // bytes; these come from later data steps.
                current.nodes.push_back(made);
                made_.push_back(made);
                // Overwrites an older entry: a file system may give a removed file's inode number
                // to a new one, and later writes then belong to the new file.
                inodes_[op.inode] = id;
                step.kind = Step::Names;
                step.changes = {{folder, name, id}};
                step.folders = {folder};
                break;
            }
            case 'N':
                if (!Resolve(current, op.path, folder, name, error) ||
                    !Resolve(current, op.path2, folder2, name2, error) || !entry(folder, name, id))
                    return false;
                step.kind = Step::Names;
                // An exchange needs both names to exist and swaps their nodes; neither name goes
                // away.
                if ((op.b & RENAME_EXCHANGE) != 0) {
                    if (!entry(folder2, name2, other)) return false;
                    step.changes = {{folder, name, other}, {folder2, name2, id}};
                } else {
                    // The removal must come before the new name, since the changes are applied in
                    // order and a rename onto the same name would otherwise erase it.
                    // RenamedBeforeFlushed also relies on the last change being the one for path2.
                    step.changes = {{folder, name, -1}, {folder2, name2, id}};
                }
                // The rename is one step, so a flush of either folder makes both halves durable.
                step.folders = {folder, folder2};
                break;
            case 'L':
                if (!Resolve(current, op.path, folder, name, error) ||
                    !Resolve(current, op.path2, folder2, name2, error) || !entry(folder, name, id))
                    return false;
                step.kind = Step::Names;
                // Only the folder that gets the new name changes; the old name stays.
                step.changes = {{folder2, name2, id}};
                step.folders = {folder2};
                break;
            case 'U':
                if (!Resolve(current, op.path, folder, name, error)) return false;
                step.kind = Step::Names;
                // Just the name goes. The node stays in the list, so records for a file that is
                // still open can find it.
                step.changes = {{folder, name, -1}};
                step.folders = {folder};
                break;
            case 'W':
            case 'T':
            case 'X':
                if (!node(op.inode, step.node)) return false;
                step.kind = Step::Data;
                step.data = op.kind;
                step.offset = op.a;
                step.bytes = op.data;
                break;
            case 'P':
                if (!node(op.inode, step.node)) return false;
                step.kind = Step::Mode;
                step.mode = static_cast<mode_t>(op.a);
                break;
            case 'F':
                if (!node(op.inode, step.node)) return false;
                step.kind = Step::Flush;
                break;
            case 'Y':
                step.kind = Step::FlushAll;
                break;
            case 'R':
                break;  // a writeback started: nothing made durable
            default:
                error = std::string("a record of an unknown kind: ") + op.kind;
                return false;
        }
        for (const Change& change : step.changes) {
            auto& entries = current.nodes[change.folder].entries;
            if (change.node < 0) entries.erase(change.name);
            else entries[change.name] = change.node;
        }
        // Pushed for each record, even one that does nothing, to keep steps_ and ops_ on the same
        // index.
        steps_.push_back(std::move(step));
    }
    nodes_ = current.nodes.size();
    // A change of names is durable from the first flush of a folder it changes after it.
    for (size_t i = 0; i < steps_.size(); ++i) {
        if (steps_[i].kind != Step::Names) continue;
        // Stops at the first flush that counts and leaves SIZE_MAX if there is none. Say step 0
        // creates a file, 1 writes it, 2 flushes the file and 3 flushes its folder: durableAt for
        // step 0 is 3, as the file's own flush doesn't cover its name.
        for (size_t j = i + 1; j < steps_.size() && steps_[i].durableAt == SIZE_MAX; ++j) {
            const Step& flush = steps_[j];
            bool folderFlushed = flush.kind == Step::Flush && current.nodes[flush.node].directory &&
                                 std::count(steps_[i].folders.begin(), steps_[i].folders.end(), flush.node) != 0;
            if (flush.kind == Step::FlushAll || folderFlushed) steps_[i].durableAt = j;
        }
    }
    return true;
}

// Writes get no cut of their own, because at the next cut listed keepWrites can still choose how
// many of them survive. A create, a write and a flush give the cuts 0, 2 and 3.
std::vector<size_t> CrashStates::CutPoints() const {
    std::vector<size_t> cuts;
    for (size_t i = 0; i < steps_.size(); ++i)
        if (steps_[i].kind == Step::Names || steps_[i].kind == Step::Flush || steps_[i].kind == Step::FlushAll)
            cuts.push_back(i);
    cuts.push_back(steps_.size());
    return cuts;
}

std::vector<size_t> CrashStates::Volatile(size_t cut) const {
    std::vector<size_t> names;
    // A flush at index `cut` hasn't happened yet, hence >= and not >. A change with durableAt 3 is
    // volatile at cut 3 and durable at cut 4.
    for (size_t i = 0; i < cut && i < steps_.size(); ++i)
        if (steps_[i].kind == Step::Names && steps_[i].durableAt >= cut) names.push_back(i);
    return names;
}

// Looks for the last durable change, not the first gap. If changes 0, 1 and 2 were made and only 2
// is durable, the prefix is 3: an ordered journal can't hold 2 without 0 and 1.
size_t CrashStates::DurablePrefix(size_t cut) const {
    size_t prefix = 0;
    for (size_t i = 0; i < cut && i < steps_.size(); ++i)
        if (steps_[i].kind == Step::Names && steps_[i].durableAt < cut) prefix = i + 1;
    return prefix;
}

size_t CrashStates::LastFlush(size_t cut, int node) const {
    size_t last = SIZE_MAX;
    for (size_t i = 0; i < cut && i < steps_.size(); ++i)
        if (steps_[i].kind == Step::FlushAll || (steps_[i].kind == Step::Flush && steps_[i].node == node))
            last = i;
    return last;
}

// Truncations and extensions count as writes too. For a node never flushed before the cut, all its
// data steps count.
size_t CrashStates::Unflushed(size_t cut, int node) const {
    const size_t flushed = LastFlush(cut, node);
    size_t count = 0;
    for (size_t i = 0; i < cut && i < steps_.size(); ++i)
        if (steps_[i].kind == Step::Data && steps_[i].node == node && (flushed == SIZE_MAX || i > flushed))
            ++count;
    return count;
}

// A truncation sets the size either way and fills with zero bytes when it grows the file; an
// extension never shrinks it.
void CrashStates::ApplyData(std::string& data, const Step& step) {
    if (step.data == 'T') {
        data.resize(static_cast<size_t>(step.offset));
    } else if (step.data == 'X') {
        if (data.size() < static_cast<size_t>(step.offset)) data.resize(static_cast<size_t>(step.offset), '\0');
    } else {
        // A write past the end leaves a gap of zero bytes: "z" written at 4 into "ab" gives "ab",
        // two zero bytes and "z", 5 bytes in all.
        size_t at = static_cast<size_t>(step.offset);
        if (data.size() < at + step.bytes.size()) data.resize(at + step.bytes.size(), '\0');
        data.replace(at, step.bytes.size(), step.bytes);
    }
}

// Works in three passes: find each node's last flush, ask keepWrites how many later writes each
// node keeps, then apply the steps in order. A node whose name was lost stays in the list but
// can't be reached from the root, so WriteTree and Digest pass it by.
Tree CrashStates::Build(size_t cut, const std::function<bool(size_t op)>& keepName,
                        const std::function<size_t(int node, size_t count)>& keepWrites) const {
    Tree tree = before_;
    tree.nodes.insert(tree.nodes.end(), made_.begin(), made_.end());
    std::vector<size_t> flushed(tree.nodes.size(), SIZE_MAX), keep(tree.nodes.size(), 0),
        seen(tree.nodes.size(), 0);
    for (size_t i = 0; i < cut && i < steps_.size(); ++i) {
        const Step& step = steps_[i];
        if (step.kind == Step::FlushAll) std::fill(flushed.begin(), flushed.end(), i);
        if (step.kind == Step::Flush) flushed[step.node] = i;
    }
    for (size_t n = 0; n < tree.nodes.size(); ++n) {
        size_t count = Unflushed(cut, static_cast<int>(n));
        // keepWrites is asked only about nodes with unflushed writes, and a larger answer is cut
        // down to the count.
        keep[n] = count == 0 ? 0 : std::min(count, keepWrites(static_cast<int>(n), count));
    }
    for (size_t i = 0; i < cut && i < steps_.size(); ++i) {
        const Step& step = steps_[i];
        switch (step.kind) {
            case Step::Names:
                // keepName is asked only about volatile changes; a durable one is applied whatever
                // it would say.
                if (step.durableAt < cut || keepName(i)) {
                    for (const Change& change : step.changes) {
                        auto& entries = tree.nodes[change.folder].entries;
                        // Erasing a name that isn't there does nothing, so this works even when
                        // the change that made the name was dropped.
                        if (change.node < 0) entries.erase(change.name);
                        else entries[change.name] = change.node;
                    }
                }
                break;
            case Step::Data:
                if (flushed[step.node] != SIZE_MAX && i < flushed[step.node]) {
                    ApplyData(tree.nodes[step.node].data, step);
                } else if (seen[step.node]++ < keep[step.node]) {
                    ApplyData(tree.nodes[step.node].data, step);
                }
                break;
            case Step::Mode:
                // A mode change before the cut is applied whether or not a flush followed it.
                tree.nodes[step.node].mode = step.mode;
                break;
            default:
                break;
        }
    }
    return tree;
}

std::map<int, std::string> CrashStates::RenamedBeforeFlushed(
    size_t cut, const std::function<bool(size_t op)>& keepName,
    const std::function<size_t(int node, size_t count)>& keepWrites) const {
    std::map<int, std::string> torn;
    for (size_t i = 0; i < cut && i < steps_.size(); ++i) {
        const Step& step = steps_[i];
        if (step.kind != Step::Names || ops_[i].kind != 'N') continue;
        // A rename that the state itself lost can't have given the file its name.
        if (step.durableAt >= cut && !keepName(i)) continue;
        const int node = step.changes.back().node;
        // Asks at the rename's own index whether bytes were waiting at that moment. The count at
        // the cut, taken next, is 0 if a flush came in between, and then nothing was lost. For a
        // write at 0, a rename at 1 and a cut at 2 with keepWrites giving 0, the count is 1 and
        // the node is reported.
        if (Unflushed(i, node) == 0) continue;
        const size_t count = Unflushed(cut, node);
        if (count > 0 && std::min(count, keepWrites(node, count)) < count) torn[node] = ops_[i].path2;
    }
    return torn;
}

std::string CrashStates::Describe(size_t index) const {
    // CutPoints ends with the number of steps, which is no record's index.
    if (index >= ops_.size()) return "the end of the run";
    const Op& op = ops_[index];
    const std::string root = root_.string();
    // Shows paths from the root on, such as "#3 rename /a.tmp -> /a". The root itself becomes
    // empty, which is why fsync prints "/" for it.
    auto inside = [&](const std::string& path) {
        return path.compare(0, root.size(), root) == 0 ? path.substr(root.size()) : path;
    };
    std::string text = "#" + std::to_string(index) + " ";
    switch (op.kind) {
        case 'C': return text + "create " + inside(op.path);
        case 'M': return text + "mkdir " + inside(op.path);
        case 'N': return text + "rename " + inside(op.path) + " -> " + inside(op.path2);
        case 'L': return text + "link " + inside(op.path) + " -> " + inside(op.path2);
        case 'U': return text + "remove " + inside(op.path);
        case 'W': return text + "write " + inside(op.path) + " @" + std::to_string(op.a) + "+" +
                         std::to_string(op.data.size());
        case 'T': return text + "truncate " + inside(op.path) + " " + std::to_string(op.a);
        case 'X': return text + "reserve " + inside(op.path) + " " + std::to_string(op.a);
        case 'F': return text + "fsync " + (inside(op.path).empty() ? "/" : inside(op.path));
        case 'Y': return text + "syncfs";
        case 'P': return text + "chmod " + inside(op.path);
        default: return text + op.kind;
    }
}

}  // namespace powercut
