/*
 * Builds the responses the dashboard's endpoints give and turns query text into checked values. An
 * Action carries either a finished response in `now` or, in `read`, a function that makes one once
 * it is handed the Store. The response builders take over the body they are given and fix its
 * status and headers. The two parsers return none for text they refuse, so a caller must test the
 * result before using it.
 */
#include "answers.h"

#include "rules/flags.h"
#include "text/utf8.h"

namespace netcheck::collector {
namespace {

// Pages run no script at all, whatever a report holds.
constexpr const char* pagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'";

}  // namespace

Action answerNow(HttpResponse response) {
    Action a;
    a.now = std::move(response);
    return a;
}

Action readThen(std::function<HttpResponse(Store&)> read) {
    Action a;
    a.read = std::move(read);
    return a;
}

Headers pageHeaders() {
    return {{"Content-Type", "text/html; charset=utf-8"},
            {"Content-Security-Policy", pagePolicy},
            {"X-Content-Type-Options", "nosniff"},
            {"Cache-Control", "no-store"}};
}

HttpResponse page(int status, std::string html) {
    HttpResponse r;
    r.status = status;
    r.headers = pageHeaders();
    r.body = std::move(html);
    return r;
}

HttpResponse jsonAnswer(std::string json) {
    HttpResponse r;
    r.status = 200;
    r.headers = {{"Content-Type", "application/json"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"Cache-Control", "no-store"}};
    r.body = std::move(json);
    return r;
}

// The name goes between the quotes unescaped, so it must hold no quote, backslash or line break.
HttpResponse csvAttachment(std::string csv, std::string_view filename) {
    HttpResponse r;
    r.status = 200;
    r.headers = {{"Content-Type", "text/csv; charset=utf-8"},
                 {"Content-Disposition", "attachment; filename=\"" + std::string(filename) + "\""},
                 {"Cache-Control", "no-store"}};
    r.body = std::move(csv);
    return r;
}

std::optional<SchoolQuery> schoolQuery(const std::string& query) {
    SchoolQuery q;
    q.school = formValue(query, "school");
    if (!validUtf8(q.school)) return std::nullopt;
    const std::string flag = formValue(query, "flag"), order = formValue(query, "order");
    // The assignment inside the test stores the index as it checks it: flagNames.size() means an
    // unknown flag. An absent flag leaves the default in place.
    if (!flag.empty() && (q.flag = flagIndex(flag)) == flagNames.size()) return std::nullopt;
    if (order != "" && order != "newest" && order != "oldest") return std::nullopt;
    q.oldestFirst = order == "oldest";
    if (const std::string page = formValue(query, "page"); !page.empty()) {
        // The digit test comes first because std::stoll throws on letters and accepts signs; nine
        // digits cannot overflow. "0" fails the last test, "007" gives 7.
        if (page.size() > 9 || page.find_first_not_of("0123456789") != std::string::npos ||
            (q.page = std::stoll(page)) < 1)
            return std::nullopt;
    }
    return q;
}

std::optional<long long> storedId(const std::string& text) {
    // Eighteen nines still fit in a long long, so std::stoll below cannot throw.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(text);
}

}  // namespace netcheck::collector
