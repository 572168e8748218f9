// The states a power cut can leave in a folder, rebuilt from what a run changed in it:
// a record of its system calls (record_shim.c) and the folder as it was before the run.
//
// The model of what survives a cut (the file system's promises, as the crash-consistency
// checkers of file-system research state them):
//   - A file's bytes (and its size) are durable as they stood at its last fsync or
//     fdatasync, or at a syncfs or sync, before the cut; the writes since may be lost,
//     or a prefix of them kept (a torn file). A file made since and never flushed may be
//     there empty.
//   - Each change of names (a creation, rename, link, removal, new folder) is atomic: it
//     happened whole or not at all. It is durable once a folder it changes was flushed
//     after it, or the whole file system was; the rest may be lost.
//   - Which of the changes that are not durable survive: either any of them, each on its
//     own (the weak model, POSIX's promises alone), or a prefix of all the changes of
//     names in the order they were made (the ordered model: a file system that journals
//     its metadata in order, as ext4 and xfs do).
// The run's bytes are one file system's: the folder lies on one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace powercut {

// One record of the log, as record_shim.c writes it.
struct Op {
    char kind = 0;
    unsigned long long inode = 0;
    long long a = 0, b = 0;
    std::string path, path2, data;
};

// False with a reason when the log does not read.
bool ReadLog(const std::filesystem::path& file, std::vector<Op>& ops, std::string& error);

// A folder tree with its files' identities: a file with two names is one node.
struct Tree {
    struct Node {
        bool directory = false;
        mode_t mode = 0600;
        std::string data;
        std::map<std::string, int> entries;  // a folder's names
    };
    std::vector<Node> nodes;
    int root = -1;
};

// The tree below `folder` as it stands, and the inode number of each node. Links and
// other kinds of files are refused (false).
bool ReadTree(const std::filesystem::path& folder, Tree& tree, std::map<unsigned long long, int>& inodes,
              std::string& error);
// Makes `folder` hold exactly `tree` (what was in it is removed); a node with two names
// gets two hard links.
void WriteTree(const Tree& tree, const std::filesystem::path& folder);
// A digest of a tree's names, bytes and links: equal trees, equal digests.
std::uint64_t Digest(const Tree& tree);

class CrashStates {
public:
    // `root`: the folder the log is of, as an absolute path.
    CrashStates(std::filesystem::path root, Tree before, std::map<unsigned long long, int> inodes);
    // Reads the run's records; false with a reason for one that does not fit the tree.
    bool Replay(const std::vector<Op>& ops, std::string& error);

    size_t size() const { return ops_.size(); }
    // The points a cut is tried at: before each change of names and each flush, and at
    // the end. A cut at k: the operations before k happened, in the page cache.
    std::vector<size_t> CutPoints() const;
    // The changes of names before `cut` that are not durable there, in their order.
    std::vector<size_t> Volatile(size_t cut) const;
    // The index of the last change of names before `cut` that is durable there, plus one
    // (0 when none is): the shortest prefix the ordered model keeps.
    size_t DurablePrefix(size_t cut) const;
    // The number of writes to a node since its bytes were last durable, before `cut`.
    size_t Unflushed(size_t cut, int node) const;
    int nodeCount() const { return static_cast<int>(nodes_); }

    // The state at `cut` where the volatile changes of names for which `keepName` is true
    // survive, and of each node's unflushed writes the first `keepWrites(node, count)`.
    Tree Build(size_t cut, const std::function<bool(size_t op)>& keepName,
               const std::function<size_t(int node, size_t count)>& keepWrites) const;

    // The files of the state that a kept rename gave a name while bytes written to them
    // before the rename were not flushed, and whose bytes the state lost: node -> name.
    std::map<int, std::string> RenamedBeforeFlushed(size_t cut, const std::function<bool(size_t op)>& keepName,
                                                    const std::function<size_t(int node, size_t count)>& keepWrites) const;

    // One line that says what the operation at `index` did, for messages.
    std::string Describe(size_t index) const;

private:
    struct Change {
        int folder;
        std::string name;
        int node;  // -1: the name removed
    };
    struct Step {
        enum Kind { Names, Data, Flush, FlushAll, Mode, None } kind = None;
        std::vector<Change> changes;  // Names
        std::vector<int> folders;     // Names: the folders it changes
        int node = -1;                // Data, Flush, Mode
        char data = 0;                // Data: 'W' write, 'T' truncate, 'X' extend
        long long offset = 0;
        std::string bytes;
        mode_t mode = 0;
        size_t durableAt = SIZE_MAX;  // Names: the first flush after it that makes it durable
    };

    bool Resolve(const Tree& current, const std::string& path, int& folder, std::string& name,
                 std::string& error) const;
    static void ApplyData(std::string& data, const Step& step);
    // The index of the last flush of `node` (or of all) before `cut`; SIZE_MAX for none.
    size_t LastFlush(size_t cut, int node) const;

    std::filesystem::path root_;
    Tree before_;
    std::map<unsigned long long, int> inodes_;
    size_t nodes_ = 0;
    std::vector<Op> ops_;
    std::vector<Step> steps_;
    std::vector<Tree::Node> made_;  // the nodes the run made, as they were made
};

}  // namespace powercut
