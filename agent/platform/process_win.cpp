// Running programs on Windows, with CreateProcessW.
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/process.h"
#include "platform/windows_target.h"
#include "text/command_line.h"
#include "text/utf16.h"

namespace netcheck {
namespace {

// Runs a program to its end and returns its standard output if it exits with status 0. Names and
// arguments arrive as UTF-8 and are widened here for the system calls. A search of our own settles
// the full path, for programOnPath as well as runProgram, so CreateProcessW is never left to
// search. The child gets the null device and a pipe as its standard handles; the pipe is drained
// before the exit status is asked for.
std::wstring wide(std::string_view text) {
    const std::u16string u = utf8ToUtf16(text);
    return std::wstring(u.begin(), u.end());
}

std::string narrow(std::wstring_view text) {
    return utf16ToUtf8(std::u16string(text.begin(), text.end()));
}

// The first call returns the size with the terminator, the second the length without it: for "AB"
// that is 3, then 2, and the resize drops the extra character. A variable that is not set gives an
// empty string.
std::wstring environmentValue(const wchar_t* name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return {};
    std::wstring value(size, L'\0');
    value.resize(GetEnvironmentVariableW(name, value.data(), size));
    return value;
}

// Empty items are kept: "a;;b" gives "a", "" and "b", and an empty list gives one empty item.
// Callers have to skip them.
std::vector<std::wstring> split(std::wstring_view list) {
    std::vector<std::wstring> items;
    while (true) {
        const std::size_t semicolon = list.find(L';');
        items.emplace_back(list.substr(0, semicolon));
        if (semicolon == std::wstring_view::npos) return items;
        list.remove_prefix(semicolon + 1);
    }
}

// "C:\dir" or "C:/dir" or a UNC path; "dir", ".", "\dir" and "C:dir" all depend on the
// current directory or drive.
bool isAbsolute(std::wstring_view dir) {
    // Three characters are the least that make a drive path absolute, as in "C:\"; "C:" alone
    // means the current directory of that drive.
    if (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) return true;
    return dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') &&
           (dir[1] == L'\\' || dir[1] == L'/');
}

bool isFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The file names `name` may stand for: itself when it already has one of the extensions,
// then `name` with each extension of PATHEXT.
std::vector<std::wstring> candidateNames(const std::wstring& name) {
    std::wstring pathext = environmentValue(L"PATHEXT");
    if (pathext.empty()) pathext = L".COM;.EXE;.BAT;.CMD";
    std::vector<std::wstring> names;
    const auto lower = [](std::wstring s) {
        for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
        return s;
    };
    for (const std::wstring& ext : split(pathext)) {
        if (ext.empty()) continue;
        // With ".COM;.EXE", "tool.exe" gives tool.exe, tool.exe.COM, tool.exe.EXE: the name as
        // given goes to the front whichever extension matched. The comparison ignores case, and a
        // name that is nothing but the extension does not match.
        if (name.size() > ext.size() && lower(name.substr(name.size() - ext.size())) == lower(ext))
            names.insert(names.begin(), name);
        names.push_back(name + ext);
    }
    return names;
}

// Volume serial number and file index together name a file however its path is spelled, so two
// paths to one file compare equal. Access 0 asks for no right to read the contents, and full
// sharing avoids conflicts with programs that have it open.
std::optional<std::pair<DWORD, ULONGLONG>> fileIdentity(const std::wstring& path) {
    const HANDLE h =
        CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    const BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok) return std::nullopt;
    return std::make_pair(info.dwVolumeSerialNumber,
                          (static_cast<ULONGLONG>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

// The program's full path from a search of PATH, then of `moreDirs`, of our own; "" when it
// is not found, or when a program of that name lies in the current directory and the search
// did not find that file.
std::wstring findProgram(const std::wstring& name, const std::vector<std::string>& moreDirs) {
    // A separator or a colon would let the name point outside the directory it is joined to.
    if (name.empty() || name.find_first_of(L"\\/:") != std::wstring::npos) return {};
    const std::vector<std::wstring> names = candidateNames(name);
    std::vector<std::wstring> dirs = split(environmentValue(L"PATH"));
    for (const std::string& dir : moreDirs) dirs.push_back(wide(dir));
    std::wstring found;
    for (std::wstring dir : dirs) {
        // PATH entries may be quoted. The quotes are no part of the directory, and left in place
        // they would make isAbsolute refuse it. An entry of two quotes becomes empty and is
        // skipped.
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
            dir = dir.substr(1, dir.size() - 2);
        if (!isAbsolute(dir)) continue;
        const std::wstring prefix = dir.back() == L'\\' || dir.back() == L'/' ? dir : dir + L'\\';
        // Names are tried within one directory before the next is looked at, so an earlier
        // directory wins over an earlier extension.
        for (const std::wstring& n : names)
            if (isFile(prefix + n)) {
                found = prefix + n;
                break;
            }
        if (!found.empty()) break;
    }
    wchar_t cwd[MAX_PATH + 1];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, cwd);
    if (length > 0 && length <= MAX_PATH) {
        const std::wstring here = std::wstring(cwd, length) + L'\\';
        for (const std::wstring& n : names)
            if (isFile(here + n) &&
                (found.empty() || fileIdentity(here + n) != fileIdentity(found)))
                return {};
    }
    return found;
}

// Owns a handle, with null for none. CreateFileW reports failure as INVALID_HANDLE_VALUE where
// other calls use null; the constructor folds both into null, so one test of h is enough.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset() {
        if (h) CloseHandle(h);
        h = nullptr;
    }
};

// The handle is made inheritable because it is to become a standard handle of the child. The
// caller must check h, which is null on failure.
Handle openNul(DWORD access) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
}

