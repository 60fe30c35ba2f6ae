// Test helper: prints each argument it was given on a line of its own in brackets, writes a
// line to standard error, reports whether standard input is at its end, and exits with the
// status in NETCHECK_EXIT (0 when unset).
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    for (int i = 1; i < argc; ++i) std::printf("[%s]\n", argv[i]);
    std::fprintf(stderr, "this goes to standard error\n");
    std::printf("stdin:%s\n", std::getchar() == EOF ? "end" : "data");
    const char* status = std::getenv("NETCHECK_EXIT");
    return status ? std::atoi(status) : 0;
}
