// Our JSON reader against nlohmann-json on generated documents of valid UTF-8: both accept or
// both reject, and what both accept reads the same. Two differences are by design: an escaped
// surrogate outside a pair, which we read as U+FFFD, and a number too large for a double,
// which we keep as written; nlohmann refuses both.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "text/json_reader.h"

namespace netcheck {
namespace {

using nlohmann::json;

// Rebuilds our tree as nlohmann's type, so that its own equality does the comparing. Called only
// for documents nlohmann has accepted.
json toNlohmann(const JsonValue& v) {
    switch (v.kind) {
        case JsonValue::Kind::null:
            return nullptr;
        case JsonValue::Kind::boolean:
            return v.boolean;
        case JsonValue::Kind::number:
            // Our reader keeps a number as its text. Parsing that text with nlohmann gives both
            // sides the same conversion, so 1e3 can't differ by rounding or by integer against
            // floating type.
            return json::parse(v.text);
        case JsonValue::Kind::string:
            return v.text;
        case JsonValue::Kind::array: {
            json a = json::array();
            for (const JsonValue& item : v.items) a.push_back(toNlohmann(item));
            return a;
        }
        case JsonValue::Kind::object: {
            json o = json::object();
            for (const JsonMember& m : v.members)
                o[m.name] = toNlohmann(m.value);  // last one counts
            return o;
        }
    }
    return nullptr;
}

// Builds a valid document first and damages it afterwards, so that rejected texts are mostly near
// misses rather than noise. The seed fixes the sequence for a given standard library; the standard
// leaves the distribution's algorithm open, so another library may produce other documents.
class Generator {
  public:
    explicit Generator(unsigned seed) : random_(seed) {}

    std::string document() {
        std::string doc;
        value(doc, 0);
        if (chance(3)) doc = " \r\n" + doc + "\t ";
        // Zero to three changes are equally likely, so about a quarter of the documents stay as
        // built. A truncation can empty the text, which ends the loop early.
        const int mutations = pick(0, 3);
        for (int i = 0; i < mutations && !doc.empty(); ++i) mutate(doc);
        return doc;
    }

  private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(int oneIn) { return pick(1, oneIn) == 1; }

    void value(std::string& out, int depth) {
        // Past depth 6 the choice stops at 4, which leaves out arrays and objects, so the
        // recursion ends: containers open at depths 0 to 6, at most seven inside one another.
        // Strings hold two of the numbers and come up twice as often as each other kind.
        switch (pick(0, depth > 6 ? 4 : 6)) {
            case 0:
                out += "null";
                break;
            case 1:
                out += chance(2) ? "true" : "false";
                break;
            case 2:
                number(out);
                break;
            case 3:
            case 4:
                string(out);
                break;
            case 5: {
                out += '[';
                for (int i = 0, n = pick(0, 4); i < n; ++i) {
                    if (i) out += ',';
                    value(out, depth + 1);
                }
                out += ']';
                break;
            }
            default: {
                out += '{';
                for (int i = 0, n = pick(0, 4); i < n; ++i) {
                    if (i) out += chance(4) ? " , " : ",";
                    // Names come from the same few pieces as values, so one object can repeat a
                    // name or have an empty one, which tests that the last member counts.
                    string(out);
                    out += chance(4) ? " : " : ":";
                    value(out, depth + 1);
                }
                out += '}';
            }
        }
    }

    void number(std::string& out) {
        static const char* const samples[] = {"0",       "-0",    "7",
                                              "-12",     "3.25",  "1e3",
                                              "-2.5E-7", "1e400", "123456789012345678901234567890",
                                              "0.1"};
        // The bound must follow the table: ten samples, indexes 0 to 9. The sample 1e400 is beyond
        // a double and leads to the number overflow difference.
        out += samples[pick(0, 9)];
    }

    void string(std::string& out) {
        // A doubled backslash here puts an escape into the JSON text, while 中文 and é go in as raw
        // UTF-8. The sixteen pieces match the pick from 0 to 15 below.
        static const char* const pieces[] = {
            "a",       "Description", "IP",   " ",   "中文",    "é",       "\U0001F600",
            "\\n",     "\\\"",        "\\\\", "\\/", "\\u0041", "\\u4e2d", "\\ud83d\\ude00",
            "\\u0000", "\\t"};
        out += '"';
        for (int i = 0, n = pick(0, 5); i < n; ++i) out += pieces[pick(0, 15)];
        out += '"';
    }

    void mutate(std::string& doc) {
        static const char* const inserts[] = {"{",  "}", "[", "]", ",", ":", "\"", "\\", " ", "\n",
                                              "\t", "0", "-", ".", "e", "a", "n",  "中", "é"};
        // Cut only at character boundaries, so the document stays valid UTF-8.
        std::size_t at = static_cast<std::size_t>(pick(0, static_cast<int>(doc.size())));
        while (at < doc.size() && (static_cast<unsigned char>(doc[at]) & 0xC0) == 0x80) ++at;
        // The position may be the very end of the text: an insert then appends, the removal does
        // nothing and the truncation keeps everything.
        switch (pick(0, 2)) {
            case 0:
                doc.insert(at, inserts[pick(0, 18)]);
                break;
            case 1:
                if (at < doc.size()) {
                    // Takes the lead byte and then its continuation bytes, those of the form
                    // 10xxxxxx, so 中 goes as all three of its bytes.
                    std::size_t end = at + 1;
                    while (end < doc.size() &&
                           (static_cast<unsigned char>(doc[end]) & 0xC0) == 0x80)
                        ++end;
                    doc.erase(at, end - at);
                }
                break;
            default:
                doc = doc.substr(0, at);  // truncation
        }
    }

    std::mt19937 random_;
};

TEST(JsonDifferential, AgreesWithNlohmannOnValidUtf8) {
    Generator generate(20261215);
    int accepted = 0, rejected = 0, knownDifferences = 0;
    for (int i = 0; i < 30000; ++i) {
        const std::string doc = generate.document();
        const auto ours = parseJson(doc);
        std::string theirError;
        // Stays null when the parse throws; it is read only in the branch where no error was
        // recorded.
        json theirs;
        try {
            theirs = json::parse(doc);
        } catch (const json::exception& e) {
            theirError = e.what();
        }
        if (theirError.empty()) {
            ASSERT_TRUE(ours) << "we reject what nlohmann accepts: " << doc;
            ASSERT_EQ(toNlohmann(*ours), theirs) << doc;
            ++accepted;
        } else if (ours) {
            ASSERT_TRUE(theirError.find("surrogate") != std::string::npos ||
                        theirError.find("number overflow") != std::string::npos)
                << "we accept what nlohmann rejects (" << theirError << "): " << doc;
            ++knownDifferences;
        } else {
            ++rejected;
        }
    }
    // The generator must exercise both sides for the comparison to mean anything.
    EXPECT_GT(accepted, 5000);
    EXPECT_GT(rejected, 5000);
    // Goes into the test's report as a figure only; no count of these differences is required.
    RecordProperty("knownDifferences", knownDifferences);
}

}  // namespace
}  // namespace netcheck
