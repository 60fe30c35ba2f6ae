/*
 * Checks runProgram and programOnPath by running real shell scripts. The fixture makes a scratch
 * directory, a test writes scripts into it and points PATH at them, and the captured output shows
 * which script ran and what it was given. PATH and the working directory belong to the whole
 * process, so they are saved before each test and restored after it.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace netcheck {
namespace {

namespace fs = std::filesystem;

// A scratch directory with scripts in it, and PATH and the working directory put back after.
class ProcessTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/netcheck-process-XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        dir_ = pattern;
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        savedCwd_ = fs::current_path();
    }
    void TearDown() override {
        setenv("PATH", savedPath_.c_str(), 1);
        // Comes before the removal, since some tests have moved into the scratch directory.
        fs::current_path(savedCwd_);
        fs::remove_all(dir_);
    }

    // Writes a shell script below the scratch directory and returns the directory that holds it,
    // not the file, ready to be put into PATH.
    std::string script(const std::string& relative, const std::string& body,
                       bool executable = true) {
        const fs::path file = dir_ / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
        chmod(file.c_str(), executable ? 0755 : 0644);
        return file.parent_path();
    }

    fs::path dir_;
    std::string savedPath_;
    fs::path savedCwd_;
};

TEST_F(ProcessTest, ExactArgumentsReachTheChild) {
    // printf repeats its format for every argument, so each one appears in its own brackets, even
    // an empty one. An unexpanded "$HOME *" shows that no shell has touched the arguments.
    const std::string bin = script("bin/powershell", R"(printf '[%s]\n' "$@")");
    setenv("PATH", ("/nonexistent:" + bin).c_str(), 1);
    const ProcessResult r =
        runProgram("powershell", {"-Command", "a b; c", "", "$HOME *", "x\"y\\"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.output, "[-Command]\n[a b; c]\n[]\n[$HOME *]\n[x\"y\\]\n");
}

TEST_F(ProcessTest, StandardInputIsTheNullDeviceAndStandardErrorIsDiscarded) {
    // cat would wait for input if the child had inherited a terminal; on the null device it ends
    // at once.
    const std::string bin =
        script("bin/probe", "readlink /proc/self/fd/0; cat; echo err >&2; echo out");
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    const ProcessResult r = runProgram("probe", {});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.output, "/dev/null\nout\n");
}

TEST_F(ProcessTest, OutputIsCollectedWhole) {
    // A million bytes are more than a pipe normally holds, so the output has to be read while the
    // child is still running.
    const std::string bin = script("bin/big", "head -c 1000000 /dev/zero");
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    const ProcessResult r = runProgram("big", {});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.output, std::string(1000000, '\0'));
}

TEST_F(ProcessTest, FailuresDiscardTheOutput) {
    const std::string bin = script("bin/fails", "echo partial; exit 3");
    script("bin/killed", "echo partial; kill -9 $$");
    setenv("PATH", bin.c_str(), 1);
    // Three ways to fail: a nonzero exit status, death by a signal, and a program that is not
    // found. The first two have already printed something.
    for (const char* name : {"fails", "killed", "absent"}) {
        const ProcessResult r = runProgram(name, {});
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(r.output, "") << name;
    }
}

TEST_F(ProcessTest, TheCurrentDirectoryIsNeverSearched) {
    script("powershell", "echo decoy");
    script("work/bin/powershell", "echo decoy in a relative entry");
    fs::current_path(dir_);
    // An empty entry in PATH traditionally means the current directory, so leading, trailing and
    // doubled colons are tried along with ".".
    for (const char* path : {"", ":", ".", "./", "work/bin", ":/nonexistent:", "/nonexistent::."}) {
        setenv("PATH", path, 1);
        const ProcessResult r = runProgram("powershell", {"-Command", "x"});
        EXPECT_FALSE(r.ok) << "PATH=" << path << " ran " << r.output;
    }
    // Skipping the unwanted entries must not end the search: the absolute one at the end is still
    // found.
    const std::string real = script("real/powershell", "echo real");
    setenv("PATH", (":.:work/bin:" + real).c_str(), 1);
    const ProcessResult r = runProgram("powershell", {"-Command", "x"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.output, "real\n");
}

TEST_F(ProcessTest, SearchSkipsWhatCannotRun) {
    const std::string first = script("a/tool", "echo not executable", false);
    // Directories normally carry execute permission too, so testing that permission alone would
    // stop the search here.
    fs::create_directories(dir_ / "b/tool");  // a directory of that name
    const std::string third = script("c/tool", "echo third");
    setenv("PATH", (first + ":" + (dir_ / "b").string() + ":" + third).c_str(), 1);
    const ProcessResult r = runProgram("tool", {});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.output, "third\n");
    // Joined to the first PATH entry, this name would lead to the working script in c, so it fails
    // only because names with a slash are refused.
    EXPECT_FALSE(runProgram("../c/tool", {}).ok);  // names are names, not paths
}

TEST_F(ProcessTest, FurtherDirectoriesAreSearchedAfterPath) {
    const std::string sbin = script("sbin/ip", "echo from sbin");
    const std::string bin = script("bin/ip", "echo from bin");
    script("cwd/ip", "echo from the current directory");
    fs::current_path(dir_ / "cwd");
    setenv("PATH", "/nonexistent", 1);
    // programOnPath looks at PATH alone, so it says no although the next call finds the program in
    // a further directory.
    EXPECT_FALSE(programOnPath("ip"));
    EXPECT_EQ(runProgram("ip", {}, {"cwd", ".", sbin}).output, "from sbin\n");
    EXPECT_FALSE(runProgram("ip", {}, {"cwd", "."}).ok);  // relative entries are never searched
    setenv("PATH", bin.c_str(), 1);
    EXPECT_TRUE(programOnPath("ip"));
    EXPECT_EQ(runProgram("ip", {}, {sbin}).output, "from bin\n");  // PATH first
}

}  // namespace
}  // namespace netcheck
