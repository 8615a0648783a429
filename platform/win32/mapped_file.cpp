#include "mapped_file.h"

#include <cerrno>
#include <io.h>
#include <windows.h>

#include "wide_text.h"

namespace kvx {

MappedFile::MappedFile(int fd, std::uint64_t size) : size_(size) {
    if (size_ == 0) {
        return;
    }
    const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) {
        return;
    }
    // The view keeps the mapping alive.
    data_ = static_cast<const std::uint8_t*>(::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    ::CloseHandle(mapping);
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) {
        ::UnmapViewOfFile(data_);
    }
}

// Windows gives a view's pages back as memory runs short; nothing to ask.
void MappedFile::dropPages(std::uint64_t, std::uint64_t) const {}

// Windows refuses to cut short a file while a view of it is mapped, so a
// read of a mapping cannot fault that way.
bool runGuarded(void (*work)(void* context), void* context) {
    work(context);
    return true;
}

// A read at an offset moves the handle's file position, which the C
// runtime's streams on the same descriptor rely on: it is put back.
std::size_t readAt(int fd, std::uint8_t* dest, std::size_t n, std::uint64_t offset, int* error) {
    const auto file = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    LARGE_INTEGER position{};
    const bool kept = ::SetFilePointerEx(file, LARGE_INTEGER{}, &position, FILE_CURRENT) != 0;
    std::size_t done = 0;
    while (done < n) {
        OVERLAPPED at{};
        const std::uint64_t where = offset + done;
        at.Offset = static_cast<DWORD>(where);
        at.OffsetHigh = static_cast<DWORD>(where >> 32);
        const std::size_t left = n - done;
        const DWORD want = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD got = 0;
        if (!::ReadFile(file, dest + done, want, &got, &at)) {
            const DWORD code = ::GetLastError();
            if (code != ERROR_HANDLE_EOF && error != nullptr) {
                *error = win32::errnoOf(code);
            }
            break;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    if (kept) {
        ::SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
    }
    return done;
}

}  // namespace kvx
