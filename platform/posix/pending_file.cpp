#include "pending_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "names.h"
#include "signals.h"
#include "system_calls.h"

namespace kvx {
namespace {

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

}  // namespace

PendingFile::PendingFile(const std::string& target, const char* prefix, std::optional<unsigned> freshMode)
    : target_(target), targetName_(target.substr(directoryOf(target).size())), prefix_(prefix) {
    directory_.reset(openDirectoryOf(target));
    if (!directory_) {
        fail(directoryShown(target), errno);
        return;
    }
    struct stat st {};
    const bool exists = ::fstatat(directory_.get(), targetName_.c_str(), &st, 0) == 0;
    if (!targetReplaceable()) {
        return;
    }
    const mode_t mode = exists ? (st.st_mode & 07777)
                               : static_cast<mode_t>(freshMode.value_or(0666) & 0777) & ~currentUmask();

    // Unnamed where the system and file system allow: nothing to leave
    // behind until commit names it. The second handle outlives the stream.
    int fd = system::openAnonymousFile(directory_.get());
    if (fd >= 0) {
        unnamed_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (unnamed_) {
            prepareRemoveOnSignal();
        } else {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        // Any failure falls back: where the named file fails too, its
        // errno is the one reported, as it always was.
        fd = createUniqueFile(directory_.get(), prefix, tempName_);
        if (fd < 0) {
            tempName_.clear();
            fail(directoryShown(target), errno);
            return;
        }
        removal_ = SignalRemoval{directory_.get(), tempName_.c_str()};
        removeOnSignal(&removal_);
    }
    if (::fchmod(fd, mode) != 0) {
        metadataError_ = errno;
    }
    file_.reset(::fdopen(fd, "wb"));
    if (!file_) {
        fail(target_, errno);
        ::close(fd);
        discard();
    }
}

PendingFile::~PendingFile() { discard(); }

bool PendingFile::fail(const std::string& path, int error, FileProblem problem) {
    status_ = {problem, error};
    failedPath_ = path;
    return false;
}

// What a plain create over the target needs: it is missing, or a regular
// file the user may write. Renaming over it also needs what unlinking it
// would: in a directory with the sticky bit, the user must own the file or
// the directory (or be root). Checked here so that a run never decodes a
// whole file only to find it cannot put it in place.
bool PendingFile::targetReplaceable() {
    if (targetName_.empty() || targetName_ == "." || targetName_ == "..") {
        return fail(target_, EISDIR);
    }
    struct stat st {};
    if (::fstatat(directory_.get(), targetName_.c_str(), &st, 0) != 0) {
        return errno == ENOENT ? directoryReplaceable() : fail(target_, errno);
    }
    if (S_ISDIR(st.st_mode)) {
        return fail(target_, EISDIR);
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(target_, 0);
    }
    if (::faccessat(directory_.get(), targetName_.c_str(), W_OK, AT_EACCESS) != 0) {
        return fail(target_, errno);
    }
    struct stat dir {};
    struct stat entry {};
    if (::fstat(directory_.get(), &dir) != 0 ||
        ::fstatat(directory_.get(), targetName_.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        return fail(target_, errno);
    }
    const uid_t user = ::geteuid();
    if ((dir.st_mode & S_ISVTX) != 0 && user != 0 && entry.st_uid != user && dir.st_uid != user) {
        return fail(target_, EPERM);
    }
    // An append-only target passes the access check (an immutable one does
    // not), yet no rename may replace it, not even root's.
    if (system::changeForbidden(directory_.get(), targetName_.c_str())) {
        return fail(target_, EPERM);
    }
    return directoryReplaceable();
}

// An append-only directory takes new names but lets none go, so the
// temporary name can never be renamed; an immutable one takes none.
bool PendingFile::directoryReplaceable() {
    if (system::changeForbidden(directory_.get(), ".")) {
        return fail(directoryShown(target_), EPERM);
    }
    return true;
}

void PendingFile::discard() {
    file_.reset();
    if (!tempName_.empty()) {
        keepOnSignal(&removal_);
        ::unlinkat(directory_.get(), tempName_.c_str(), 0);
        tempName_.clear();
    }
    // Closed only now: the signal handler looked at it while registered.
    unnamed_.reset();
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
        // UTIME_OMIT keeps the access time as it is.
        const timespec times[2] = {{0, UTIME_OMIT}, {*lastWrite, 0}};
        if (::futimens(::fileno(file_.get()), times) != 0) {
            metadataError_ = errno;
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

// linkat replaces nothing: the unnamed file first gets a fresh name beside
// the target, which the rename then moves over it. That name is registered
// for removal before the link is made; the handler removes it only while it
// names this file.
bool PendingFile::nameUnnamed() {
    const int linked = withUniqueName(prefix_, tempName_, [this](const char* name) {
        removal_ = SignalRemoval{directory_.get(), name, unnamed_.get()};
        removeOnSignal(&removal_);
        if (system::linkAnonymousFile(unnamed_.get(), directory_.get(), name) == 0) {
            return 0;
        }
        const int error = errno;
        keepOnSignal(&removal_);
        errno = error;
        return -1;
    });
    if (linked != 0) {
        tempName_.clear();  // another file's name, or none
        return false;
    }
    return true;
}

bool PendingFile::commit() {
    if (!finished_) {
        return false;
    }
    if (unnamed_ && tempName_.empty() && !nameUnnamed()) {
        fail(target_, errno);
        discard();
        return false;
    }
    if (tempName_.empty()) {
        return false;
    }
    if (::renameat(directory_.get(), tempName_.c_str(), directory_.get(), targetName_.c_str()) != 0) {
        fail(target_, errno);
        discard();
        return false;
    }
    keepOnSignal(&removal_);
    tempName_.clear();
    unnamed_.reset();
    return true;
}

}  // namespace kvx
