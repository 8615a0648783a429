// Shared helpers for the tests: temporary directories, running the built
// programs, and delta files built by hand with the format library.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <initializer_list>
#include <string>
#include <vector>
#include <sys/types.h>

#include "bit_writer.h"
#include "chunk_code.h"
#include "kvx_header.h"

namespace testing_support {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory under the system's temporary directory (or under
// `parent`), removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);
Bytes toBytes(const std::string& text);
// korply2's reason line for a NEW rebuilt as `rebuilt` whose CRC-32 the
// delta file records as `recorded`.
std::string crcDiffersLine(const std::string& delta, const Bytes& rebuilt, std::uint32_t recorded);
// The last line of a program's output, without its line end.
std::string lastLine(const std::string& output);
// ASCII letters in upper case, every other byte as it is.
std::string upperCase(std::string text);
// Whether the file system under `dir` tells names apart by letter case.
bool namesAreCaseSensitive(const std::filesystem::path& dir);
// Whether the programs write their output unnamed under `dir` until it is
// complete: a build with Linux's own calls, on a file system that makes
// unnamed files.
bool outputUnnamedIn(const std::filesystem::path& dir);
// Bytes [from, to) of b.
Bytes cut(const Bytes& b, std::size_t from, std::size_t to);
// The parts one after another.
Bytes join(std::initializer_list<Bytes> parts);

// A stream whose contents can be looked at while it is open (a scratch
// file, the same on every system).
class MemoryStream {
public:
    MemoryStream();
    ~MemoryStream();
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;

    std::FILE* file() const { return file_; }
    Bytes bytes();
    std::string text() {
        const Bytes all = bytes();
        return std::string(all.begin(), all.end());
    }

private:
    std::FILE* file_;
};

struct RunResult {
    int exitCode = -1;   // the status, or 128 + signal when a signal ended it
    std::string output;  // standard output
    std::string errors;  // standard error, kept apart
    bool timedOut = false;  // the watchdog ended it (exit code 128 + SIGKILL)
};

// How long a child may run before it is killed: a program that waits for
// ever (on a FIFO, say) fails its test instead of hanging the suite. Far
// beyond what any run here takes; no test measures time with it.
inline constexpr std::chrono::seconds kWatchdog{600};

// Reads a started child's standard output and standard error to their ends
// from `output` and `errors` (both closed then), waits for the child and
// returns what it printed and its exit code. A child still running after
// `watchdog` is killed.
RunResult collectChild(pid_t pid, int output, int errors, std::chrono::seconds watchdog = kWatchdog);

// Runs a program with arguments in a working directory and waits for it.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingDirectory);

// Resource limits a child can run under.
enum class Limit {
    kFileSize,      // the largest file it may write (RLIMIT_FSIZE)
    kAddressSpace,  // its address space (RLIMIT_AS)
};
// Whether this is a POSIX system: children run under resource limits, as
// another user or with a umask, and files have permission bits and owners.
// Tests that need these skip elsewhere.
bool posixSystem();

// The same, with one resource limit in the child. With
// ignoreFileSizeSignal a write past a file size limit fails with an error
// instead of ending the program.
RunResult runProgramLimited(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workingDirectory, Limit resource,
                            std::uint64_t limit, bool ignoreFileSizeSignal = true);

// How a child is set up beyond program, arguments and directory.
struct ChildOptions {
    // One resource limit; with ignoreFileSizeSignal a write past a file
    // size limit fails with an error instead of ending the program.
    std::optional<Limit> resource;
    std::uint64_t limit = 0;
    bool ignoreFileSizeSignal = true;
    // Run as this user and group (the tests run as root; for whom file
    // permissions do not apply).
    std::optional<unsigned> user;
    std::optional<unsigned> group;
    // The child's umask.
    std::optional<unsigned> umask;
    // How long it may run before it is killed.
    std::chrono::seconds watchdog = kWatchdog;
};
RunResult runProgramWith(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDirectory, const ChildOptions& options);

// The unprivileged user and group that permission tests run as.
inline constexpr unsigned kNobody = 65534;
inline constexpr unsigned kNoGroup = 65534;
bool runningAsRoot();
// Hands a directory and everything under it to kNobody and kNoGroup (as
// root, on POSIX systems).
void giveToNobody(const std::filesystem::path& root);
// One file's owner, not following a symbolic link (0 where files have no
// numeric owner).
void setOwner(const std::filesystem::path& path, unsigned user, unsigned group);
unsigned ownerOf(const std::filesystem::path& path);
// The names in a directory, however long its path (the standard library's
// listing stops at 260 characters on Windows).
std::vector<std::string> namesIn(const std::filesystem::path& dir);

// Paths of the built programs.
std::string korvex2Path();
std::string korply2Path();

// A deterministic byte generator (splitmix64) with our own mapping to
// ranges, so every standard library gives the same cases.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // Uniform enough in [0, bound) for tests; bound > 0.
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
    Bytes bytes(std::size_t count);

private:
    std::uint64_t state_;
};

