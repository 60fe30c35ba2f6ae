// The JSON reader: recursive descent over the text, bounded in depth.
#include "text/json_reader.h"

#include "text/utf8.h"

namespace netcheck {
namespace {

// Spelled as its three UTF-8 bytes, so it can be appended directly to decoded text.
constexpr std::string_view replacement = "\xEF\xBF\xBD";  // U+FFFD

// A cursor over text that it does not own, so the text must outlive the parser. Each reading
// method moves the cursor past what it accepts and returns false at the first error, leaving the
// cursor and the output half done; callers then drop both. The private methods for objects, arrays
// and strings step over their opening character unchecked, because their callers have already
// looked at it.
class Parser {
  public:
    explicit Parser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // The first byte alone picks the kind of value. `depth` is the number of brackets already open
    // around it, so an object or array counts itself by passing one more.
    bool value(JsonValue& out, int depth) {
        skipSpace();
        if (p_ == end_) return false;
        switch (*p_) {
            case '{':
                return object(out, depth + 1);
            case '[':
                return array(out, depth + 1);
            case '"':
                out.kind = JsonValue::Kind::string;
                return string(out.text);
            case 't':
                out.kind = JsonValue::Kind::boolean, out.boolean = true;
                return literal("true");
            case 'f':
                out.kind = JsonValue::Kind::boolean;
                return literal("false");
            case 'n':
                out.kind = JsonValue::Kind::null;
                return literal("null");
            // Any other byte is tried as a number, which refuses it unless it is a digit or a
            // minus sign followed by one.
            default:
                out.kind = JsonValue::Kind::number;
                return number(out.text);
        }
    }

    void skipSpace() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool atEnd() const { return p_ == end_; }

    // A string at the current place (its opening quote).
    bool stringHere(std::string& out) { return p_ != end_ && *p_ == '"' && string(out); }
    // `text` must be the view the parser was made from, as the two pointers are subtracted.
    std::size_t offset(std::string_view text) const {
        return static_cast<std::size_t>(p_ - text.data());
    }
    // The offset is not checked here, so it must lie within the text.
    void skipTo(std::size_t offset) { p_ += offset; }

  private:
    bool object(JsonValue& out, int depth) {
        // The outermost bracket has depth 1, so 512 nested levels pass and the next one is
        // refused. This bounds the recursion, and with it the stack used by hostile or broken
        // input.
        if (depth > maxJsonDepth) return false;
        out.kind = JsonValue::Kind::object;
        ++p_;  // {
        skipSpace();
        // The empty object is settled before the loop, which can then demand a name each time
        // round; that is what refuses a trailing comma, as in {"a":1,}.
        if (p_ != end_ && *p_ == '}') return ++p_, true;
        for (;;) {
            skipSpace();
            if (p_ == end_ || *p_ != '"') return false;
            // The reference stays good while the value is read, since nested members go into the
            // value's own vector and not into this one.
            JsonMember& member = out.members.emplace_back();
            if (!string(member.name)) return false;
            skipSpace();
            if (p_ == end_ || *p_ != ':') return false;
            ++p_;
            if (!value(member.value, depth)) return false;
            skipSpace();
            if (p_ == end_) return false;
            if (*p_ == '}') return ++p_, true;
            if (*p_++ != ',') return false;
        }
    }

    bool array(JsonValue& out, int depth) {
        if (depth > maxJsonDepth) return false;
        out.kind = JsonValue::Kind::array;
        ++p_;  // [
        skipSpace();
        if (p_ != end_ && *p_ == ']') return ++p_, true;
        for (;;) {
            // After a comma a value must follow: in [1,] the closing bracket is tried as a number
            // and refused.
            if (!value(out.items.emplace_back(), depth)) return false;
            skipSpace();
            if (p_ == end_) return false;
            if (*p_ == ']') return ++p_, true;
            if (*p_++ != ',') return false;
        }
    }

    // Looks only at the word's own letters. In "trueish" it accepts "true" and leaves "ish" for
    // the caller to deal with.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    bool digits() {
        const char* start = p_;
        while (p_ != end_ && isDigit(*p_)) ++p_;
        return p_ != start;
    }

