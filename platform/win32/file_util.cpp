// The system's side of opened_file.h, names.h and scratch_file.h.
#include "names.h"
#include "opened_file.h"
#include "scratch_file.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "unique_file.h"
#include "wide_text.h"

namespace kvx {
namespace {

// The C stream's descriptor maps back to the Windows handle under it; the stream still owns that
// handle, so callers must not close it.
HANDLE handleOf(std::FILE* file) { return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file))); }

// Opens a name for its attributes and reading, directories included; the
// file may be written, renamed or removed by others meanwhile, as on POSIX.
HANDLE openExisting(const std::string& path, DWORD access) {
    // Access 0 opens for attributes only, as fileIdOf needs; FILE_FLAG_BACKUP_SEMANTICS is what
    // lets a directory be opened at all.
    return ::CreateFileW(win32::wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Identity is the volume serial number plus the 64-bit index built from two 32-bit halves: high 1
// and low 2 give 0x100000002. Null for an invalid handle or a failed query.
std::optional<FileId> idOf(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle, &info)) {
        return std::nullopt;
    }
    return FileId{info.dwVolumeSerialNumber,
                  (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool isDirectory(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    return ::GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A C stream on a Windows handle, which it then owns; null with errno set.
std::FILE* streamOn(HANDLE handle, int flags, const char* mode) {
    // Whatever fails, the handle ends up closed: by hand here, or below by _close through the
    // descriptor that took it over.
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(handle), flags | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(handle);
        errno = EMFILE;
        return nullptr;
    }
    std::FILE* file = ::_fdopen(fd, mode);
    if (file == nullptr) {
        // errno is kept across _close so the caller sees why _fdopen failed.
        const int error = errno;
        ::_close(fd);
        errno = error;
    }
    return file;
}

}  // namespace

namespace win32 {

std::FILE* createUniqueFile(const std::string& directory, const std::string& prefix, unsigned long flags,
                            const char* mode, std::string& path) {
    // Each of the six name letters is bits % 36, after which bits is divided by 36, so the letters
    // are the low base-36 digits of bits.
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kCount = sizeof kLetters - 1;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto ticks = std::chrono::steady_clock::now().time_since_epoch().count();
        // The clock, the process id in the high half and the attempt times a constant are mixed,
        // so a retry after a collision tries other letters even within one clock tick.
        std::uint64_t bits = static_cast<std::uint64_t>(ticks) ^
                             (static_cast<std::uint64_t>(::GetCurrentProcessId()) << 32) ^
                             static_cast<std::uint64_t>(attempt) * std::uint64_t{0x9E3779B97F4A7C15};
        path = directory + prefix + "-";
        for (int i = 0; i < 6; ++i) {
            path += kLetters[bits % kCount];
            bits /= kCount;
        }
        // CREATE_NEW refuses an existing name, which is what makes the name unique; others may
        // read or delete the file but not write it.
        HANDLE handle = ::CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | flags, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            return streamOn(handle, 0, mode);
        }
        const DWORD error = ::GetLastError();
        // Only a name collision earns another try; any other failure ends the search with its
        // errno. After 100 collisions the result is EEXIST, and path keeps the last name tried
        // either way.
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            errno = errnoOf(error);
            return nullptr;
        }
    }
    errno = EEXIST;
    return nullptr;
}

// FILETIME counts 100 ns steps from 1601; time_t seconds from 1970.
constexpr std::int64_t kEpochSteps = 116444736000000000;

std::time_t timeOf(unsigned long low, unsigned long high) {
    const auto steps = static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
    // Whole seconds, truncated toward zero: kEpochSteps + 25000000 steps give 2.
    return static_cast<std::time_t>((steps - kEpochSteps) / 10000000);
}

void fileTimeOf(std::time_t when, unsigned long& low, unsigned long& high) {
    // The reverse of timeOf: when 1 gives kEpochSteps + 10000000 steps, split into the low and
    // high 32 bits that FILETIME keeps.
    const auto steps = static_cast<std::uint64_t>(static_cast<std::int64_t>(when) * 10000000 + kEpochSteps);
    low = static_cast<unsigned long>(steps & 0xFFFFFFFFu);
    high = static_cast<unsigned long>(steps >> 32);
}

}  // namespace win32

std::optional<FileId> fileIdOf(const std::string& path) {
    // The handle serves only the query and is closed before the id is returned.
    HANDLE handle = openExisting(path, 0);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    const auto id = idOf(handle);
    ::CloseHandle(handle);
    return id;
}

std::optional<FileId> fileIdOf(std::FILE* file) {
    if (file == nullptr) {
        return std::nullopt;
    }
    return idOf(handleOf(file));
}

