// The console: text out, one line in, and the final wait for Enter.
#pragma once

#include <string>
#include <string_view>

namespace netcheck {

// Readies the console for the run: once standard output's reader has gone (a closed pipe),
// writing fails quietly rather than ending the process, so the run goes on to its end.
void prepareConsole();

// Writes UTF-8 text to standard output at once (nothing is held back in a buffer).
void writeOut(std::string_view text);

// One line from standard input through a 4096-byte buffered reader: everything up to and
// including the first line feed, or up to the end of input. Bytes the reader took in past
// that line feed are dropped. A read error ends the line with what was read before it.
std::string readInputLine();

// Reads standard input directly, one character at a time, until a line feed, the end of
// input, a read error or the first character that is not white space.
void waitForEnter();

}  // namespace netcheck
