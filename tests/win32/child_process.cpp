// Running the built programs as children on Windows: CreateProcessW with
// standard output and standard error going to files, read back when the
// child has ended. Limits, users and umasks are POSIX things: a test that
// asks for one here without checking posixSystem() fails.
#include "test_support.h"

#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <windows.h>

namespace testing_support {
namespace {

// Converts UTF-8 to UTF-16 in two passes: the first call, with no buffer, returns the length in
// wide characters, and the second fills a string of exactly that size.
std::wstring wide(const std::string& text) {
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

// One argument as the C runtime's parser reads it back: quoted, with
// backslashes doubled where a quote follows them.
void appendQuoted(std::wstring& line, const std::wstring& argument) {
    // Builds one argument so the child's parser reads it back unchanged. For example, `a\b` stays
    // `"a\b"`, `a"b` becomes `"a\"b"` and `dir\` becomes `"dir\\"`.
    line += L'"';
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // A run of n backslashes before a quote becomes 2n+1: n pairs that read back as n
        // backslashes, and one more that makes the quote literal. Before any other character the
        // run is copied as it is.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    // A trailing run is doubled because the closing quote follows it.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

// The handle is inheritable, so the child gets it as its standard output or standard error.
// CREATE_ALWAYS empties any earlier file of that name.
HANDLE inheritableFile(const std::filesystem::path& path) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE file = ::CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot create " + path.string());
    }
    return file;
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingDirectory) {
    return runProgramWith(program, args, workingDirectory, ChildOptions{});
}

// The unnamed flag is not used. Setting resource makes runProgramWith throw, so every call here
// ends in that exception.
RunResult runProgramLimited(const std::string& program, const std::vector<std::string>& args,
                            const std::string& workingDirectory, Limit resource, std::uint64_t limit, bool) {
    ChildOptions options;
    options.resource = resource;
    options.limit = limit;
    return runProgramWith(program, args, workingDirectory, options);
}

// False, so tests that need limits, users, umasks or owners skip here instead of calling the
// functions below.
bool posixSystem() { return false; }

void setOwner(const std::filesystem::path&, unsigned, unsigned) {
    throw std::runtime_error("files have no numeric owners here");
}

// Throws, since setOwner always does.
void giveToNobody(const std::filesystem::path& root) { setOwner(root, kNobody, kNoGroup); }

// Goes through the wide path so names outside the ANSI code page still resolve, and throws when
// the file cannot be looked at.
std::time_t accessTime(const std::string& path) {
    struct _stat64 st {};
    if (::_wstat64(wide(path).c_str(), &st) != 0) {
        throw std::runtime_error("cannot look at " + path);
    }
    return static_cast<std::time_t>(st.st_atime);
}

// Lists with FindFirstFileW on `dir\*` and drops the `.` and `..` entries. A directory that cannot
// be opened throws rather than giving an empty list.
std::vector<std::string> namesIn(const std::filesystem::path& dir) {
    // The \\?\ form lifts the length limit; it takes an absolute path
    // with backslashes only.
    const std::wstring pattern = L"\\\\?\\" + std::filesystem::absolute(dir).make_preferred().wstring() + L"\\*";
    WIN32_FIND_DATAW found;
    HANDLE search = ::FindFirstFileW(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        throw std::runtime_error("cannot list " + dir.string());
    }
    std::vector<std::string> names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            names.push_back(std::filesystem::path(name).string());
        }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return names;
}

// Always 0, as the header promises for files with no numeric owner.
unsigned ownerOf(const std::filesystem::path&) { return 0; }

// Throws before starting anything when a resource, user or umask is set. group and
// ignoreFileSizeSignal are not checked.
RunResult runProgramWith(const std::string& program, const std::vector<std::string>& args,
                         const std::string& workingDirectory, const ChildOptions& options) {
    if (options.resource || options.user || options.umask) {
        throw std::runtime_error("resource limits, users and umasks are not available here");
    }
    // Holds the two capture files. It lives until the return, so they are read before the
    // directory is removed.
    const TempDir capture;
    const auto outputPath = capture.path() / "stdout";
    const auto errorsPath = capture.path() / "stderr";
    HANDLE output = inheritableFile(outputPath);
    HANDLE errors = inheritableFile(errorsPath);

    std::wstring line;
    // The program goes first and quoted, because no application name is passed and the system
    // takes it from the line's first token.
    appendQuoted(line, wide(program));
    for (const std::string& arg : args) {
        line += L' ';
        appendQuoted(line, wide(arg));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    // The child shares the test process's standard input.
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output;
    startup.hStdError = errors;
    PROCESS_INFORMATION child{};
    const std::wstring directory = wide(workingDirectory);
    // Under wine on a busy machine a start now and then fails for a moment:
    // tried again before the test is failed, with the system's reason.
    BOOL started = FALSE;
    DWORD startError = 0;
    // Up to five attempts with 200 ms between them. startError keeps the last failure's code.
    for (int attempt = 0; attempt < 5 && !started; ++attempt) {
        if (attempt > 0) {
            ::Sleep(200);
        }
        // Handles are inherited (TRUE). The parent's own copies of both files are closed right
        // after, whether or not the start worked.
        started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, directory.c_str(),
                                   &startup, &child);
        startError = started ? 0 : ::GetLastError();
    }
    ::CloseHandle(output);
    ::CloseHandle(errors);
    RunResult result;
    if (!started) {
        // 127 with the system's error in errors marks a child that never started. No capture file
        // is read then.
        result.exitCode = 127;
        result.errors = "CreateProcessW failed with error " + std::to_string(startError);
        return result;
    }
    // The default 600 s becomes 600000 ms.
    const auto waitMs = static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(options.watchdog).count());
    // Ends the child with 137, the same code as 128 + SIGKILL on POSIX. It then waits so the exit
    // code is final and the files are released.
    if (::WaitForSingleObject(child.hProcess, waitMs) == WAIT_TIMEOUT) {
        ::TerminateProcess(child.hProcess, 128 + 9);
        ::WaitForSingleObject(child.hProcess, INFINITE);
        result.timedOut = true;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(child.hProcess, &code);
    result.exitCode = static_cast<int>(code);
    ::CloseHandle(child.hProcess);
    ::CloseHandle(child.hThread);
    // Read only after the child has ended and every handle is closed, so both files are complete.
    const Bytes out = readFile(outputPath.string());
    const Bytes err = readFile(errorsPath.string());
    result.output.assign(out.begin(), out.end());
    result.errors.assign(err.begin(), err.end());
    return result;
}

bool runningAsRoot() { return false; }

}  // namespace testing_support
