/*
 * PendingFile makes a unique temporary file in the target's directory with mkstemp, registers it
 * for removal on a signal, gives it the mode the target would get and wraps its descriptor in a
 * stream. commit flushes, may set the modification time, closes with an error check and renames
 * over the target. Every failure path and the destructor go through discard, which closes the
 * stream, unregisters the path and unlinks the file.
 */
#include "pending_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_util.h"

namespace kvx {
namespace {

// Mode the file would get from a plain create: that of the file it replaces,
// or the usual 0666 less the umask.
mode_t modeFor(const std::string& target) {
    struct stat st {};
    // Only a regular target passes its permission and special bits (07777) on.
    if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        return st.st_mode & 07777;
    }
    // The umask can be read only by setting it, so it is set to 0 and restored at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

PendingFile::PendingFile(const std::string& target, const char* prefix) : target_(target) {
    tempPath_ = directoryOf(target) + prefix + "-XXXXXX";
    // mkstemp rewrites the X's in place, so tempPath_ then holds the real name.
    const int fd = ::mkstemp(tempPath_.data());
    if (fd < 0) {
        tempPath_.clear();
        return;
    }
    // The registered pointer stays valid because tempPath_ changes only after keepOnSignal.
    removeOnSignal(tempPath_.c_str());
    ::fchmod(fd, modeFor(target));
    file_.reset(::fdopen(fd, "wb"));
    if (!file_) {
        ::close(fd);
        discard();
    }
}

PendingFile::~PendingFile() { discard(); }

bool PendingFile::mayReplace(const std::string& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        return true;
    }
    // An existing directory or device is refused, as is a file the user cannot write.
    return S_ISREG(st.st_mode) && ::access(target.c_str(), W_OK) == 0;
}

void PendingFile::discard() {
    file_.reset();
    if (!tempPath_.empty()) {
        keepOnSignal();
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }
}

bool PendingFile::commit(std::optional<std::time_t> lastWrite) {
    if (!file_) {
        return false;
    }
    if (std::fflush(file_.get()) != 0) {
        discard();
        return false;
    }
    if (lastWrite) {
        // UTIME_OMIT keeps the access time as it is.
        const timespec times[2] = {{0, UTIME_OMIT}, {*lastWrite, 0}};
        ::futimens(::fileno(file_.get()), times);
    }
    // The rename happens only after a clean close, so the target is never replaced by a file whose
    // writes failed.
    if (!closeChecked(file_) || std::rename(tempPath_.c_str(), target_.c_str()) != 0) {
        discard();
        return false;
    }
    keepOnSignal();
    // Cleared so the destructor's discard leaves the renamed file alone.
    tempPath_.clear();
    return true;
}

}  // namespace kvx