    bool number(std::string& out) {
        const char* start = p_;
        if (p_ != end_ && *p_ == '-') ++p_;
        if (p_ == end_) return false;
        // A leading zero stands alone. "012" is read as 0 with "12" left over, which a whole-text
        // parse then refuses, while a first-value parse does not look at it.
        if (*p_ == '0') {
            ++p_;
        } else if (!digits()) {
            return false;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!digits()) return false;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digits()) return false;
        }
        // The number stays as its source characters, so no range or precision is lost here.
        out.assign(start, p_);
        return true;
    }

    // Four hex digits after "\u"; -1 when they are not there.
    long hex4() {
        // The length is checked once up front, so the loop can read four bytes without testing for
        // the end.
        if (end_ - p_ < 4) return -1;
        long v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = *p_++;
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= c - '0';
            else if (c >= 'a' && c <= 'f')
                v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                v |= c - 'A' + 10;
            else
                return -1;
        }
        return v;
    }

    bool escape(std::string& out) {
        if (p_ == end_) return false;
        switch (*p_++) {
            case '"':
                out += '"';
                return true;
            case '\\':
                out += '\\';
                return true;
            case '/':
                out += '/';
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        long cp = hex4();
        if (cp < 0) return false;
        if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate counts only when an escaped low surrogate follows at once.
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                const char* back = p_;
                p_ += 2;
                const long low = hex4();
                // Broken hex digits in the second escape refuse the whole string, whereas a valid
                // escape that is no low surrogate is merely put back.
                if (low < 0) return false;
                if (low >= 0xDC00 && low < 0xE000) {
                    appendUtf8(out, static_cast<char32_t>(0x10000 + ((cp - 0xD800) << 10) +
                                                          (low - 0xDC00)));
                    return true;
                }
                p_ = back;  // the second escape is read on its own
            }
            out += replacement;
            return true;
        }
        // A low surrogate seen here has no high one before it, as a proper pair was taken whole
        // above.
        if (cp >= 0xDC00 && cp < 0xE000) {
            out += replacement;
            return true;
        }
        appendUtf8(out, static_cast<char32_t>(cp));
        return true;
    }

    bool string(std::string& out) {
        ++p_;  // "
        for (;;) {
            // Plain ASCII is copied a run at a time; the run stops at a quote, a backslash, a
            // control character or a byte from 0x80 on, each handled below.
            const char* run = p_;
            while (p_ != end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            out.append(run, p_);
            if (p_ == end_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') return ++p_, true;
            // A raw control character, such as an unescaped line break, is not allowed in a JSON
            // string.
            if (c < 0x20) return false;
            if (c == '\\') {
                ++p_;
                if (!escape(out)) return false;
                continue;
            }
            const Utf8Char ch = decodeUtf8(std::string_view(p_, end_ - p_), 0);
            if (ch.valid)
                out.append(p_, ch.length);
            else
                out += replacement;
            // Also moves past an invalid sequence, so the loop relies on a length of at least 1
            // there too.
            p_ += ch.length;
        }
    }

    const char* p_;
    const char* end_;
};

}  // namespace

std::optional<JsonValue> parseJson(std::string_view text) {
    Parser parser(text);
    JsonValue v;
    if (!parser.value(v, 0)) return std::nullopt;
    parser.skipSpace();
    if (!parser.atEnd()) return std::nullopt;
    return v;
}

std::optional<JsonValue> parseFirstJsonValue(std::string_view text) {
    Parser parser(text);
    JsonValue v;
    if (!parser.value(v, 0)) return std::nullopt;
    return v;
}

std::optional<std::string> readJsonString(std::string_view text, std::size_t& pos) {
    Parser parser(text);
    parser.skipTo(pos);
    std::string out;
    if (!parser.stringHere(out)) return std::nullopt;
    // `pos` is moved only on success; after a failure it still holds the caller's value.
    pos = parser.offset(text);
    return out;
}

const JsonValue* lastMember(const JsonValue& object, std::string_view name) {
    const JsonValue* found = nullptr;
    // The search goes on after a match, so a later repeat replaces an earlier one. The pointer
    // leads into `object` and is good only as long as that is unchanged.
    for (const JsonMember& m : object.members)
        if (m.name == name) found = &m.value;
    return found;
}

}  // namespace netcheck
