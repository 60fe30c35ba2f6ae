// Running another program and collecting what it prints.
#pragma once

#include <string>
#include <vector>

namespace netcheck {

struct ProcessResult {
    bool ok = false;     // started, and ended with exit status 0
    std::string output;  // everything it wrote to standard output; empty unless ok
};

// Runs `name`, found by a search of PATH and then of `moreDirs` (absolute directories), with
// exactly `args` and no shell in between. The current directory is never searched: empty,
// "." and relative PATH entries are skipped. Standard input is the null device and standard
// error is discarded. No time limit.
ProcessResult runProgram(const std::string& name, const std::vector<std::string>& args,
                         const std::vector<std::string>& moreDirs = {});

// Whether runProgram's search of PATH finds `name`.
bool programOnPath(const std::string& name);

}  // namespace netcheck
