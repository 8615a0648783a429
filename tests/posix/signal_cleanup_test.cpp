// What the signal handler removes. A file that is named only at the end
// (linked from an unnamed one) is registered before the link is made, so
// the handler must remove the name only while it is that file's: a name
// another file holds stays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "signals.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::toBytes;
using testing_support::writeFile;

TEST(SignalCleanup, RemovesANameOnlyWhileItNamesTheFileRegistered) {
    struct Case {
        const char* what;
        bool openFileGiven;   // registered with the open file
        bool nameIsOpenFile;  // the registered name is that file's
        bool nameTaken;       // another file has the name
        bool nameRemains;
    };
    const Case cases[] = {
        {"the name is the open file's", true, true, false, false},
        {"another file has the name", true, false, true, true},
        {"nothing has the name", true, false, false, false},
        {"no open file given: the name goes whatever it is", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.nameTaken) {
            writeFile(dir.file("pending"), toBytes("another file"));
        }
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int directory = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
            const int file = ::openat(directory, c.nameIsOpenFile ? "pending" : "own", O_RDWR | O_CREAT, 0600);
            if (directory < 0 || file < 0) {
                ::_exit(1);
            }
            static kvx::SignalRemoval removal;
            removal = kvx::SignalRemoval{directory, "pending", c.openFileGiven ? file : -1};
            kvx::removeOnSignal(&removal);
            std::raise(SIGTERM);
            ::_exit(2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not set up: " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        EXPECT_EQ(fs::exists(dir.file("pending")), c.nameRemains);
        if (c.nameRemains) {
            EXPECT_EQ(testing_support::readFile(dir.file("pending")), toBytes("another file"));
        }
    }
}

}  // namespace
