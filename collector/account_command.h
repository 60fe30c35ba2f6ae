// netcheck-collector account ...: the dashboard's accounts managed from the command line,
// against the database the service uses.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace netcheck::collector {

// What `netcheck-collector account --help` and a bad command line say.
extern const char* const accountUsage;

// Runs `account ARGS...` (ARGS after the word account): 0 when done, 1 when the database or a
// hash failed, 2 for bad input; one line on `err` says why. A password is read from the
// terminal without echo, twice, or as one line from standard input when it is not a terminal.
int accountCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace netcheck::collector
