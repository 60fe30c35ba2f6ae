/*
 * Pins how single arguments are quoted for a Windows command line, and that a list of them is
 * joined with single spaces.
 */
#include "text/command_line.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

// Quotes go around an argument only if it is empty or has white space; q" gets just a backslash.
// Backslashes matter only before a quote, which is why the one ending the Program Files path is
// doubled: alone it would escape the closing quote.
TEST(CommandLine, QuotingTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"-Command", "-Command"},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},  // trailing backslash doubled
        {"a\\b", "a\\b"},                                            // lone backslashes stay
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"q\"", "q\\\""},
        {"back\\\"slash", "back\\\\\\\"slash"},  // \" becomes \\\"
        {"{$_.IPEnabled -eq $true} | x", "\"{$_.IPEnabled -eq $true} | x\""},
    };
    for (const auto& [argument, quoted] : cases)
        EXPECT_EQ(quoteArgument(argument), quoted) << argument;
}

TEST(CommandLine, JoinsWithSpaces) {
    EXPECT_EQ(commandLine({"C:\\Windows\\powershell.exe", "-Command", "route print -4"}),
              "C:\\Windows\\powershell.exe -Command \"route print -4\"");
}

}  // namespace
}  // namespace netcheck
