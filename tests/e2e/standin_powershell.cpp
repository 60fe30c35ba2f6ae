// A stand-in for Windows PowerShell in the end-to-end tests. It knows exactly the two command
// lines the tool runs and answers each with the bytes of a file the test names; any other
// command line is refused with exit status 2.
//
//   NETCHECK_STANDIN_WMI     file printed for the adapter query (unset: exit status 1)
//   NETCHECK_STANDIN_ROUTES  file printed for the route listing (unset: exit status 1)
//   NETCHECK_STANDIN_LOG     file that each run appends "adapters" or "routes" to
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

const char* const adapterQuery =
    "Get-WmiObject Win32_NetworkAdapterConfiguration | Where-Object {$_.IPEnabled -eq $true} | "
    "Select-Object Description, IPAddress, DNSServerSearchOrder | ConvertTo-Json";
const char* const routeScript =
    "[Console]::OutputEncoding = [System.Text.Encoding]::UTF8; route print -4";

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    const char* which = nullptr;
    const char* variable = nullptr;
    if (argc == 3 && std::strcmp(argv[1], "-Command") == 0) {
        if (std::strcmp(argv[2], adapterQuery) == 0)
            which = "adapters", variable = "NETCHECK_STANDIN_WMI";
        if (std::strcmp(argv[2], routeScript) == 0)
            which = "routes", variable = "NETCHECK_STANDIN_ROUTES";
    }
    if (!which) {
        std::fprintf(stderr, "stand-in powershell: unexpected command line\n");
        return 2;
    }
    if (const char* log = std::getenv("NETCHECK_STANDIN_LOG"))
        std::ofstream(log, std::ios::app) << which << "\n";
    std::fprintf(stderr, "stand-in powershell: this goes to standard error\n");

    const char* file = std::getenv(variable);
    if (!file) return 1;
    std::ifstream in(file, std::ios::binary);
    if (!in) return 1;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return 0;
}
