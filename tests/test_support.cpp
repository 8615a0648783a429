/*
 * Backs the tests with temporary directories that are removed on destruction, whole-file reads and
 * writes, byte slicing and joining, a seeded generator, and conversions for local times and file
 * times. DeltaBuilder stores control bits one per entry and literal bytes as codes are added. Only
 * build fills in the header's lengths, count and offsets, packs the bits and lays out header,
 * names, control and literals, so every code must be added before build is called. decodeDelta
 * works the other way and reads a delta back into its header, names and per-chunk codes by hand.
 * chunkCodes turns that result into short text.
 */
#include "test_support.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#if KVX_LINUX_CALLS
#include <fcntl.h>
#include <unistd.h>
#endif

#include "crc32.h"
#include "scratch_file.h"

namespace testing_support {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
    // A name no directory has yet, created atomically by create_directory.
    Random random(static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // create_directory returns false for a name that already exists, so a clash just draws again.
    // After 100 failed attempts the constructor throws.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // The name is "kvxtest-" followed by a number below 1,000,000,000.
        path_ = parent / ("kvxtest-" + std::to_string(random.next() % 1000000000));
        std::error_code error;
        if (std::filesystem::create_directory(path_, error)) {
            // The owner's only, as mkdtemp makes it.
            std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace, error);
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
    // Errors are collected and dropped, since a destructor must not throw.
    std::error_code ignored;
    // Owner access is added back first in case a test removed it, so that remove_all can open the
    // directory.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// Throws only if the file cannot be opened. It reads 64 KiB blocks until fread returns 0, so a
// read error ends the loop just as the end of the file does.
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

// Mode "wb" creates or truncates the file, so an empty buffer still leaves an empty file; fwrite
// is skipped in that case.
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

// Builds the line korply2 is expected to print when the CRC-32 of the rebuilt bytes (seed 0, eight
// lower-case hex digits) differs from the recorded one. A longer line is cut to 159 characters.
std::string crcDiffersLine(const std::string& delta, const Bytes& rebuilt, std::uint32_t recorded) {
    char line[160];
    std::snprintf(line, sizeof line, "korply2: %s: the rebuilt NEW's CRC-32 is %08lx, the delta file records %08lx\n",
                  delta.c_str(), static_cast<unsigned long>(kvx::crc32Block(rebuilt.data(), rebuilt.size(), 0)),
                  static_cast<unsigned long>(recorded));
    return line;
}

// One trailing newline is dropped before the search, so "a\nb\n" gives "b". Text with no newline
// is returned whole.
std::string lastLine(const std::string& output) {
    std::string text = output;
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    const auto newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
}

// Only ASCII a to z change; every other byte passes through unchanged.
std::string upperCase(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// Returns true only when built with KVX_LINUX_CALLS and the directory accepts an O_TMPFILE open.
// The descriptor is closed at once, so no file is left behind.
bool outputUnnamedIn(const std::filesystem::path& dir) {
#if KVX_LINUX_CALLS
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return true;
    }
#else
    (void)dir;
#endif
    return false;
}

// If the upper-case spelling resolves, the file system folds case and false is returned. An
// existing CASE-PROBE in dir would also give false.
bool namesAreCaseSensitive(const std::filesystem::path& dir) {
    const std::filesystem::path probe = dir / "case-probe";
    writeFile(probe.string(), {});
    const bool sensitive = !std::filesystem::exists(dir / "CASE-PROBE");
    std::filesystem::remove(probe);
    return sensitive;
}

// Copies the half-open range from..to. Nothing is checked, so the caller must keep from <= to <=
// b.size().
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

// A null handle throws, so every MemoryStream holds an open file until its destructor closes it.
MemoryStream::MemoryStream() : file_(kvx::openScratchFile(kvx::temporaryDirectory())) {
    if (file_ == nullptr) {
        throw std::runtime_error("cannot create a scratch file");
    }
}

MemoryStream::~MemoryStream() { std::fclose(file_); }

// Takes the current position as the length, reads from the start, and then seeks back to the end
// so that later writes still append. A failed ftell gives an empty result.
Bytes MemoryStream::bytes() {
    std::fflush(file_);
    const long end = std::ftell(file_);
    Bytes all(end > 0 ? static_cast<std::size_t>(end) : 0);
    std::rewind(file_);
    const std::size_t got = std::fread(all.data(), 1, all.size(), file_);
    all.resize(got);
    std::fseek(file_, 0, SEEK_END);
    return all;
}

std::string korvex2Path() { return KORVEX2_PATH; }
std::string korply2Path() { return KORPLY2_PATH; }

// Each call adds a fixed constant to the state and then mixes it with shifts, xors and multiplies,
// so a given seed always yields the same sequence.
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

// Starts from makeHeader's defaults with a chunk length of 16, which a test may change before
// build.
DeltaBuilder::DeltaBuilder() : header(kvx::makeHeader()) { header.chunkLength = 16; }

// The code's number, high bit first, written bit by bit here so that the
// fixtures do not rest on the code under test.
void DeltaBuilder::putCode(kvx::ChunkCode code) {
    // For example, code number 2 pushes 1 then 0, and decodeDelta reads the pair back as twice the
    // first plus the second.
    const auto number = static_cast<std::uint8_t>(code);
    control_.insert(control_.end(), {static_cast<std::uint8_t>(number >> 1), static_cast<std::uint8_t>(number & 1)});
}

DeltaBuilder& DeltaBuilder::follow() {
    putCode(kvx::ChunkCode::kFollow);
    // Every code counts one chunk, and build copies that count into chunkCount.
    ++chunks_;
    return *this;
}

DeltaBuilder& DeltaBuilder::partial(const std::vector<int>& flags) {
    putCode(kvx::ChunkCode::kPartial);
    // Each flag adds one entry, and any nonzero flag becomes 1. The number of flags is not checked
    // against the chunk's length.
    for (int flag : flags) {
        control_.push_back(flag != 0 ? 1 : 0);
    }
    ++chunks_;
    return *this;
}

DeltaBuilder& DeltaBuilder::found(std::uint32_t offset) {
    putCode(kvx::ChunkCode::kFound);
    // Writes 24 bits, low bit first, so 12 gives 0, 0, 1, 1 and then twenty zeros. Any higher bits
    // are not written.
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
    // Literals do not count as a chunk, and they are laid out in the order of the calls.
    literals_.insert(literals_.end(), bytes.begin(), bytes.end());
    return *this;
}

Bytes DeltaBuilder::build() {
    header.producerLength = static_cast<std::uint8_t>(producer.size());
    header.oldNameLength = static_cast<std::uint8_t>(oldName.size());
    header.newNameLength = static_cast<std::uint8_t>(newName.size());
    // keepChunkCount lets a test keep a chunkCount it set itself, one that disagrees with the
    // codes.
    if (!keepChunkCount) {
        header.chunkCount = chunks_;
    }
    // Rounds up to whole bytes, so 10 control bits take 2 bytes.
    const std::uint32_t controlBytes = static_cast<std::uint32_t>((control_.size() + 7) / 8);
    // controlLength is the file offset where the control bytes end, and literals start at that
    // same offset.
    header.controlLength = kvx::nameBlockEnd(header) + controlBytes;
    header.literalOffset = header.controlLength;

    Bytes out;
    const kvx::HeaderBytes h = kvx::serializeHeader(header);
    out.insert(out.end(), h.begin(), h.end());
    for (const std::string* text : {&producer, &oldName, &newName}) {
        out.insert(out.end(), text->begin(), text->end());
    }
    Bytes packed(controlBytes, 0);
    // Bit i goes into byte i / 8 at bit i % 8, low bit first, so bit 9 sets bit 1 of the second
    // byte.
    for (std::size_t i = 0; i < control_.size(); ++i) {
        if (control_[i] != 0) {
            packed[i / 8] = static_cast<std::uint8_t>(packed[i / 8] | (1u << (i % 8)));
        }
    }
    out.insert(out.end(), packed.begin(), packed.end());
    out.insert(out.end(), literals_.begin(), literals_.end());
    return out;
}

// The 55 header bytes, 6 name bytes and 8 control bytes add up to the 69 given by controlLength
// and literalOffset, so no literals follow.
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
    // delta needs at least kHeaderSize bytes. Only those bytes are rewritten, so the names,
    // control and literals stay as they were even when they no longer fit the new header.
    kvx::HeaderBytes raw{};
    std::copy(delta.begin(), delta.begin() + kvx::kHeaderSize, raw.begin());
    kvx::KvxHeader header = kvx::parseHeader(raw);
    change(header);
    raw = kvx::serializeHeader(header);
    std::copy(raw.begin(), raw.end(), delta.begin());
}

void describe(kvx::KvxHeader& header, const Bytes& oldBytes, const Bytes& newBytes,
              std::uint16_t chunkLength) {
    // newSize keeps only the low 32 bits of NEW's length.
    header.chunkLength = chunkLength;
    header.oldCrc = kvx::crc32Block(oldBytes.data(), oldBytes.size(), 0);
    header.newCrc = kvx::crc32Block(newBytes.data(), newBytes.size(), 0);
    header.newSize = static_cast<std::uint32_t>(newBytes.size());
}

}  // namespace testing_support

