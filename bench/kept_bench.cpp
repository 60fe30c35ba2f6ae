// What keeping a province's schools costs: a roster of N schools (500,000 by default), one name
// typed for each and a tenth more that match none, taken into what is kept of all time; then
// the figures made again after a few changes, the school view's pass over the roster, and memory.
// Prints figures; asserts nothing.
//
//     kept_bench [SCHOOLS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "rules/carrier_ranges.h"
#include "rules/roster.h"
#include "rules/round_tally.h"

using namespace netcheck;
using namespace netcheck::collector;

namespace {

long residentKib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

// A number between two texts.
std::string text(const char* before, long long n, const char* after) {
    std::string out(before);
    out.append(std::to_string(n)).append(after);
    return out;
}

template <typename F>
double millis(F&& f) {
    const auto started = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

SchoolRow typedRow(long long k, const std::string& name, long long id) {
    SchoolRow row;
    row.reports = 4;
    row.firstAt = "2026-11-01T08:00:00.000Z";
    row.latest.id = id;
    row.latest.receivedAt = text("2026-12-", 10 + k % 9, "T08:00:00.000Z");
    auto& f = row.latest.report.fields;
    f[ReportField::school] = name;
    f[ReportField::publicIP] = k % 7 == 0 ? "" : text("203.0.113.", k % 250, "");
    f[ReportField::localIP] = "10.0.0.2";
    f[ReportField::outboundIF] = "以太网";
    f[ReportField::interfacesInfo] = k % 11 == 0 ? "" : "以太网 10.0.0.2";
    f[ReportField::routes] = k % 13 == 0 ? "" : "0.0.0.0/0 10.0.0.1";
    f[ReportField::c4Result] = k % 5 == 0 ? "" : "203.0.113.9 联通";
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    const long long schools = argc > 1 ? std::atoll(argv[1]) : 500'000;
    std::string csv = "学校编号,学校名称,片区,别名\n";
    for (long long k = 0; k < schools; ++k)
        csv += text("S", k, ",") + text("第", k, "中学,") + text("片区", k % 40, ",") +
               text("", k, "中\n");
    std::string error;
    auto ranges = parseCarrierRanges("203.0.113.0/24 联通\n198.51.100.0/24 电信\n", error);
    const long before = residentKib();
    std::optional<Roster> parsed;
    const double parse = millis([&] { parsed = parseRoster(csv, error); });
    if (!parsed || !ranges) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const long withRoster = residentKib();
    csv.clear();
    csv.shrink_to_fit();
    const auto roster = std::make_shared<const Roster>(std::move(*parsed));
    const auto table = std::make_shared<const CarrierRanges>(std::move(*ranges));
    std::printf("%lld roster schools: parsed in %.0f ms, %.1f MB resident\n", schools, parse,
                (withRoster - before) / 1024.0);

    for (const bool byRoster : {true, false}) {
        const long start = residentKib();
        OpenRound kept(byRoster ? roster : nullptr, allOfTime(), nullptr, table);
        long long id = 0;
        const long long names = schools + schools / 10;
        const double take = millis([&] {
            for (long long k = 0; k < names; ++k) {
                const std::string name =
                    k < schools ? (k % 3 == 0 ? text("", k, "中") : text("第", k, "中学"))
                                : text("第", k, "中学校");
                kept.take(typedRow(k, name, ++id));
            }
        });
        const long taken = residentKib();
        std::shared_ptr<const RoundFacts> facts;
        const double first = millis([&] { facts = kept.facts(); });
        const long made = residentKib();
        // A few names change, and the facts are made again, as the next view after them does.
        const double again = millis([&] {
            for (long long k = 0; k < 10; ++k)
                kept.take(typedRow(k + 1, text("第", k * 97, "中学"), ++id));
            facts = kept.facts();
        });
        std::printf(
            "%s: %lld names taken in %.0f ms (%.1f MB); facts made in %.0f ms (%.1f MB "
            "more), again after 10 changes in %.0f ms",
            byRoster ? "by the roster" : "without a roster", names, take, (taken - start) / 1024.0,
            first, (made - taken) / 1024.0, again);
        if (byRoster) {
            // As the school view of the roster lists them: every school filtered, none by text.
            long long reported = 0;
            const double listed = millis([&] {
                for (std::size_t i = 0; i < roster->schools.size(); ++i)
                    reported += kept.statusOf(i).first != RoundStatus::missing;
            });
            std::printf("; %lld schools reported, told in %.0f ms", reported, listed);
        }
        std::printf("\n");
    }
    return 0;
}
