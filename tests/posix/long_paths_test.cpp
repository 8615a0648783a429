// Paths close to the system's limit, built and read through directory
// descriptors because they are too long to be opened whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Bytes;
using testing_support::Random;
using testing_support::RunResult;
using testing_support::TempDir;

RunResult korply2(const std::vector<std::string>& args, const fs::path& directory) {
    return testing_support::runProgram(testing_support::korply2Path(), args, directory.string());
}

RunResult korvex2(const std::vector<std::string>& args, const fs::path& directory) {
    return testing_support::runProgram(testing_support::korvex2Path(), args, directory.string());
}

// A tree too deep for its absolute paths, handled through descriptors.
class DeepTree {
public:
    // Directories of up to 250 characters under root, nested until the
    // leaf's relative path with its trailing slash is `length` bytes long.
    DeepTree(const fs::path& root, std::size_t length) : rootFd_(::open(root.c_str(), O_RDONLY | O_DIRECTORY)) {
        int fd = ::dup(rootFd_);
        for (int i = 0; relative_.size() < length; ++i) {
            const std::size_t width = std::min<std::size_t>(250, length - relative_.size() - 1);
            const std::string name = std::string(width - 1, 'd') + static_cast<char>('a' + i % 26);
            EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
            const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            ::close(fd);
            fd = next;
            names_.push_back(name);
            relative_ += name + "/";
        }
        leafFd_ = fd;
    }
    ~DeepTree() {
        ::close(leafFd_);
        removeAt(rootFd_, names_.front());
        ::close(rootFd_);
    }
    DeepTree(const DeepTree&) = delete;
    DeepTree& operator=(const DeepTree&) = delete;

    // The leaf directory's path relative to root, with its trailing slash.
    const std::string& relative() const { return relative_; }

    void write(const std::string& name, const Bytes& bytes) const {
        const int fd = ::openat(leafFd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    std::optional<Bytes> read(const std::string& name) const {
        const int fd = ::openat(leafFd_, name.c_str(), O_RDONLY);
        if (fd < 0) {
            return std::nullopt;
        }
        Bytes bytes;
        std::uint8_t block[4096];
        ssize_t got = 0;
        while ((got = ::read(fd, block, sizeof block)) > 0) {
            bytes.insert(bytes.end(), block, block + got);
        }
        ::close(fd);
        return bytes;
    }
    std::vector<std::string> leafEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd/" + std::to_string(leafFd_))) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    static void removeAt(int parentFd, const std::string& name) {
        const int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (fd >= 0) {
            std::vector<std::pair<std::string, bool>> entries;
            for (const auto& entry : fs::directory_iterator("/proc/self/fd/" + std::to_string(fd))) {
                entries.emplace_back(entry.path().filename().string(), entry.is_directory() && !entry.is_symlink());
            }
            for (const auto& [child, isDirectory] : entries) {
                if (isDirectory) {
                    removeAt(fd, child);
                } else {
                    ::unlinkat(fd, child.c_str(), 0);
                }
            }
            ::close(fd);
        }
        ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
    }

    int rootFd_;
    int leafFd_ = -1;
    std::vector<std::string> names_;
    std::string relative_;
};

// Paths of 4090 bytes, close to the system's limit of 4095, with short file
// names: the temporary files beside NEW and the delta file (and korvex2's
// staging file) have short names of their own, opened through the
// directory, so a target path the system accepts is never too long for
// them. Both programs, a fresh output and a replaced one.
TEST(LongPaths, PathsOf4090BytesWorkForBothPrograms) {
    TempDir root;
    constexpr std::size_t kLength = 4090;
    const DeepTree tree(root.path(), kLength - 5);
    const std::string oldName = "o.bin";
    const std::string newName = "n.bin";
    const std::string deltaName = "k.kvx";
    const std::string rebuiltName = "r.bin";
    ASSERT_EQ((tree.relative() + oldName).size(), kLength);

    Random random(91);
    const Bytes old = random.bytes(30000);
    Bytes neu = old;
    neu.insert(neu.begin() + 7000, 500, 0x42);
    tree.write(oldName, old);
    tree.write(newName, neu);

    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "over files from before" : "fresh");
        const RunResult made = korvex2({tree.relative() + oldName, tree.relative() + newName, tree.relative() + deltaName},
                                       root.path());
        EXPECT_EQ(made.exitCode, 0) << made.output << made.errors;
        EXPECT_EQ(made.errors, "");
        ASSERT_TRUE(tree.read(deltaName).has_value());

        const RunResult applied = korply2({tree.relative() + deltaName, tree.relative() + oldName,
                                           tree.relative() + rebuiltName},
                                          root.path());
        EXPECT_EQ(applied.exitCode, 0) << applied.output << applied.errors;
        EXPECT_EQ(applied.output.substr(applied.output.size() - 8), "<Done!>\n");
        EXPECT_EQ(applied.errors, "");
        EXPECT_EQ(tree.read(rebuiltName), std::optional<Bytes>(neu));
        std::vector<std::string> expected = {deltaName, newName, oldName, rebuiltName};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(tree.leafEntries(), expected);
    }
}

}  // namespace