#include <algorithm>

namespace testing_support {

// A file shorter than the header gives a default result. Otherwise every read is clamped to the
// file's end, so a truncated delta still decodes as far as its bytes go.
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

    // The control bytes run from the end of the names up to controlLength. A controlLength before
    // that point gives no control bytes.
    const std::size_t controlEnd = std::min<std::size_t>(file.size(), std::max<std::size_t>(at, h.controlLength));
    out.control.assign(file.begin() + static_cast<std::ptrdiff_t>(at),
                       file.begin() + static_cast<std::ptrdiff_t>(controlEnd));
    // Literals run from literalOffset to the end of the file, whether or not that offset meets the
    // end of the control bytes.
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
    // Stops at chunkCount or when fewer than two bits remain for a code, so there may be fewer
    // chunks than chunkCount.
    for (std::uint32_t i = 0; i < h.chunkCount && bitIndex + 2 <= availableBits; ++i) {
        const std::uint64_t left = h.newSize - std::min<std::uint64_t>(h.newSize, produced);
        // n is the chunk's length in NEW. With newSize 18 and chunk length 16, the second chunk
        // has n = 2, and once newSize is reached n is 0.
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

// Each run of equal tokens becomes one token with a count, so Follow three times, Found at 12 and
// then NotFound give "F*3 @12 N". Partial tokens merge only when their flags match.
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

namespace testing_support {

// Year and month are shifted to std::tm's bases. tm_isdst of -1 leaves daylight saving to mktime.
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

// The file clock's epoch differs between systems; to_sys and from_sys
// know it.
void setFileTime(const std::string& path, std::time_t when) {
    std::error_code error;
    const auto sys = std::chrono::system_clock::from_time_t(when);
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(sys), error);
    if (error) {
        throw std::runtime_error("cannot set the time of " + path);
    }
}

// Undoes setFileTime's conversion; the cast to time_t drops any fraction of a second.
std::time_t fileTime(const std::string& path) {
    std::error_code error;
    const auto written = std::filesystem::last_write_time(path, error);
    if (error) {
        throw std::runtime_error("cannot read the time of " + path);
    }
    const auto sys = std::chrono::file_clock::to_sys(written);
    return std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
}

}  // namespace testing_support
