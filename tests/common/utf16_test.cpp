/*
 * Checks the conversions between UTF-8 and UTF-16, the handling of text read from a console, and
 * the UTF-8 validity test. Input that cannot be converted yields U+FFFD and does not stop the
 * conversion.
 */
#include "text/utf16.h"

#include <gtest/gtest.h>

#include <utility>

#include "text/utf8.h"

namespace netcheck {
namespace {

TEST(Utf16, FromUtf8) {
    EXPECT_EQ(utf8ToUtf16("a中\U0001F600"), u"a中\U0001F600");
    EXPECT_EQ(utf8ToUtf16("\xe4\xb8"), u"\uFFFD\uFFFD");  // one replacement per broken byte
    // \xff counts as one broken byte and the encoded surrogate as three, which makes four
    // replacements between x and y.
    EXPECT_EQ(utf8ToUtf16("x\xff\xed\xa0\x80y"), u"x\uFFFD\uFFFD\uFFFD\uFFFDy");
    EXPECT_EQ(utf8ToUtf16("\uFFFD"), u"\uFFFD");
    EXPECT_EQ(utf8ToUtf16(""), u"");
}

TEST(Utf16, ToUtf8) {
    EXPECT_EQ(utf16ToUtf8(u"a中\U0001F600"), "a中\U0001F600");
    const char16_t loneHigh[] = {u'a', 0xD83D, u'b', 0};
    const char16_t loneLow[] = {0xDE00, 0};
    const char16_t highAtEnd[] = {u'x', 0xD83D, 0};
    const char16_t reversed[] = {0xDE00, 0xD83D, 0};
    EXPECT_EQ(utf16ToUtf8(loneHigh), "a\uFFFDb");
    EXPECT_EQ(utf16ToUtf8(loneLow), "\uFFFD");
    EXPECT_EQ(utf16ToUtf8(highAtEnd), "x\uFFFD");
    // A low surrogate before a high one forms no pair, so each is replaced on its own.
    EXPECT_EQ(utf16ToUtf8(reversed), "\uFFFD\uFFFD");
}

TEST(ConsoleInput, CtrlZAtTheStartOfALineEndsTheInput) {
    EXPECT_TRUE(consoleText(u"\x1A\r\n", true).endOfInput);
    EXPECT_TRUE(consoleText(u"\x1A", true).endOfInput);
    // The literal is split because a, b and c are hex digits and would otherwise be read as part
    // of the \x1A escape.
    EXPECT_TRUE(consoleText(u"\x1A"
                            u"abc\r\n",
                            true)
                    .endOfInput);

    // After other text on the line, Ctrl-Z is an ordinary character and is passed on.
    const ConsoleText midLine = consoleText(u"ab\x1A\r\n", true);
    EXPECT_FALSE(midLine.endOfInput);
    EXPECT_EQ(midLine.utf8, "ab\x1A\r\n");

    const ConsoleText continued = consoleText(u"\x1A\r\n", false);  // not at a line start
    EXPECT_FALSE(continued.endOfInput);
    EXPECT_EQ(continued.utf8, "\x1A\r\n");

    EXPECT_EQ(consoleText(u"北京四中\r\n", true).utf8, "北京四中\r\n");
}

TEST(Utf8, WholeTextValidity) {
    const std::pair<std::string, bool> cases[] = {
        {"", true},
        {"第一中学 abc", true},
        {"\xF0\x9F\x98\x80", true},
        {"\xFF", false},              // no sequence starts so
        {"a\xE4\xB8", false},         // cut short
        {"\xC0\xAF", false},          // overlong
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(validUtf8(text), valid) << text;
}

}  // namespace
}  // namespace netcheck
