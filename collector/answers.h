// What the dashboard's endpoints answer with, and the school view's query.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dashboard/pages.h"
#include "routes.h"

namespace netcheck::collector {

using Headers = std::vector<std::pair<std::string, std::string>>;

// An answer given at once, without the store.
Action answerNow(HttpResponse response);

// An answer a store reader makes.
Action readThen(std::function<HttpResponse(Store&)> read);

// A page's headers: HTML that runs no script at all, whatever a report holds, kept by no cache.
Headers pageHeaders();
HttpResponse page(int status, std::string html);
HttpResponse jsonAnswer(std::string json);
// A CSV file to save, under `filename`.
HttpResponse csvAttachment(std::string csv, std::string_view filename);

// A stored row's id as a query gives it: digits, no more than 18 of them; none for another text.
std::optional<long long> storedId(const std::string& text);

// The school view's filters from a query; none when the flag or the order is unknown.
std::optional<SchoolQuery> schoolQuery(const std::string& query);

}  // namespace netcheck::collector
