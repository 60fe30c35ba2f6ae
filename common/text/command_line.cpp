// Windows command lines.
#include "text/command_line.h"

namespace netcheck {

std::string quoteArgument(std::string_view argument) {
    const bool enclose =
        argument.empty() || argument.find_first_of(" \t") != std::string_view::npos;
    if (!enclose && argument.find('"') == std::string_view::npos) return std::string(argument);
    std::string out;
    if (enclose) out += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are held back until the next character shows whether they need doubling. One
        // backslash before a double quote becomes three: two for itself and one that escapes the
        // quote.
        out.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    // Trailing backslashes are doubled only before a closing quote, which a single one would
    // escape.
    out.append(enclose ? 2 * backslashes : backslashes, '\\');
    if (enclose) out += '"';
    return out;
}

std::string commandLine(const std::vector<std::string>& arguments) {
    std::string line;
    for (const std::string& argument : arguments) {
        if (!line.empty()) line += ' ';
        line += quoteArgument(argument);
    }
    return line;
}

}  // namespace netcheck
