// Prints the version information of an executable as Windows reads it: one line a field,
// "LANG-CODEPAGE Name=Value" in UTF-8, after the fixed file version.
#include <windows.h>
// winver.h after windows.h, which defines its types.
#include <winver.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
    std::vector<char> data(size);
    if (!size || !GetFileVersionInfoW(argv[1], 0, size, data.data())) return 1;

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length)) return 1;
    std::printf("FileVersion %u.%u.%u.%u\n", unsigned{HIWORD(fixed->dwFileVersionMS)},
                unsigned{LOWORD(fixed->dwFileVersionMS)}, unsigned{HIWORD(fixed->dwFileVersionLS)},
                unsigned{LOWORD(fixed->dwFileVersionLS)});

    struct Translation {
        WORD language, codePage;
    }* translations = nullptr;
    if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                        reinterpret_cast<void**>(&translations), &length))
        return 1;
    const wchar_t* names[] = {L"CompanyName",  L"FileDescription", L"FileVersion",
                              L"InternalName", L"LegalCopyright",  L"OriginalFilename",
                              L"ProductName",  L"ProductVersion"};
    for (UINT i = 0; i < length / sizeof(Translation); ++i) {
        for (const wchar_t* name : names) {
            wchar_t query[80];
            swprintf(query, 80, L"\\StringFileInfo\\%04x%04x\\%ls", translations[i].language,
                     translations[i].codePage, name);
            wchar_t* value = nullptr;
            UINT chars = 0;
            const bool found =
                VerQueryValueW(data.data(), query, reinterpret_cast<void**>(&value), &chars);
            std::printf("%04x-%04x %s=%s\n", translations[i].language, translations[i].codePage,
                        utf8(name).c_str(), found ? utf8(value).c_str() : "(missing)");
        }
    }
    return 0;
}
