// libFuzzer target for the JSON reader: no crash, no unbounded recursion, every string it
// hands back valid UTF-8, and the two reading modes consistent with each other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text/json_reader.h"
#include "text/utf8.h"

namespace {

void checkUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const netcheck::Utf8Char ch = netcheck::decodeUtf8(text, i);
        if (!ch.valid) std::abort();
        i += ch.length;
    }
}

void check(const netcheck::JsonValue& v) {
    if (v.kind == netcheck::JsonValue::Kind::string) checkUtf8(v.text);
    for (const auto& item : v.items) check(item);
    for (const auto& member : v.members) {
        checkUtf8(member.name);
        check(member.value);
    }
}

bool same(const netcheck::JsonValue& a, const netcheck::JsonValue& b) {
    if (a.kind != b.kind || a.boolean != b.boolean || a.text != b.text ||
        a.items.size() != b.items.size() || a.members.size() != b.members.size())
        return false;
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i])) return false;
    for (std::size_t i = 0; i < a.members.size(); ++i)
        if (a.members[i].name != b.members[i].name || !same(a.members[i].value, b.members[i].value))
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto whole = netcheck::parseJson(text);
    const auto first = netcheck::parseFirstJsonValue(text);
    if (whole) {
        check(*whole);
        if (!first || !same(*whole, *first)) std::abort();  // a whole value is also a first value
    }
    if (first) check(*first);
    return 0;
}
