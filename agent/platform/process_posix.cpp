// Running programs on POSIX, with posix_spawn.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/process.h"

// Runs a program to its end and hands back its standard output, provided it exits with status 0.
// The name is first resolved to a full path by a search that programOnPath shares; the child is
// then spawned with its output on a pipe, the pipe is read to its end, and only then is the child
// waited for. It inherits our environment through this variable.
extern char** environ;

namespace netcheck {
namespace {

// `dir`/`name` when that is an executable regular file and `dir` is absolute; else "".
std::string executableIn(std::string_view dir, const std::string& name) {
    if (dir.empty() || dir.front() != '/') return {};
    std::string candidate(dir);
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    // stat follows symbolic links, so a link to a program counts. The regular-file test keeps out
    // directories, which can pass the X_OK check as well.
    struct stat info;
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    return {};
}

// The first executable regular file called `name` in an absolute PATH directory, else in one
// of `moreDirs`.
std::string findProgram(const std::string& name, const std::vector<std::string>& moreDirs) {
    // A slash would let the name lead out of the directory being searched.
    if (name.empty() || name.find('/') != std::string::npos) return {};
    if (const char* path = std::getenv("PATH")) {
        for (std::string_view rest(path);;) {
            // "/usr/bin::/bin" gives "/usr/bin", "" and "/bin"; executableIn turns down the empty
            // one. In the last entry colon is npos, so substr takes the rest and the loop must
            // break before npos + 1 wraps to 0.
            const std::size_t colon = rest.find(':');
            if (std::string found = executableIn(rest.substr(0, colon), name); !found.empty())
                return found;
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const std::string& dir : moreDirs)
        if (std::string found = executableIn(dir, name); !found.empty()) return found;
    return {};
}

// Owns a descriptor, with -1 for none. reset may be called early and again by the destructor,
// since it forgets the number after closing.
struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

bool programOnPath(const std::string& name) {
    return !findProgram(name, {}).empty();
}

ProcessResult runProgram(const std::string& name, const std::vector<std::string>& args,
                         const std::vector<std::string>& moreDirs) {
    const std::string program = findProgram(name, moreDirs);
    if (program.empty()) return {};

    int ends[2];
    // Close-on-exec keeps both original ends out of the new program. The copy that dup2 makes on
    // standard output lacks the flag and stays open.
    if (::pipe2(ends, O_CLOEXEC) != 0) return {};
    Fd readEnd, writeEnd;
    readEnd.fd = ends[0], writeEnd.fd = ends[1];

    SpawnActions spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, writeEnd.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    // The child sees the plain name as argv[0], not the path found. The pointers borrow from name
    // and args, which outlive the spawn.
    argv.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &spawn.actions, nullptr, argv.data(), environ) != 0)
        return {};
    writeEnd.reset();  // the child holds the only write end now, so its exit ends our reads

    ProcessResult result;
    bool readFailed = false;
    char buffer[65536];
    // Output is drained before waiting: a child that fills the pipe blocks until someone reads, so
    // waiting first could hang both sides.
    for (;;) {
        const ssize_t n = ::read(readEnd.fd, buffer, sizeof buffer);
        if (n > 0) {
            result.output.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            readFailed = n < 0;
            break;
        }
    }
    // Closed before the wait, so that after a failed read a child still writing gets a broken pipe
    // instead of blocking for good.
    readEnd.reset();

    int status;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {};
    }
    // The exit status means something only after a normal exit, so a child ended by a signal fails
    // here. Output collected so far is dropped.
    if (readFailed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    result.ok = true;
    return result;
}

}  // namespace netcheck