std::optional<std::uint64_t> regularFileSize(std::FILE* file) {
    if (file == nullptr) {
        return std::nullopt;
    }
    HANDLE handle = handleOf(file);
    LARGE_INTEGER size{};
    // Only a disk file that is not a directory has a size here; pipes, consoles and directories
    // give none.
    if (::GetFileType(handle) != FILE_TYPE_DISK || isDirectory(handle) || !::GetFileSizeEx(handle, &size)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

OpenedFile openRegularFile(const std::string& path) {
    OpenedFile out;
    // Opened before any check, so the checks and the stream concern the same file even if the name
    // is replaced meanwhile.
    HANDLE handle = openExisting(path, GENERIC_READ);
    if (handle == INVALID_HANDLE_VALUE) {
        // The Windows error is turned into an errno value, as callers report errno.
        out.error = win32::errnoOf(::GetLastError());
        return out;
    }
    LARGE_INTEGER size{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || isDirectory(handle) || !::GetFileSizeEx(handle, &size)) {
        out.problem = FileProblem::kNotRegular;
        // A directory is told apart with EISDIR; a pipe or device gets error 0.
        out.error = isDirectory(handle) ? EISDIR : 0;
        ::CloseHandle(handle);
        return out;
    }
    // From here the stream owns the handle, also when streamOn fails, having closed it.
    out.file.reset(streamOn(handle, _O_RDONLY, "rb"));
    if (!out.file) {
        out.error = errno;
        out.problem = out.error == ENOMEM ? FileProblem::kOutOfMemory : FileProblem::kCantOpen;
        return out;
    }
    out.size = static_cast<std::uint64_t>(size.QuadPart);
    out.problem = FileProblem::kNone;
    return out;
}

// Keeps the trailing separator so a name can be appended: C:\a\b.txt gives C:\a\, C:b.txt gives
// C:, and b.txt gives the empty string, the current directory.
std::string directoryOf(const std::string& path) {
    const auto separator = path.find_last_of("/\\");
    if (separator != std::string::npos) {
        return path.substr(0, separator + 1);
    }
    const bool drive = path.size() >= 2 && path[1] == ':';
    return drive ? path.substr(0, 2) : std::string();
}

// 0 when the path opens for reading and is not a directory; otherwise the errno explaining why it
// cannot serve as input.
int openErrorOf(const std::string& path) {
    HANDLE handle = openExisting(path, GENERIC_READ);
    if (handle == INVALID_HANDLE_VALUE) {
        return win32::errnoOf(::GetLastError());
    }
    const bool directory = isDirectory(handle);
    ::CloseHandle(handle);
    return directory ? EISDIR : 0;
}

// Windows has a read-only attribute where POSIX has bits: the owner's
// write bit follows it and everyone may read.
std::optional<unsigned> permissionsOf(std::FILE* file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (file == nullptr || !::GetFileInformationByHandle(handleOf(file), &info)) {
        return std::nullopt;
    }
    // Read-only gives 0444 and anything else 0666; no execute bits are reported.
    return (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444u : 0666u;
}

std::optional<std::time_t> lastWriteTime(std::FILE* file) {
    FILETIME written{};
    if (file == nullptr || !::GetFileTime(handleOf(file), nullptr, nullptr, &written)) {
        return std::nullopt;
    }
    return win32::timeOf(written.dwLowDateTime, written.dwHighDateTime);
}

bool isTerminal(std::FILE* file) { return ::_isatty(::_fileno(file)) != 0; }

// NUL is the Windows device that discards whatever is written.
std::FILE* openNullDevice() { return std::fopen("NUL", "wb"); }

bool nameExists(const std::string& path) {
    // Any entry counts, directories included.
    return ::GetFileAttributesW(win32::wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool forEachEntry(const char* directory, const std::function<void(const char* name)>& visit) {
    std::string pattern = directory;
    // A separator is added only when there is none and the name is not empty, so an empty
    // directory searches the current one with the bare pattern *.
    if (!pattern.empty() && pattern.back() != '/' && pattern.back() != '\\') {
        pattern += '\\';
    }
    pattern += '*';
    WIN32_FIND_DATAW entry{};
    HANDLE search = ::FindFirstFileW(win32::wide(pattern).c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) {
        return false;
    }
    do {
        // Every name the search yields is passed on; "." and ".." are not filtered out.
        visit(win32::utf8(entry.cFileName).c_str());
    } while (::FindNextFileW(search, &entry));
    ::FindClose(search);
    return true;
}

// Nothing is reserved on Windows; the file grows as it is written.
void reserveRoom(std::FILE*, std::uint64_t) {}

bool appendFileContents(std::FILE* from, std::uint64_t count, std::FILE* to) {
    // to is flushed first so its buffered bytes reach the file before the seek to its end; from is
    // read from its start, wherever its position was.
    if (std::fflush(to) != 0 || ::_fseeki64(from, 0, SEEK_SET) != 0 || ::_fseeki64(to, 0, SEEK_END) != 0) {
        return false;
    }
    // 64 KiB blocks: count 100000 copies 65536 bytes, then 34464. A source shorter than count
    // fails as a short read.
    std::array<std::uint8_t, 1 << 16> block;
    while (count > 0) {
        const std::size_t want = count < block.size() ? static_cast<std::size_t>(count) : block.size();
        if (std::fread(block.data(), 1, want, from) != want || std::fwrite(block.data(), 1, want, to) != want) {
            return false;
        }
        count -= want;
    }
    return true;
}

// The C runtime has no streams on memory: the bytes go to a scratch file.
std::FILE* openMemoryReader(const std::uint8_t* data, std::size_t size) {
    // The bytes are copied into the file, so the stream does not read the caller's memory once
    // this returns; size 0 gives an empty stream.
    std::FILE* file = openScratchFile(temporaryDirectory());
    if (file == nullptr) {
        return nullptr;
    }
    if (std::fwrite(data, 1, size, file) != size || std::fflush(file) != 0 || ::_fseeki64(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

std::string temporaryDirectory() {
    std::array<wchar_t, MAX_PATH + 2> path{};
    // GetTempPathW returns 0 on failure and the needed length when the buffer is too short; both
    // fall back to the current directory.
    const DWORD length = ::GetTempPathW(static_cast<DWORD>(path.size()), path.data());
    if (length == 0 || length >= path.size()) {
        return ".\\";
    }
    return win32::utf8(path.data());
}

std::FILE* openScratchFile(const std::string& directory) {
    std::string path;
    // Delete-on-close makes the file vanish when its stream closes; the temporary attribute asks
    // the system to keep its data in memory where it can.
    return win32::createUniqueFile(directory, ".korvex2", FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                                   "w+b", path);
}

}  // namespace kvx