// Builds a delta file by hand: set the header fields and texts, put chunk
// codes, then take the bytes. controlLength, literalOffset and (unless
// overridden) chunkCount are filled by build().
class DeltaBuilder {
public:
    DeltaBuilder();

    kvx::KvxHeader header;
    std::string producer = "test";
    std::string oldName = "OLD.BIN";
    std::string newName = "NEW.BIN";
    bool keepChunkCount = false;  // true: build() leaves header.chunkCount as set

    DeltaBuilder& follow();
    DeltaBuilder& partial(const std::vector<int>& flags);
    DeltaBuilder& found(std::uint32_t offset);
    DeltaBuilder& notFound();
    DeltaBuilder& literal(const Bytes& bytes);

    Bytes build();

private:
    void putCode(kvx::ChunkCode code);
    Bytes control_;  // the control stream bits, one per entry
    Bytes literals_;
    std::uint32_t chunks_ = 0;
};

// A delta file of 69 bytes, byte for byte, that claims a NEW of 4 GiB less
// a byte in 16,777,217 chunks of 256 bytes and holds a control stream of 8
// bytes (32 chunks at most) and no literal bytes. Stored names OLD and NEW;
// the recorded CRC-32 of OLD is 0x12345678.
Bytes tinyDeltaClaimingFourGiB();

// Rewrites the header at the start of a delta file's bytes.
void patchHeader(Bytes& delta, const std::function<void(kvx::KvxHeader&)>& change);

// A header with OLD's and NEW's sizes and CRCs for the given contents.
void describe(kvx::KvxHeader& header, const Bytes& oldBytes, const Bytes& newBytes,
              std::uint16_t chunkLength);

}  // namespace testing_support

namespace testing_support {

// One chunk read back from a delta file's control stream.
struct DecodedChunk {
    kvx::ChunkCode code = kvx::ChunkCode::kFollow;
    std::uint32_t offset = 0;    // Found: the OLD offset
    std::vector<int> flags;      // Partial: one flag per byte
};

// A delta file taken apart: header, name block, chunk codes and literals.
struct DecodedDelta {
    kvx::KvxHeader header;
    std::string producer;
    std::string oldName;
    std::string newName;
    std::vector<DecodedChunk> chunks;  // chunkCount entries (fewer if the stream runs out)
    Bytes control;                     // bytes from the name block's end to controlLength
    Bytes literals;                    // bytes from literalOffset to the end
};

// Reads chunk lengths from newSize and chunkLength as the applier does.
// Never reads outside the file, whatever the header says.
DecodedDelta decodeDelta(const Bytes& file);

// The chunk codes as text, one token per chunk, runs of equal tokens
// folded: "F" Follow, "P:1101" Partial with its flags, "@12" Found at
// offset 12, "N" NotFound; "F*199" is 199 Follow chunks in a row.
std::string chunkCodes(const DecodedDelta& delta);

}  // namespace testing_support

#include <ctime>

namespace testing_support {

// A local date and time as a time_t; the system decides daylight saving.
std::time_t makeLocalTime(int year, int month, int day, int hour, int minute, int second);
// A file's last-write time, whole seconds.
void setFileTime(const std::string& path, std::time_t when);
std::time_t fileTime(const std::string& path);
// A file's last-access time, whole seconds.
std::time_t accessTime(const std::string& path);

}  // namespace testing_support
