// The database backends behind store.h: one namespace and one file each, with the same
// functions; store.cpp picks one by the database URL.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logs/log.h"
#include "store/store.h"

namespace netcheck::collector {

// The columns both databases share. received_at is text in UTC, "YYYY-MM-DDTHH:MM:SS.mmmZ",
// so it sorts and groups by day alike in both.
inline constexpr const char* reportColumns =
    "id, received_at, peer_address, client_address, school, local_ip, public_ip, configured_dns, "
    "interfaces_info, routes, outbound_if, c4_result, carriers";

// The same, each text cut to one character more than a page shows of it (so the page can tell
// that there was more): for the overview's latest reports, which show only the starts.
inline constexpr const char* shortReportColumns =
    "id, received_at, substr(peer_address, 1, 201), substr(client_address, 1, 201), "
    "substr(school, 1, 201), substr(local_ip, 1, 201), substr(public_ip, 1, 201), "
    "substr(configured_dns, 1, 201), substr(interfaces_info, 1, 201), substr(routes, 1, 201), "
    "substr(outbound_if, 1, 201), substr(c4_result, 1, 201), substr(carriers, 1, 201)";
static_assert(shownChars + 1 == 201);

// The same with the two long texts the school view never shows cut short: the diagnosis asks
// of them only whether they are empty or say that there was no routing table.
inline constexpr const char* schoolReportColumns =
    "id, received_at, peer_address, client_address, school, local_ip, public_ip, "
    "configured_dns, substr(interfaces_info, 1, 201), substr(routes, 1, 201), outbound_if, "
    "c4_result, carriers";

// How many reports an export reads at a time.
inline constexpr std::size_t exportPage = 32;

// The summary the dashboard reads, kept in the transaction of every report written and every
// report deleted, the same on both databases:
// - per school name: its latest report (by id) and when it came, its first report and when,
//   and how many reports it has;
// - per carrier set, and per quarter of an hour in UTC (so that any district offset can be
//   applied to count days): how many reports. Writers that run side by side each keep rows
//   of their own (their shard), so that no two wait for one row; a count is the sum over
//   shards.
// `tableOptions` ends each CREATE TABLE (SQLite: WITHOUT ROWID, one B-tree a table). The
// schools are ordered by their latest report when read: on PostgreSQL by a sort, as an index
// for it would be written with every report; on SQLite, whose summary is folded in batches, by
// an index (sqlite/schema.cpp).
inline std::string summarySchema(const std::string& tableOptions) {
    return "CREATE TABLE school_summary (\n"
           "  school TEXT PRIMARY KEY,\n"
           "  latest_id BIGINT NOT NULL,\n"
           "  latest_at TEXT NOT NULL,\n"
           "  first_id BIGINT NOT NULL,\n"
           "  first_at TEXT NOT NULL,\n"
           "  reports BIGINT NOT NULL\n"
           ")" +
           tableOptions +
           ";\n"
           "CREATE TABLE carrier_counts (\n"
           "  carriers TEXT NOT NULL,\n"
           "  shard INTEGER NOT NULL,\n"
           "  reports BIGINT NOT NULL,\n"
           "  PRIMARY KEY (carriers, shard)\n"
           ")" +
           tableOptions +
           ";\n"
           "CREATE TABLE period_counts (\n"
           "  period TEXT NOT NULL,\n"
           "  shard INTEGER NOT NULL,\n"
           "  reports BIGINT NOT NULL,\n"
           "  PRIMARY KEY (period, shard)\n"
           ")" +
           tableOptions + ";\n";
}

// The quarter of an hour a stored time falls in, "YYYY-MM-DDTHH:MM" (MM one of 00, 15, 30,
// 45), in SQL of a column: the one form of it, for the periods a report is counted in and for
// those retention takes it off again.
inline std::string periodSql(const std::string& column) {
    const std::string minutes = "substr(" + column + ", 15, 2)";
    return "substr(" + column + ", 1, 14) || CASE WHEN " + minutes + " < '15' THEN '00' WHEN " +
           minutes + " < '30' THEN '15' WHEN " + minutes + " < '45' THEN '30' ELSE '45' END";
}

// The summary of the reports a database holds, made from them: for a database written before
// the summary was kept.
inline std::string summaryFill() {
    return "INSERT INTO school_summary (school, latest_id, latest_at, first_id, first_at, "
           "reports) SELECT s.school, s.latest_id, l.received_at, s.first_id, f.received_at, "
           "s.reports FROM (SELECT school, max(id) AS latest_id, min(id) AS first_id, count(*) "
           "AS reports FROM reports GROUP BY school) AS s JOIN reports AS l ON l.id = "
           "s.latest_id JOIN reports AS f ON f.id = s.first_id;\n"
           "INSERT INTO carrier_counts (carriers, shard, reports) SELECT carriers, 0, count(*) "
           "FROM reports GROUP BY carriers;\n"
           "INSERT INTO period_counts (period, shard, reports) SELECT p, 0, count(*) FROM "
           "(SELECT " +
           periodSql("received_at") + " AS p FROM reports) AS q GROUP BY p;\n";
}

// Says in the log that the summary was made for a database that had reports.
inline void summaryMade(long long reports, std::chrono::steady_clock::time_point started) {
    if (reports == 0) return;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    logError("the dashboard's summary was made from " + std::to_string(reports) + " reports in " +
             std::to_string(took.count()) + " ms");
}

// What deleting some reports changes in the summary, gathered so that each school, carrier set
// and period is written once.
struct SummaryChange {
    struct School {
        long long reports = 0;
    };
    std::map<std::string, School> schools;
    std::map<std::string, long long> carriers, periods;

