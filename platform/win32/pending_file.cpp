#include "pending_file.h"

#include <cerrno>
#include <io.h>
#include <windows.h>

#include "names.h"
#include "signals.h"
#include "unique_file.h"
#include "wide_text.h"

namespace kvx {

// On Windows tempName_ holds the temporary file's whole path: there is no
// directory handle to name it through. Permission bits have no place here;
// a file keeps the attributes Windows gives it.
PendingFile::PendingFile(const std::string& target, const char* prefix, std::optional<unsigned>)
    : target_(target), targetName_(target.substr(directoryOf(target).size())) {
    if (!targetReplaceable()) {
        return;
    }
    file_.reset(win32::createUniqueFile(directoryOf(target), prefix, 0, "wb", tempName_));
    if (!file_) {
        tempName_.clear();
        fail(directoryShown(target), errno);
        return;
    }
    removal_ = SignalRemoval{-1, tempName_.c_str()};
    removeOnSignal(&removal_);
}

PendingFile::~PendingFile() { discard(); }

bool PendingFile::fail(const std::string& path, int error, FileProblem problem) {
    status_ = {problem, error};
    failedPath_ = path;
    return false;
}

// What replacing the target needs: it is missing, or a file that is neither
// a directory nor read-only.
bool PendingFile::targetReplaceable() {
    if (targetName_.empty() || targetName_ == "." || targetName_ == "..") {
        return fail(target_, EISDIR);
    }
    const DWORD attributes = ::GetFileAttributesW(win32::wide(target_).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_PATH_NOT_FOUND) {
            // The directory is what is missing: named as on POSIX systems.
            return fail(directoryShown(target_), ENOENT);
        }
        return error == ERROR_FILE_NOT_FOUND || fail(target_, win32::errnoOf(error));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return fail(target_, EISDIR);
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        return fail(target_, EACCES);
    }
    return true;
}

void PendingFile::discard() {
    file_.reset();
    if (!tempName_.empty()) {
        keepOnSignal(&removal_);
        ::DeleteFileW(win32::wide(tempName_).c_str());
        tempName_.clear();
    }
}

bool PendingFile::finish(std::optional<std::time_t> lastWrite) {
    if (!file_) {
        return false;
    }
    if (std::fflush(file_.get()) != 0) {
        fail(target_, errno, FileProblem::kWriteError);
        discard();
        return false;
    }
    if (lastWrite) {
        FILETIME written{};
        win32::fileTimeOf(*lastWrite, written.dwLowDateTime, written.dwHighDateTime);
        const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file_.get())));
        // Null times stay as they are.
        if (!::SetFileTime(handle, nullptr, nullptr, &written)) {
            metadataError_ = win32::errnoOf(::GetLastError());
        }
    }
    errno = 0;
    if (!closeChecked(file_)) {
        fail(target_, errno, FileProblem::kWriteError);
        discard();
        return false;
    }
    finished_ = true;
    return true;
}

bool PendingFile::commit() {
    if (!finished_ || tempName_.empty()) {
        return false;
    }
    if (!::MoveFileExW(win32::wide(tempName_).c_str(), win32::wide(target_).c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        fail(target_, win32::errnoOf(::GetLastError()));
        discard();
        return false;
    }
    keepOnSignal(&removal_);
    tempName_.clear();
    return true;
}

}  // namespace kvx
