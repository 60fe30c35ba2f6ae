// The first-value scanner: one pass, one byte at a time, with a stack of open brackets.
#include "text/json_scan.h"

#include "text/json_reader.h"

namespace netcheck {
namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Looser than JSON's grammar: "1-2" passes as a number here and is left for the JSON reader to
// refuse.
bool isNumberChar(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// A byte after which a value at the top level, or inside brackets, may end: what may follow
// a number or a literal.
bool endsScalar(char c) {
    return isSpace(c) || c == ',' || c == ']' || c == '}';
}

}  // namespace

// All progress is kept in `scan`, so a piece may end anywhere, even within an escape or a literal.
// Bytes inside a string, literal or number are handled by the first switch; the second sees only
// bytes between such tokens.
void scanFirstValue(FirstValueScan& scan, std::string_view piece) {
    using Inside = FirstValueScan::Inside;
    std::size_t i = 0;
    const auto finish = [&](std::size_t endOffset) {
        scan.state = FirstValueState::complete;
        scan.end = endOffset;
    };
    const auto fail = [&] { scan.state = FirstValueState::failed; };

    while (scan.state == FirstValueState::needMore && i < piece.size()) {
        // Tested before a byte is taken, so a value whose closing byte is the last one within the
        // bound still completes.
        if (scan.seen == maxFirstValueBytes) return fail();
        const char c = piece[i];
        // Counts from the start of the whole text, while `i` counts within this piece.
        const std::size_t offset = scan.seen;
        ++scan.seen;
        ++i;
        switch (scan.inside) {
            case Inside::string:
                if (c == '\\')
                    scan.inside = Inside::escape;
                else if (c == '"') {
                    scan.inside = Inside::nothing;
                    if (scan.open.empty()) finish(offset + 1);
                }
                continue;
            case Inside::escape:
                scan.inside = Inside::string;
                continue;
            case Inside::literal:
                // `literal` views a string constant, so it stays valid from one piece to the next.
                if (c != scan.literal.front()) return fail();
                scan.literal.remove_prefix(1);
                if (scan.literal.empty()) {
                    scan.inside = Inside::nothing;
                    if (scan.open.empty()) finish(offset + 1);
                }
                continue;
            case Inside::number:
                if (isNumberChar(c)) continue;
                scan.inside = Inside::nothing;
                // A number has no closing byte, so its end shows only at the byte after it, which
                // is not counted: "12 " ends at 2 with 3 bytes seen. A bare "12" stays at
                // needMore.
                if (scan.open.empty()) return endsScalar(c) ? finish(offset) : fail();
                break;  // the byte after the number is looked at below
            case Inside::nothing:
                break;
        }

        if (isSpace(c)) continue;
        switch (c) {
            case '{':
            case '[':
                if (scan.open.size() == static_cast<std::size_t>(maxJsonDepth)) return fail();
                // The closing bracket is stored, so a later one can be compared directly: "[}"
                // fails at its second byte.
                scan.open.push_back(c == '{' ? '}' : ']');
                continue;
            case '}':
            case ']':
                if (scan.open.empty() || scan.open.back() != c) return fail();
                scan.open.pop_back();
                if (scan.open.empty()) finish(offset + 1);
                continue;
            case '"':
                scan.inside = Inside::string;
                continue;
            case 't':
                scan.literal = "rue";
                scan.inside = Inside::literal;
                continue;
            case 'f':
                scan.literal = "alse";
                scan.inside = Inside::literal;
                continue;
            case 'n':
                scan.literal = "ull";
                scan.inside = Inside::literal;
                continue;
            case ',':
            case ':':
                // Inside brackets the placing of commas and colons is not checked, so [,:]
                // completes here and is left to the JSON reader.
                if (scan.open.empty()) return fail();
                continue;
            default:
                if (c == '-' || (c >= '0' && c <= '9')) {
                    scan.inside = Inside::number;
                    continue;
                }
                return fail();
        }
    }
}

FirstValueScan scanFirstValue(std::string_view text) {
    FirstValueScan scan;
    scanFirstValue(scan, text);
    return scan;
}

}  // namespace netcheck
