// Where the first JSON value of a text ends, found piece by piece as the text arrives.
//
// The scan looks only at the value's shape (brackets, strings with their escapes, the letters
// of a literal or a number), so that a reader can stop a transfer the moment the value is
// whole; the value itself is read afterwards by the JSON reader. White space before the value
// is allowed. A value that has not ended within maxFirstValueBytes of the text's start, or
// that cannot be JSON from its first bytes on, ends the scan as a failure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace netcheck {

inline constexpr std::size_t maxFirstValueBytes = 64 * 1024;

enum class FirstValueState : unsigned char {
    needMore,  // the value has not ended yet
    complete,  // the value ends at `end`
    failed,    // no JSON value ends within the bound
};

struct FirstValueScan {
    FirstValueState state = FirstValueState::needMore;
    std::size_t end = 0;   // with `complete`: the length of the text up to the value's end
    std::size_t seen = 0;  // bytes looked at so far

    // What the scan is inside of; the rest of the scanner's own state.
    enum class Inside : unsigned char { nothing, string, escape, literal, number };
    Inside inside = Inside::nothing;
    std::string open;          // the brackets opened and not yet closed, innermost last
    std::string_view literal;  // the letters of true, false or null still to come
};

// Looks at the next piece of the text. Once the state is complete or failed, further pieces
// change nothing.
void scanFirstValue(FirstValueScan& scan, std::string_view piece);

// The state after scanning all of `text` at once.
FirstValueScan scanFirstValue(std::string_view text);

}  // namespace netcheck
