// A JSON reader for text from other programs and services.
//
// Strict JSON, with two allowances for text that is not quite UTF-8: inside strings, each byte
// that begins no valid UTF-8 sequence, and each escaped surrogate that is not part of a valid
// pair, becomes U+FFFD. Object members keep their order and their repeats; which one counts
// is the caller's choice. Nesting deeper than maxJsonDepth is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netcheck {

inline constexpr int maxJsonDepth = 512;

struct JsonMember;

struct JsonValue {
    enum class Kind : unsigned char { null, boolean, number, string, array, object };
    Kind kind = Kind::null;
    bool boolean = false;
    std::string text;                 // a string's decoded text, or a number as written
    std::vector<JsonValue> items;     // an array's elements
    std::vector<JsonMember> members;  // an object's members, in order, repeats kept
};

struct JsonMember {
    std::string name;
    JsonValue value;
};

// The whole text as one value, with white space around it allowed and nothing else.
std::optional<JsonValue> parseJson(std::string_view text);

// The first value of the text; whatever follows it is not looked at.
std::optional<JsonValue> parseFirstJsonValue(std::string_view text);

// The string that starts at text[pos] (its opening quote), decoded as above; `pos` then stands
// just past it. None when no whole string starts there.
std::optional<std::string> readJsonString(std::string_view text, std::size_t& pos);

// The last member called exactly `name`, or null when there is none (or `object` is no object).
const JsonValue* lastMember(const JsonValue& object, std::string_view name);

}  // namespace netcheck
