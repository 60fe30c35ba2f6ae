// The store: the backend the database URL names, and what the backends share.
#include "store/store.h"

#include <algorithm>
#include <map>
#include <variant>

#include "rules/carrier_ranges.h"
#include "rules/district_time.h"
#include "store/store_backends.h"
#include "text/json_reader.h"
#include "text/json_writer.h"

namespace netcheck::collector {

// Opens the backend that a database URL names and passes the collector's reads and writes on to
// it. A handle comes from openStore, and onBackend then picks the function for the backend held,
// by the type of its Db. Carrier sets and quarter-hour periods come back from the backend as raw
// counts, and perLabel and perDay turn them into labels and days here, so both backends are
// charted by the same rules. Lists of school names go down as one JSON text.
struct Store {
    // The order matters: index 0 means SQLite to batchesWrites, reclaimSpace and limitLockWait.
    // With the two swapped, batchesWrites would still compile and give the opposite answer.
    std::variant<std::unique_ptr<sqlite::Db, sqlite::Closer>,
                 std::unique_ptr<postgres::Db, postgres::Closer>>
        db;
};

// Destroying the variant runs the held backend's own Closer; for SQLite that finalises the
// prepared statements before it closes the connection. A store whose open failed holds a null
// pointer, for which no Closer runs.
void StoreCloser::operator()(Store* store) const {
    delete store;
}

namespace {

// Runs `call` on the store's backend; the backend functions are found by their Db type.
template <typename Call>
auto onBackend(Store& store, Call call) {
    // The pointer is followed unchecked, which holds because openStore hands out a store only once
    // its backend is open. `call` is compiled for both backends, so each needs a function that
    // fits, and both must return the same type.
    return std::visit([&](auto& db) { return call(*db); }, store.db);
}

}  // namespace

// A URL with neither PostgreSQL prefix is taken as an SQLite path, so "sqlite:reports.db" and
// "reports.db" open the same file. minFreeDisk has no effect on PostgreSQL.
StoreHandle openStore(std::string_view url, std::string& error, long long minFreeDisk) {
    StoreHandle store(new Store);
    if (url.starts_with("postgres://") || url.starts_with("postgresql://")) {
        auto db = postgres::open(std::string(url), error);
        if (!db) return nullptr;
        // A new Store starts as a null SQLite pointer; this assignment switches the variant to its
        // PostgreSQL side.
        store->db = std::move(db);
    } else {
        auto db = sqlite::open(std::string(url.starts_with("sqlite:") ? url.substr(7) : url), error,
                               minFreeDisk);
        if (!db) return nullptr;
        store->db = std::move(db);
    }
    return store;
}

bool saveReports(Store& store, const std::vector<StoredReport>& reports, std::string& error) {
    // On SQLite the batch is one transaction, so a report that cannot be inserted leaves none of
    // the batch stored.
    return onBackend(store, [&](auto& db) { return save(db, reports, error); });
}

bool batchesWrites(const Store& store) {
    return store.db.index() == 0;
}

long long countReports(Store& store) {
    // SQLite also answers 0 when the summary cannot be brought up to date, so 0 does not prove
    // that there are no reports.
    return onBackend(store, [](auto& db) { return count(db); });
}

namespace {

// A count per carrier label from counts per carrier set: the carriers column holds each
// report's labels joined with ","; a report with none (the probe failed) counts as "无结果".
std::vector<Count> perLabel(const std::vector<Count>& sets) {
    // A report counts once under each of its labels, so the sums can exceed the number of reports:
    // "A,B" 3 times and "A" twice give A 5 and B 3. The map returns the labels in byte order.
    std::map<std::string, long long> labels;
    for (const Count& set : sets) {
        if (set.key.empty()) labels[std::string(noLabel)] += set.count;
        for (std::size_t start = 0; start < set.key.size();) {
            // After the last label find returns npos, which min brings down to the text's size;
            // start then passes the end and the loop stops. For "ab,cd" the commas are taken at 2
            // and 5, and start goes 0, 3, 6.
            const std::size_t comma = std::min(set.key.find(',', start), set.key.size());
            labels[set.key.substr(start, comma - start)] += set.count;
            start = comma + 1;
        }
    }
    std::vector<Count> counts;
    for (auto& [label, n] : labels) counts.push_back({label, n});
    return counts;
}

// The latest days of the latest periods (quarters of an hour, latest first), each moved to the
// district's day.
constexpr int chartedDays = 60;
// Each period is compared with the last day only, so the periods must come latest first; out of
// order, one day would appear twice.
std::vector<Count> perDay(const std::vector<Count>& periods, int utcOffset) {
    std::vector<Count> days;
    for (const Count& period : periods) {
        // The suffix completes a key that ends at the minute into a full UTC time. A 23:45 period
        // counts under the next day in a district an hour ahead of UTC.
        const std::string day =
            districtTime(period.key + ":00.000Z", utcOffset, false).substr(0, 10);
        if (days.empty() || days.back().key != day) {
            // The stop comes when a 61st day would begin, so the 60th has already taken in all its
            // periods. Days without a period get no entry and do not use up the 60.
            if (days.size() == chartedDays) break;
            days.push_back({day, 0});
        }
        days.back().count += period.count;
    }
    return days;
}

// Enough periods for 61 days whatever the offset.
constexpr int chartedPeriods = (chartedDays + 1) * 96;

std::string namesJson(const std::vector<std::string>& names) {
    std::string json = "[";
    for (const std::string& name : names) {
        // A size above 1 means a name is already in: even an empty one added its two quotes. No
        // names at all give "[]".
        if (json.size() > 1) json += ',';
        appendJsonString(json, name);
    }
    return json + "]";
}

}  // namespace

std::vector<Count> reportsPerCarrier(Store& store) {
    return perLabel(onBackend(store, [](auto& db) { return perCarrierSet(db); }));
}

std::vector<Count> reportsPerDay(Store& store, int utcOffset) {
    // The limit is 61 * 96 = 5856 periods, while 60 full days hold at most 5760, so it does not
    // cut into a charted day.
    return perDay(onBackend(store, [](auto& db) { return perPeriod(db, chartedPeriods); }),
                  utcOffset);
}

std::optional<std::vector<Count>> reportsPerCarrierOf(Store& store,
                                                      const std::vector<std::string>& names) {
    const auto sets =
        onBackend(store, [&](auto& db) { return carrierSetsOf(db, namesJson(names)); });
    // A missing answer stays distinct from an empty list, a difference reportsPerCarrier cannot
    // express.
    if (!sets) return std::nullopt;
    return perLabel(*sets);
}

std::optional<std::vector<Count>> reportsPerDayOf(Store& store,
                                                  const std::vector<std::string>& names,
                                                  int utcOffset) {
    const auto periods =
        onBackend(store, [&](auto& db) { return periodsOf(db, namesJson(names), chartedPeriods); });
    if (!periods) return std::nullopt;
    return perDay(*periods, utcOffset);
}

std::optional<std::vector<ReportRow>> latestReportsOf(Store& store,
                                                      const std::vector<std::string>& names,
                                                      const SchoolFilter& bounds, int limit) {
    return onBackend(store,
                     [&](auto& db) { return latestOf(db, namesJson(names), bounds, limit); });
}

std::vector<ReportRow> latestReports(Store& store, const SchoolFilter& school, int limit) {
    return onBackend(store, [&](auto& db) { return latest(db, school, limit); });
}

std::optional<ReportRow> findReport(Store& store, long long id) {
    return onBackend(store, [&](auto& db) { return find(db, id); });
}

bool eachReport(Store& store, const SchoolFilter& school, const VisitRow& visit) {
    return onBackend(store, [&](auto& db) { return each(db, school, visit); });
}

bool eachReportOf(Store& store, const std::vector<std::string>& names, const SchoolFilter& bounds,
                  const VisitRow& visit) {
    return onBackend(store, [&](auto& db) { return eachOf(db, namesJson(names), bounds, visit); });
}

bool eachSchool(Store& store, const SchoolFilter& school, bool oldestFirst,
                const VisitSchool& visit, std::size_t skip, std::size_t limit) {
    return onBackend(
        store, [&](auto& db) { return schools(db, school, oldestFirst, skip, limit, visit); });
}

long long countSchools(Store& store, const SchoolFilter& school) {
    return onBackend(store, [&](auto& db) { return countSchools(db, school); });
}

bool keepRounds(Store& store, const std::vector<std::string>& starts, std::string& error) {
    // Each start once, in order: a round's span runs to the next start.
    std::vector<std::string> sorted = starts;
    // SQLite compares this list with the kept starts in ascending order; unsorted, the same starts
    // would pass for a change and open a write transaction on every call.
    std::sort(sorted.begin(), sorted.end());
    // unique drops only equal neighbours, so it has to follow the sort.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    return onBackend(store, [&](auto& db) { return keepRounds(db, sorted, error); });
}

// Without a mark the whole round is read, and nothing is remembered for a later call.
bool eachSchoolInRound(Store& store, const std::string& start, const VisitSchool& visit) {
    return onBackend(store,
                     [&](auto& db) { return schoolsInRound(db, start, nullptr, nullptr, visit); });
}

// On SQLite a mark "3/120" reads the schools whose latest report is above 120 and may end as
// "3/125". If the generation is now 4, or the mark is empty, afresh runs first and the whole round
// is read. The mark moves only after a complete read. It does not name its round, so the caller
// must keep one for each.
bool eachSchoolChangedInRound(Store& store, const std::string& start, std::string& mark,
                              const std::function<void()>& afresh, const VisitSchool& visit) {
    return onBackend(store,
                     [&](auto& db) { return schoolsInRound(db, start, &mark, afresh, visit); });
}

// Works as eachSchoolChangedInRound does, but over the summary of all reports; its mark must be
// kept apart from the rounds' marks.
bool eachSchoolChanged(Store& store, std::string& mark, const std::function<void()>& afresh,
                       const VisitSchool& visit) {
    return onBackend(store, [&](auto& db) { return schoolsChangedSince(db, mark, afresh, visit); });
}

long long deleteOldReports(Store& store, const std::string& before, int limit, std::string& error) {
    return onBackend(store, [&](auto& db) { return removeOld(db, before, limit, error); });
}

void reclaimSpace(Store& store) {
    // get_if gives null for a PostgreSQL store, which makes this a no-op there.
    if (auto* db = std::get_if<0>(&store.db)) sqlite::reclaimSpace(**db);
}

// Works from the URL, without an open store. The prefixes must be read as openStore reads them, or
// the backup would be of another file.
bool backupDatabase(std::string_view url, const std::string& destination, std::string& error) {
    if (url.starts_with("postgres://") || url.starts_with("postgresql://")) {
        error = "a PostgreSQL database is backed up with pg_dump";
        return false;
    }
    return sqlite::backup(std::string(url.starts_with("sqlite:") ? url.substr(7) : url),
                          destination, error);
}

std::string roleText(Role role) {
    return role == Role::area ? "area" : "admin";
}

Role roleOf(std::string_view text) {
    return text == "area" ? Role::area : Role::admin;
}

std::string areasText(const std::vector<std::string>& areas) {
    std::string text = "[";
    for (const std::string& area : areas) {
        if (text.size() > 1) text += ',';
        appendJsonString(text, area);
    }
    return text + "]";
}

// Reads back what areasText writes. Text that is not a JSON array gives an empty list, just as
// "[]" does, and items other than strings are skipped: ["a",3,"b"] gives a and b.
std::vector<std::string> areasOf(std::string_view text) {
    std::vector<std::string> areas;
    if (const auto list = parseJson(text); list && list->kind == JsonValue::Kind::array)
        for (const JsonValue& item : list->items)
            if (item.kind == JsonValue::Kind::string) areas.push_back(item.text);
    return areas;
}

AccountChange addAccount(Store& store, const Account& account) {
    return onBackend(store, [&](auto& db) { return addAccount(db, account); });
}

std::optional<Account> findAccount(Store& store, const std::string& name, bool& failed) {
    return onBackend(store, [&](auto& db) { return findAccount(db, name, failed); });
}

std::optional<Account> accountByToken(Store& store, const std::string& tokenDigest) {
    return onBackend(store, [&](auto& db) { return accountByToken(db, tokenDigest); });
}

std::optional<std::vector<Account>> listAccounts(Store& store) {
    return onBackend(store, [](auto& db) { return listAccounts(db); });
}

// On SQLite an account's session is good only while its token_hash equals the account's password
// hash, so a new hash ends the sessions made under the old one.
AccountChange setPassword(Store& store, const std::string& name, const std::string& hash) {
    return onBackend(store, [&](auto& db) { return setPassword(db, name, hash); });
}

// SQLite's sessionAccount reads the flag at each check, so open sessions of a disabled account
// stop being accepted without being deleted.
AccountChange setDisabled(Store& store, const std::string& name, bool disabled) {
    return onBackend(store, [&](auto& db) { return setDisabled(db, name, disabled); });
}

AccountChange setTokenDigest(Store& store, const std::string& name, const std::string& digest) {
    return onBackend(store, [&](auto& db) { return setTokenDigest(db, name, digest); });
}

bool noteSignIn(Store& store, const std::string& name, long long at) {
    return onBackend(store, [&](auto& db) { return noteSignIn(db, name, at); });
}

// SQLite first deletes the sessions expired by `now`, so `now` and expiresAt must count in the
// same unit from the same start. For an account, tokenHash must be its password hash, or
// sessionAccount will not find the session.
bool addSession(Store& store, const std::string& idHash, const std::string& tokenHash,
                const std::string& account, long long expiresAt, long long now) {
    return onBackend(store, [&](auto& db) {
        return addSession(db, idHash, tokenHash, account, expiresAt, now);
    });
}

// A token file's session gives an empty Account, not none. On SQLite the expiry itself is already
// too late: with expiresAt 1000 a session is good at 999 and gone at 1000.
std::optional<Account> sessionAccount(Store& store, const std::string& idHash,
                                      const std::string& tokenHash, long long now) {
    return onBackend(store, [&](auto& db) { return sessionAccount(db, idHash, tokenHash, now); });
}

bool addAudit(Store& store, const AuditEntry& entry) {
    return onBackend(store, [&](auto& db) { return addAudit(db, entry); });
}

std::optional<std::vector<AuditEntry>> auditEntries(Store& store, const AuditFilter& filter) {
    return onBackend(store, [&](auto& db) { return auditEntries(db, filter); });
}

bool storeAnswers(Store& store, std::string& error) {
    return onBackend(store, [&](auto& db) { return answers(db, error); });
}

void limitLockWait(Store& store, std::chrono::milliseconds wait) {
    // As in reclaimSpace, a PostgreSQL store is left as it is.
    if (auto* db = std::get_if<0>(&store.db)) sqlite::limitLockWait(**db, wait);
}

bool removeSession(Store& store, const std::string& idHash) {
    return onBackend(store, [&](auto& db) { return removeSession(db, idHash); });
}

}  // namespace netcheck::collector
