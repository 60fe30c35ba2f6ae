// The JSON string writer.
#include "text/json_writer.h"

#include <array>

#include "text/utf8.h"

namespace netcheck {
namespace {

// For each byte below 0x80: 0 copies it as it is, 1 needs an escape; bytes from 0x80 on are
// checked as UTF-8.
constexpr std::array<bool, 128> asciiNeedsEscape = [] {
    std::array<bool, 128> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    // Escaping <, > and & means that text such as a closing script tag cannot end the script
    // element when the JSON is embedded in HTML.
    for (char c : {'"', '\\', '<', '>', '&'}) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

void appendEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default: {
            constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
    // Room for the text and its two quotes; escapes may still make the string grow.
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t plainFrom = 0;  // start of the run of bytes copied as they are
    std::size_t i = 0;
    // Copies the run up to `i` but does not move its start. It must be called before `i` passes
    // the escaped character, and `plainFrom` set afterwards, or bytes would be copied twice.
    const auto flush = [&] { out.append(text.data() + plainFrom, i - plainFrom); };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (asciiNeedsEscape[c]) {
                flush();
                appendEscape(out, c);
                plainFrom = ++i;
            } else {
                ++i;
            }
            continue;
        }
        const Utf8Char ch = decodeUtf8(text, i);
        // U+2028 and U+2029 are legal in JSON, but JavaScript before ES2019 treats them as line
        // ends inside string literals.
        if (!ch.valid || ch.codePoint == 0x2028 || ch.codePoint == 0x2029) {
            flush();
            out += !ch.valid ? "\\ufffd" : ch.codePoint == 0x2028 ? "\\u2028" : "\\u2029";
            i += ch.length;
            plainFrom = i;
        } else {
            // Valid multi-byte characters stay in the current run and are copied unchanged.
            i += ch.length;
        }
    }
    // Writes the run after the last escape, or the whole text when nothing needed one.
    flush();
    out.push_back('"');
}

}  // namespace netcheck