    // `period` as periodSql gives it.
    void removed(const std::string& school, const std::string& carrierSet,
                 const std::string& period) {
        --schools[school].reports;
        --carriers[carrierSet];
        --periods[period];
    }
};

// The reports retention may delete: older than the cut, no school's latest, nor its first or
// latest in any round (a past round's view shows the latest, and the first says whether the
// school was on time); the oldest first, `$limit` at most (`cut` and
// `limit` are the backend's placeholders).
inline std::string oldReportsQuery(const std::string& cut, const std::string& limit) {
    return "SELECT id FROM reports WHERE received_at < " + cut +
           " AND id NOT IN (SELECT latest_id FROM school_summary) AND id NOT IN (SELECT "
           "latest_id FROM round_schools) AND id NOT IN (SELECT first_id FROM round_schools) "
           "ORDER BY received_at LIMIT " +
           limit;
}

// The rounds the database keeps, by their starts, and per round and school name what the
// summary keeps per school: kept as reports arrive, and made again from the reports for a
// round whose span changed. Retention leaves round_schools as it is (what was received in a
// round stays so), and never deletes a report that is one of its latest.
inline std::string roundsSchema(const std::string& tableOptions) {
    return "CREATE TABLE IF NOT EXISTS rounds (start TEXT PRIMARY KEY)" + tableOptions +
           ";\n"
           "CREATE TABLE IF NOT EXISTS round_schools (\n"
           "  round_start TEXT NOT NULL,\n"
           "  school TEXT NOT NULL,\n"
           "  first_id BIGINT NOT NULL,\n"
           "  first_at TEXT NOT NULL,\n"
           "  latest_id BIGINT NOT NULL,\n"
           "  latest_at TEXT NOT NULL,\n"
           "  reports BIGINT NOT NULL,\n"
           "  PRIMARY KEY (round_start, school)\n"
           ")" +
           tableOptions +
           ";\n"
           // Raised each time the figures are made again: a read of what changed since a mark
           // made before then starts afresh.
           "CREATE TABLE IF NOT EXISTS rounds_made (generation BIGINT NOT NULL);\n"
           "INSERT INTO rounds_made (generation) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM "
           "rounds_made);\n";
}

// A round's reports as the database holds them: from its start until the next round's, or
// open for the last.
struct RoundSpan {
    std::string start;
    std::optional<std::string> end;
    bool operator==(const RoundSpan&) const = default;
};

// The rounds of `now` (starts, ascending) whose span is not the span of one of `before`'s:
// those whose figures must be made again. A report falls in another round only when the round
// it falls in now is one of them.
inline std::vector<RoundSpan> changedRounds(const std::vector<std::string>& before,
                                            const std::vector<std::string>& now) {
    const auto spans = [](const std::vector<std::string>& starts) {
        std::vector<RoundSpan> out;
        for (std::size_t i = 0; i < starts.size(); ++i)
            out.push_back({starts[i], i + 1 < starts.size()
                                          ? std::optional<std::string>(starts[i + 1])
                                          : std::nullopt});
        return out;
    };
    const std::vector<RoundSpan> old = spans(before);
    std::vector<RoundSpan> changed;
    for (RoundSpan& span : spans(now))
        if (std::find(old.begin(), old.end(), span) == old.end()) changed.push_back(span);
    return changed;
}

// A round's figures made from the reports in its span, with its start as the placeholder
// `start` and, unless the round is the last, its end as `end`: per school, the count, the
// latest report by id, as the summary keeps it, and the first by the time it was received (of
// two at one time, the one with the lower id), which says whether the school was on time.
inline std::string roundFill(const std::string& start, const std::optional<std::string>& end) {
    const std::string span =
        "received_at >= " + start + (end ? " AND received_at < " + *end : std::string());
    return "INSERT INTO round_schools (round_start, school, first_id, first_at, latest_id, "
           "latest_at, reports) SELECT " +
           start +
           ", s.school, (SELECT min(f.id) FROM reports AS f WHERE f.school = s.school AND "
           "f.received_at = s.first_at), s.first_at, s.latest_id, l.received_at, s.reports FROM "
           "(SELECT school, min(received_at) AS first_at, max(id) AS latest_id, count(*) AS "
           "reports FROM reports WHERE " +
           span + " GROUP BY school) AS s JOIN reports AS l ON l.id = s.latest_id";
}

// How a kept round's figures take in one more report (`excluded`), on either database: the
// first is the earliest received (writers side by side may commit a later id with an earlier
// time), the latest the highest id.
inline const std::string roundMerge = [] {
    const std::string earlier =
        "(excluded.first_at < round_schools.first_at OR (excluded.first_at = "
        "round_schools.first_at AND excluded.first_id < round_schools.first_id))";
    return "ON CONFLICT (round_start, school) DO UPDATE SET "
           "reports = round_schools.reports + excluded.reports, "
           "latest_at = CASE WHEN excluded.latest_id > round_schools.latest_id THEN "
           "excluded.latest_at ELSE round_schools.latest_at END, "
           "latest_id = CASE WHEN excluded.latest_id > round_schools.latest_id THEN "
           "excluded.latest_id ELSE round_schools.latest_id END, "
           "first_at = CASE WHEN " +
           earlier +
           " THEN excluded.first_at ELSE round_schools.first_at END, first_id = CASE WHEN " +
           earlier + " THEN excluded.first_id ELSE round_schools.first_id END";
}();

// What retention's DELETE returns of each report, for SummaryChange::removed.
inline std::string removedColumns() {
    return "school, carriers, " + periodSql("received_at");
}

// The columns an account is read from, on either database.
inline constexpr const char* accountColumns =
    "name, role, areas, password_hash, token_digest, disabled, created_at, last_sign_in_at";

// A role as the accounts table holds it, and back ('admin' or 'area').
std::string roleText(Role role);
Role roleOf(std::string_view text);
// A 片区 account's 片区 as the accounts table holds them: a JSON array of strings, so that any
// name, commas and all, comes back as it was given; and back.
std::string areasText(const std::vector<std::string>& areas);
std::vector<std::string> areasOf(std::string_view text);

namespace sqlite {

struct Db;
struct Closer {
    void operator()(Db* db) const;
};

std::unique_ptr<Db, Closer> open(const std::string& path, std::string& error,
                                 long long minFreeDisk);
bool save(Db& db, const std::vector<StoredReport>& reports, std::string& error);
long long count(Db& db);
std::vector<Count> perCarrierSet(Db& db);         // by the carriers column as stored
std::vector<Count> perPeriod(Db& db, int limit);  // the latest periods that have reports
std::vector<ReportRow> latest(Db& db, const SchoolFilter& school, int limit);  // short texts
// The reports under some names (a JSON array of them, as typed): per carrier set, per period
// (the latest `limit`), and the latest `limit` received in [from, before) ("" for no bound).
std::optional<std::vector<Count>> carrierSetsOf(Db& db, const std::string& names);
std::optional<std::vector<Count>> periodsOf(Db& db, const std::string& names, int limit);
std::optional<std::vector<ReportRow>> latestOf(Db& db, const std::string& names,
                                               const SchoolFilter& bounds, int limit);
std::optional<ReportRow> find(Db& db, long long id);
AccountChange addAccount(Db& db, const Account& account);
std::optional<Account> findAccount(Db& db, const std::string& name, bool& failed);
std::optional<Account> accountByToken(Db& db, const std::string& tokenDigest);
std::optional<std::vector<Account>> listAccounts(Db& db);
AccountChange setPassword(Db& db, const std::string& name, const std::string& hash);
AccountChange setDisabled(Db& db, const std::string& name, bool disabled);
AccountChange setTokenDigest(Db& db, const std::string& name, const std::string& digest);
bool noteSignIn(Db& db, const std::string& name, long long at);
bool addSession(Db& db, const std::string& idHash, const std::string& tokenHash,
                const std::string& account, long long expiresAt, long long now);
std::optional<Account> sessionAccount(Db& db, const std::string& idHash,
                                      const std::string& tokenHash, long long now);
bool removeSession(Db& db, const std::string& idHash);
bool addAudit(Db& db, const AuditEntry& entry);
std::optional<std::vector<AuditEntry>> auditEntries(Db& db, const AuditFilter& filter);
bool answers(Db& db, std::string& error);
void limitLockWait(Db& db, std::chrono::milliseconds wait);
bool each(Db& db, const SchoolFilter& school, const VisitRow& visit);
// The same for the reports under some names (a JSON array of them, as typed), by their index.
bool eachOf(Db& db, const std::string& names, const SchoolFilter& bounds, const VisitRow& visit);
bool schools(Db& db, const SchoolFilter& school, bool oldestFirst, std::size_t skip,
             std::size_t limit, const VisitSchool& visit);
long long countSchools(Db& db, const SchoolFilter& school);
long long removeOld(Db& db, const std::string& before, int limit, std::string& error);
bool keepRounds(Db& db, const std::vector<std::string>& starts, std::string& error);  // ascending
bool schoolsInRound(Db& db, const std::string& start, std::string* mark,
                    const std::function<void()>& afresh, const VisitSchool& visit);
bool schoolsChangedSince(Db& db, std::string& mark, const std::function<void()>& afresh,
                         const VisitSchool& visit);
void reclaimSpace(Db& db);
bool backup(const std::string& path, const std::string& destination, std::string& error);

}  // namespace sqlite

namespace postgres {

struct Db;
struct Closer {
    void operator()(Db* db) const;
};

std::unique_ptr<Db, Closer> open(const std::string& url, std::string& error);
bool save(Db& db, const std::vector<StoredReport>& reports, std::string& error);
long long count(Db& db);
std::vector<Count> perCarrierSet(Db& db);         // by the carriers column as stored
std::vector<Count> perPeriod(Db& db, int limit);  // the latest periods that have reports
std::vector<ReportRow> latest(Db& db, const SchoolFilter& school, int limit);  // short texts
// The reports under some names (a JSON array of them, as typed): per carrier set, per period
// (the latest `limit`), and the latest `limit` received in [from, before) ("" for no bound).
std::optional<std::vector<Count>> carrierSetsOf(Db& db, const std::string& names);
std::optional<std::vector<Count>> periodsOf(Db& db, const std::string& names, int limit);
std::optional<std::vector<ReportRow>> latestOf(Db& db, const std::string& names,
                                               const SchoolFilter& bounds, int limit);
std::optional<ReportRow> find(Db& db, long long id);
AccountChange addAccount(Db& db, const Account& account);
std::optional<Account> findAccount(Db& db, const std::string& name, bool& failed);
std::optional<Account> accountByToken(Db& db, const std::string& tokenDigest);
std::optional<std::vector<Account>> listAccounts(Db& db);
AccountChange setPassword(Db& db, const std::string& name, const std::string& hash);
AccountChange setDisabled(Db& db, const std::string& name, bool disabled);
AccountChange setTokenDigest(Db& db, const std::string& name, const std::string& digest);
bool noteSignIn(Db& db, const std::string& name, long long at);
bool addSession(Db& db, const std::string& idHash, const std::string& tokenHash,
                const std::string& account, long long expiresAt, long long now);
std::optional<Account> sessionAccount(Db& db, const std::string& idHash,
                                      const std::string& tokenHash, long long now);
bool removeSession(Db& db, const std::string& idHash);
bool addAudit(Db& db, const AuditEntry& entry);
std::optional<std::vector<AuditEntry>> auditEntries(Db& db, const AuditFilter& filter);
bool answers(Db& db, std::string& error);
bool each(Db& db, const SchoolFilter& school, const VisitRow& visit);
// The same for the reports under some names (a JSON array of them, as typed), by their index.
bool eachOf(Db& db, const std::string& names, const SchoolFilter& bounds, const VisitRow& visit);
bool schools(Db& db, const SchoolFilter& school, bool oldestFirst, std::size_t skip,
             std::size_t limit, const VisitSchool& visit);
long long countSchools(Db& db, const SchoolFilter& school);
long long removeOld(Db& db, const std::string& before, int limit, std::string& error);
bool keepRounds(Db& db, const std::vector<std::string>& starts, std::string& error);  // ascending
bool schoolsInRound(Db& db, const std::string& start, std::string* mark,
                    const std::function<void()>& afresh, const VisitSchool& visit);
bool schoolsChangedSince(Db& db, std::string& mark, const std::function<void()>& afresh,
                         const VisitSchool& visit);

}  // namespace postgres

}  // namespace netcheck::collector
