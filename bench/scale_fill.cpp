// Fills a collector's database in bulk through its store, for the scale bench: far faster than
// the endpoint, and the same rows, summary and counts that the endpoint's saves would leave.
//
//     scale_fill DATABASE_URL TEMPLATES [CONNECTIONS] < NAMES
//
// TEMPLATES holds one report per line (a JSON object as an agent sends it); each line of NAMES
// is "N<TAB>school name": a report made of the Nth template under that name. Reports are saved
// in batches (one transaction each on SQLite); on PostgreSQL, which saves each report in a
// transaction of its own, CONNECTIONS stores save batches side by side. The time a report is
// received is the clock's, as in the collector: run it under libfaketime for another time.
// Prints how many were saved and how long it took.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rules/client_address.h"
#include "rules/record.h"
#include "store/store.h"
#include "text/join.h"

using namespace netcheck;
using namespace netcheck::collector;

namespace {

constexpr std::size_t batchSize = 5000;

int fail(const std::string& what) {
    std::fprintf(stderr, "scale_fill: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4)
        return fail("usage: scale_fill DATABASE_URL TEMPLATES [CONNECTIONS] < NAMES");
    const std::string url = argv[1];
    const int connections = argc == 4 ? std::max(1, std::atoi(argv[3])) : 1;

    // Each report as if sent by an agent at the bench's own address, as the endpoint keeps it.
    const std::string peer = canonicalAddress("127.0.0.1");
    std::vector<StoredReport> templates;
    std::ifstream file(argv[2]);
    for (std::string line; std::getline(file, line);) {
        if (line.empty()) continue;
        const auto record = readRecord(line);
        if (!record) return fail("not a report: " + line.substr(0, 80));
        templates.push_back(
            {*record, peer, peer, join(carrierLabels((*record)[ReportField::c4Result]), ",")});
    }
    if (templates.empty()) return fail("no templates in " + std::string(argv[2]));

    std::vector<StoredReport> reports;
    for (std::string line; std::getline(std::cin, line);) {
        const auto tab = line.find('\t');
        const std::size_t n =
            tab == std::string::npos ? templates.size() : std::strtoul(line.c_str(), nullptr, 10);
        if (n >= templates.size()) return fail("not a template and a name: " + line);
        StoredReport report = templates[n];
        report.fields[ReportField::school] = line.substr(tab + 1);
        reports.push_back(std::move(report));
    }

    std::string error;
    // The first store makes the schema; the others open it once it is there.
    std::vector<StoreHandle> stores;
    for (int k = 0; k < connections; ++k) {
        stores.push_back(openStore(url, error));
        if (!stores.back()) return fail("cannot open the store: " + error);
        if (batchesWrites(*stores.back())) break;  // one writer at a time on SQLite anyway
    }

    const auto start = std::chrono::steady_clock::now();
    std::mutex lock;
    std::size_t next = 0;
    std::string failure;
    const auto save = [&](Store& store) {
        for (;;) {
            std::vector<StoredReport> batch;
            {
                const std::lock_guard<std::mutex> guard(lock);
                if (next >= reports.size() || !failure.empty()) return;
                const std::size_t end = std::min(reports.size(), next + batchSize);
                batch.assign(std::make_move_iterator(reports.begin() + next),
                             std::make_move_iterator(reports.begin() + end));
                next = end;
            }
            std::string why;
            if (!saveReports(store, batch, why)) {
                const std::lock_guard<std::mutex> guard(lock);
                failure = why;
                return;
            }
        }
    };
    std::vector<std::thread> threads;
    for (StoreHandle& store : stores) threads.emplace_back(save, std::ref(*store));
    for (std::thread& t : threads) t.join();
    if (!failure.empty()) return fail("a batch was not saved: " + failure);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    std::printf("%zu reports saved in %.2f s over %zu connections\n", reports.size(), spent.count(),
                stores.size());
    return 0;
}