// Holds the buffer and, once it is initialised, the list inside it. list stays null until then, so
// the destructor never deletes a list that was not set up; its body runs before storage is freed.
struct AttributeList {
    std::unique_ptr<char[]> storage;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
    ~AttributeList() {
        if (list) DeleteProcThreadAttributeList(list);
    }
};

}  // namespace

bool programOnPath(const std::string& name) {
    return !findProgram(wide(name), {}).empty();
}

ProcessResult runProgram(const std::string& name, const std::vector<std::string>& args,
                         const std::vector<std::string>& moreDirs) {
    const std::wstring program = findProgram(wide(name), moreDirs);
    if (program.empty()) return {};

    Handle readEnd, writeEnd;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&readEnd.h, &writeEnd.h, &inherit, 0)) return {};
    // CreatePipe made both ends inheritable, but only the write end is meant for the child.
    SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
    const Handle nulIn = openNul(GENERIC_READ), nulOut = openNul(GENERIC_WRITE);
    if (!nulIn.h || !nulOut.h) return {};

    // Only these three handles reach the child.
    HANDLE inherited[] = {nulIn.h, writeEnd.h, nulOut.h};
    AttributeList attributes;
    SIZE_T size = 0;
    // Called without a buffer just to learn the size; this call is expected to fail, so its result
    // is not checked.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.storage = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.storage.get());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return {};
    attributes.list = list;
    // The list keeps a pointer to the handle array and does not copy it, so inherited has to
    // outlive the process creation.
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
        return {};

    STARTUPINFOEXW startup{};
    // The size is that of the extended structure, which goes with EXTENDED_STARTUPINFO_PRESENT
    // below; without the two, the handle list would not be used.
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nulIn.h;
    startup.StartupInfo.hStdOutput = writeEnd.h;
    startup.StartupInfo.hStdError = nulOut.h;
    startup.lpAttributeList = list;

    std::vector<std::string> argv{narrow(program)};
    argv.insert(argv.end(), args.begin(), args.end());
    // Not const, because CreateProcessW may write into the command line it is given.
    std::wstring line = wide(commandLine(argv));
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(
            program.c_str(), line.data(), nullptr, nullptr, TRUE,
            CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr,
            nullptr, &startup.StartupInfo, &process))
        return {};
    // Both returned handles are ours to close, the thread's too, though only the process handle is
    // used.
    const Handle child(process.hProcess), thread(process.hThread);
    writeEnd.reset();  // the child holds the only write end now, so its exit ends our reads

    ProcessResult result;
    bool readFailed = false;
    char buffer[65536];
    // Reading comes before waiting, since a child blocked on a full pipe would never exit.
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(readEnd.h, buffer, sizeof buffer, &n, nullptr)) {
            readFailed = GetLastError() != ERROR_BROKEN_PIPE;  // a broken pipe is the child's end
            break;
        }
        if (n == 0) break;
        result.output.append(buffer, n);
    }

    DWORD status = 1;
    // The order matters: before the process has ended, GetExitCodeProcess reports a still-active
    // code in place of the final status.
    if (WaitForSingleObject(child.h, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(child.h, &status) || status != 0 || readFailed)
        return {};
    result.ok = true;
    return result;
}

}  // namespace netcheck
