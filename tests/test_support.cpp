#include "test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crc32.h"

namespace testing_support {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvxtest-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

Bytes readFile(const std::string& path) {
    Bytes bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        throw std::runtime_error("cannot read " + path);
    }
    std::uint8_t block[65536];
    std::size_t got = 0;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        bytes.insert(bytes.end(), block, block + got);
    }
    std::fclose(file);
    return bytes;
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot write " + path);
    }
    if (!bytes.empty()) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
    }
    std::fclose(file);
}

Bytes toBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes cut(const Bytes& b, std::size_t from, std::size_t to) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

namespace {

RunResult runChild(const std::string& program, const std::vector<std::string>& args,
                   const std::string& workingDirectory, const ChildOptions& options) {
    int pipeFds[2];
    int errorFds[2];
    if (::pipe(pipeFds) != 0 || ::pipe(errorFds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(errorFds[1], 2);
        for (int fd : {pipeFds[0], pipeFds[1], errorFds[0], errorFds[1]}) {
            ::close(fd);
        }
        if (::chdir(workingDirectory.c_str()) != 0) {
            ::_exit(127);
        }
        if (options.resource >= 0) {
            std::signal(SIGXFSZ, options.ignoreFileSizeSignal ? SIG_IGN : SIG_DFL);
            const rlimit rl{static_cast<rlim_t>(options.limit), static_cast<rlim_t>(options.limit)};
            if (::setrlimit(options.resource, &rl) != 0) {
                ::_exit(127);
            }
        }
        if (options.umask) {
            ::umask(*options.umask);
        }
        if (options.user) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(options.group.value_or(kNoGroup)) != 0 ||
                ::setuid(*options.user) != 0) {
                ::_exit(127);
            }
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    ::close(errorFds[1]);
    return collectChild(pid, pipeFds[0], errorFds[0], options.watchdog);
}

}  // namespace

RunResult collectChild(pid_t pid, int output, int errors, std::chrono::seconds watchdog) {
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + watchdog;
    // Both pipes at once, so that a child filling one never waits on the
    // other.
    pollfd fds[2] = {{output, POLLIN, 0}, {errors, POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.errors};
    int open = 2;
    while (open > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int polled = left.count() > 0 ? ::poll(fds, 2, static_cast<int>(left.count())) : 0;
        if (polled == 0) {
            ::kill(pid, SIGKILL);
            result.timedOut = true;
            break;
        }
        if (polled < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char block[4096];
            const ssize_t got = ::read(fds[i].fd, block, sizeof block);
            if (got > 0) {
                sinks[i]->append(block, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) {
            ::close(fd.fd);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.exitCode = 128 + WTERMSIG(status);
    }
    return result;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingDirectory) {
    return runChild(program, args, workingDirectory, ChildOptions{});
}

RunResult runProgramWith(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDirectory, const ChildOptions& options) {
    return runChild(program, args, workingDirectory, options);
}

bool runningAsRoot() { return ::geteuid() == 0; }

RunResult runProgramLimited(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workingDirectory, int resource,
                            std::uint64_t limit, bool ignoreFileSizeSignal) {
    ChildOptions options;
    options.resource = resource;
    options.limit = limit;
    options.ignoreFileSizeSignal = ignoreFileSizeSignal;
    return runChild(program, args, workingDirectory, options);
}

std::string korvex2Path() { return KORVEX2_PATH; }
std::string korply2Path() { return KORPLY2_PATH; }

std::uint64_t Random::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

Bytes Random::bytes(std::size_t count) {
    Bytes out(count);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(next() & 0xFF);
    }
    return out;
}

DeltaBuilder::DeltaBuilder() : header(kvx::makeHeader()) { header.chunkLength = 16; }

// The code's number, high bit first, written bit by bit here so that the
// fixtures do not rest on the code under test.
void DeltaBuilder::putCode(kvx::ChunkCode code) {
    const auto number = static_cast<std::uint8_t>(code);
    control_.insert(control_.end(), {static_cast<std::uint8_t>(number >> 1), static_cast<std::uint8_t>(number & 1)});
}

DeltaBuilder& DeltaBuilder::follow() {
    putCode(kvx::ChunkCode::kFollow);
    ++chunks_;
    return *this;
}

DeltaBuilder& DeltaBuilder::partial(const std::vector<int>& flags) {
    putCode(kvx::ChunkCode::kPartial);
    for (int flag : flags) {
        control_.push_back(flag != 0 ? 1 : 0);
    }
    ++chunks_;
    return *this;
}

DeltaBuilder& DeltaBuilder::found(std::uint32_t offset) {
    putCode(kvx::ChunkCode::kFound);
    for (int bit = 0; bit < 24; ++bit) {
        control_.push_back(static_cast<std::uint8_t>((offset >> bit) & 1u));
    }
    ++chunks_;
    return *this;
}

DeltaBuilder& DeltaBuilder::notFound() {
    putCode(kvx::ChunkCode::kNotFound);
    ++chunks_;
    return *this;
}

DeltaBuilder& DeltaBuilder::literal(const Bytes& bytes) {
    literals_.insert(literals_.end(), bytes.begin(), bytes.end());
    return *this;
}

Bytes DeltaBuilder::build() {
    header.producerLength = static_cast<std::uint8_t>(producer.size());
    header.oldNameLength = static_cast<std::uint8_t>(oldName.size());
    header.newNameLength = static_cast<std::uint8_t>(newName.size());
    if (!keepChunkCount) {
        header.chunkCount = chunks_;
    }
    const std::uint32_t controlBytes = static_cast<std::uint32_t>((control_.size() + 7) / 8);
    header.controlLength = kvx::nameBlockEnd(header) + controlBytes;
    header.literalOffset = header.controlLength;

    Bytes out;
    const kvx::HeaderBytes h = kvx::serializeHeader(header);
    out.insert(out.end(), h.begin(), h.end());
    for (const std::string* text : {&producer, &oldName, &newName}) {
        out.insert(out.end(), text->begin(), text->end());
    }
    Bytes packed(controlBytes, 0);
    for (std::size_t i = 0; i < control_.size(); ++i) {
        if (control_[i] != 0) {
            packed[i / 8] = static_cast<std::uint8_t>(packed[i / 8] | (1u << (i % 8)));
        }
    }
    out.insert(out.end(), packed.begin(), packed.end());
    out.insert(out.end(), literals_.begin(), literals_.end());
    return out;
}

Bytes tinyDeltaClaimingFourGiB() {
    return {
        'K', 'V', 'X', 0x00,                    // magic
        '1', '.', '2', '0', 0x00, 0x00,         // version
        0x00,                                   // producerLength
        0x78, 0x56, 0x34, 0x12,                 // oldCrc
        0x00, 0x00, 0x00, 0x00,                 // auxWord1
        0x03,                                   // oldNameLength
        0x00, 0x00, 0x00, 0x00,                 // newTimestamp
        0x00, 0x00, 0x00, 0x00,                 // newCrc
        0x00, 0x00, 0x00, 0x00,                 // auxWord2
        0x03,                                   // newNameLength
        0x00, 0x01,                             // chunkLength 256
        0xFF, 0xFF, 0xFF, 0xFF,                 // newSize 4,294,967,295
        0x45, 0x00, 0x00, 0x00,                 // controlLength 69: the whole file
        0x01, 0x00, 0x00, 0x01,                 // chunkCount 16,777,217: what newSize needs
        0x45, 0x00, 0x00, 0x00,                 // literalOffset 69: none
        0x00, 0x00, 0x00, 0x00,                 // auxWord3
        'O', 'L', 'D', 'N', 'E', 'W',           // stored names
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 32 Follow codes
    };
}

void patchHeader(Bytes& delta, const std::function<void(kvx::KvxHeader&)>& change) {
    kvx::HeaderBytes raw{};
    std::copy(delta.begin(), delta.begin() + kvx::kHeaderSize, raw.begin());
    kvx::KvxHeader header = kvx::parseHeader(raw);
    change(header);
    raw = kvx::serializeHeader(header);
    std::copy(raw.begin(), raw.end(), delta.begin());
}

void describe(kvx::KvxHeader& header, const Bytes& oldBytes, const Bytes& newBytes,
              std::uint16_t chunkLength) {
    header.chunkLength = chunkLength;
    header.oldCrc = kvx::crc32Block(oldBytes.data(), oldBytes.size(), 0);
    header.newCrc = kvx::crc32Block(newBytes.data(), newBytes.size(), 0);
    header.newSize = static_cast<std::uint32_t>(newBytes.size());
}

}  // namespace testing_support

#include <algorithm>

namespace testing_support {

DecodedDelta decodeDelta(const Bytes& file) {
    DecodedDelta out;
    if (file.size() < kvx::kHeaderSize) {
        return out;
    }
    kvx::HeaderBytes raw{};
    std::copy(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(kvx::kHeaderSize), raw.begin());
    out.header = kvx::parseHeader(raw);
    const kvx::KvxHeader& h = out.header;

    std::size_t at = kvx::kHeaderSize;
    auto text = [&](std::size_t length) {
        const std::size_t end = std::min(file.size(), at + length);
        std::string t(file.begin() + static_cast<std::ptrdiff_t>(at),
                      file.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
        return t;
    };
    out.producer = text(h.producerLength);
    out.oldName = text(h.oldNameLength);
    out.newName = text(h.newNameLength);

    const std::size_t controlEnd = std::min<std::size_t>(file.size(), std::max<std::size_t>(at, h.controlLength));
    out.control.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                       file.begin() + static_cast<std::ptrdiff_t>(controlEnd));
    const std::size_t literalStart = std::min<std::size_t>(file.size(), h.literalOffset);
    out.literals.assign(file.begin() + static_cast<std::ptrdiff_t>(literalStart), file.end());

    // Bits are taken from bit 0 of each byte on, by hand, so that the
    // reading does not rest on the code under test.
    const std::uint64_t availableBits = 8u * static_cast<std::uint64_t>(out.control.size());
    std::uint64_t bitIndex = 0;
    auto bit = [&]() -> int {
        const int value = (out.control[bitIndex / 8] >> (bitIndex % 8)) & 1;
        ++bitIndex;
        return value;
    };
    std::uint64_t produced = 0;
    for (std::uint32_t i = 0; i < h.chunkCount && bitIndex + 2 <= availableBits; ++i) {
        const std::uint64_t left = h.newSize - std::min<std::uint64_t>(h.newSize, produced);
        const std::uint64_t n = std::min<std::uint64_t>(h.chunkLength, left);
        DecodedChunk chunk;
        const int high = bit();
        chunk.code = static_cast<kvx::ChunkCode>(2 * high + bit());
        if (chunk.code == kvx::ChunkCode::kPartial) {
            for (std::uint64_t k = 0; k < n && bitIndex < availableBits; ++k) {
                chunk.flags.push_back(bit());
            }
        } else if (chunk.code == kvx::ChunkCode::kFound) {
            for (std::uint32_t k = 0; k < 24 && bitIndex < availableBits; ++k) {
                chunk.offset |= static_cast<std::uint32_t>(bit()) << k;
            }
        }
        produced += n;
        out.chunks.push_back(std::move(chunk));
    }
    return out;
}

std::string chunkCodes(const DecodedDelta& delta) {
    std::vector<std::string> tokens;
    for (const DecodedChunk& chunk : delta.chunks) {
        switch (chunk.code) {
            case kvx::ChunkCode::kFollow:
                tokens.emplace_back("F");
                break;
            case kvx::ChunkCode::kPartial: {
                std::string t = "P:";
                for (int flag : chunk.flags) {
                    t += flag != 0 ? '1' : '0';
                }
                tokens.push_back(t);
                break;
            }
            case kvx::ChunkCode::kFound:
                tokens.emplace_back("@");
                tokens.back() += std::to_string(chunk.offset);
                break;
            case kvx::ChunkCode::kNotFound:
                tokens.emplace_back("N");
                break;
        }
    }
    std::string out;
    for (std::size_t i = 0; i < tokens.size();) {
        std::size_t j = i;
        while (j < tokens.size() && tokens[j] == tokens[i]) {
            ++j;
        }
        if (!out.empty()) {
            out += ' ';
        }
        out += tokens[i];
        if (j - i > 1) {
            out += '*';
            out += std::to_string(j - i);
        }
        i = j;
    }
    return out;
}

}  // namespace testing_support

#include <sys/stat.h>

namespace testing_support {

std::time_t makeLocalTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::mktime(&local);
}

void setFileTime(const std::string& path, std::time_t when) {
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
        throw std::runtime_error("cannot set the time of " + path);
    }
}

std::time_t fileTime(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        throw std::runtime_error("cannot stat " + path);
    }
    return st.st_mtime;
}

}  // namespace testing_support
