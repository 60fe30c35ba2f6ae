// A report as the store keeps it and hands it back: plain rows, whatever database holds them.
#pragma once

#include <cstddef>
#include <limits>
#include <string>

#include "rules/record.h"

namespace netcheck::collector {

// How many characters of a field the dashboard's lists show; the rest is on the report's page.
inline constexpr std::size_t shownChars = 200;

struct StoredReport {
    Record fields;         // as received
    std::string peer;      // the direct peer's address
    std::string client;    // the client's address (see clientAddress)
    std::string carriers;  // the carrier labels of c4_result, joined with ","
};

// A stored report as the dashboard reads it.
struct ReportRow {
    long long id = 0;
    std::string receivedAt;  // UTC, ISO 8601
    StoredReport report;
};

struct Count {
    std::string key;
    long long count = 0;
};

// The schools a read covers: those whose name holds `text` ("" for all), or with `exact`,
// the one whose name is `text`. A read of reports takes, of theirs, those received from `from`
// and before `before` (stored times; "" for no bound), as a round's are.
struct SchoolFilter {
    std::string text;
    bool exact = false;
    std::string from, before;
};

// One school: how many reports it sent, when the first came, and its latest report.
struct SchoolRow {
    long long reports = 0;
    std::string firstAt;  // as receivedAt
    ReportRow latest;
};

// An entry of the audit log: who did what, when and from where. `at` is a
// stored time (storedTime), `client` the client's address or "命令行" for the command line.
struct AuditEntry {
    long long id = 0;  // given by the store, ascending
    std::string at, account, action, detail, client;
};
// Which entries of the audit log a page reads, newest first: those before the entry `beforeId`
// (a page's keyset), of an account and of an action when they are not empty, at most `limit`.
struct AuditFilter {
    std::string account, action;
    long long beforeId = std::numeric_limits<long long>::max();
    int limit = 50;
};

}  // namespace netcheck::collector
