// What only the Windows build has: the PATHEXT search with its current-directory rule, the
// command line a child receives, and the resolver's reasons.
#include <gtest/gtest.h>
#include <winsock2.h>
// windows.h after winsock2.h, or it brings in the old winsock.h.
#include <windows.h>

#include <cstdlib>
#include <filesystem>

#include "platform/net.h"
#include "platform/process.h"

namespace netcheck {
namespace {

namespace fs = std::filesystem;

class WindowsProcessTest : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("netcheck-process-" + std::to_string(GetCurrentProcessId()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        savedPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        savedCwd_ = fs::current_path();
    }
    void TearDown() override {
        SetEnvironmentVariableA("PATH", savedPath_.c_str());
        SetEnvironmentVariableA("PATHEXT", nullptr);
        SetEnvironmentVariableA("NETCHECK_EXIT", nullptr);
        fs::current_path(savedCwd_);
        fs::remove_all(dir_);
    }
    // A copy of the argument printer under another name.
    std::string program(const std::string& relative) {
        const fs::path target = dir_ / relative;
        fs::create_directories(target.parent_path());
        fs::copy_file(NETCHECK_ECHO_ARGS, target, fs::copy_options::overwrite_existing);
        return target.parent_path().string();
    }
    static void setPath(const std::string& path) { SetEnvironmentVariableA("PATH", path.c_str()); }

    fs::path dir_;
    std::string savedPath_;
    fs::path savedCwd_;
};

TEST_F(WindowsProcessTest, ArgumentsArriveExactlyAndStandardInputIsEmpty) {
    setPath(program("bin\\powershell.exe"));
    const ProcessResult r =
        runProgram("powershell", {"-Command", "a b; c", "", "q\"uote", "tail\\", "x\\\"y"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.output, "[-Command]\n[a b; c]\n[]\n[q\"uote]\n[tail\\]\n[x\\\"y]\nstdin:end\n");
}

TEST_F(WindowsProcessTest, NonZeroExitIsAFailure) {
    setPath(program("bin\\powershell.exe"));
    SetEnvironmentVariableA("NETCHECK_EXIT", "3");
    const ProcessResult r = runProgram("powershell", {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.output, "");
}

TEST_F(WindowsProcessTest, PathextDecidesTheExtensions) {
    const std::string bin = program("bin\\tool.com");
    program("bin\\tool.exe");
    setPath(bin);
    SetEnvironmentVariableA("PATHEXT", ".EXE");
    EXPECT_TRUE(runProgram("tool", {}).ok);
    SetEnvironmentVariableA("PATHEXT", ".BAT");
    EXPECT_FALSE(runProgram("tool", {}).ok);
    SetEnvironmentVariableA("PATHEXT", nullptr);  // the default list
    EXPECT_TRUE(runProgram("tool", {}).ok);
    EXPECT_FALSE(runProgram("absent", {}).ok);
}

TEST_F(WindowsProcessTest, TheCurrentDirectoryIsNeverUsed) {
    program("powershell.exe");  // a decoy in the current directory
    const std::string elsewhere = program("elsewhere\\powershell.exe");
    fs::current_path(dir_);
    for (const std::string& path : {std::string(), std::string(";"), std::string("."),
                                    std::string("elsewhere"), ";" + elsewhere}) {
        setPath(path);
        EXPECT_FALSE(runProgram("powershell", {}).ok) << "PATH=" << path;
    }
    setPath(dir_.string());  // the search finds that very file: allowed
    EXPECT_TRUE(runProgram("powershell", {}).ok);
    std::string quoted = dir_.string();
    quoted.insert(quoted.begin(), '"');
    quoted.push_back('"');
    setPath(quoted);  // a quoted entry names the same folder
    EXPECT_TRUE(runProgram("powershell", {}).ok);
}

TEST(Resolver, Reasons) {
    EXPECT_EQ(resolverReason(WSAHOST_NOT_FOUND), "no such host");
    EXPECT_EQ(resolverReason(WSANO_DATA), "no such host");
    const std::string other = resolverReason(WSATRY_AGAIN);
    EXPECT_EQ(other.rfind("getaddrinfow: ", 0), 0u) << other;
    EXPECT_GT(other.size(), std::string("getaddrinfow: ").size());
    EXPECT_NE(other.back(), '\n');
    EXPECT_NE(other.back(), '\r');
}

TEST(Resolver, NoSuchHost) {
    const Resolution r = resolveHost("no-such-host.invalid");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, "no such host");
}

}  // namespace
}  // namespace netcheck
