// Where reports are kept. One schema for every database; which database is chosen by the URL
// given at start-up.
#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rows.h"

namespace netcheck::collector {

struct Store;
struct StoreCloser {
    void operator()(Store* store) const;
};
using StoreHandle = std::unique_ptr<Store, StoreCloser>;

// "sqlite:PATH" (or a bare path) for SQLite in WAL mode; "postgresql://..." (a libpq
// connection URL) for PostgreSQL. The schema is made on first use, and a write is tried (and
// rolled back), so a database that cannot be written fails here. Each handle is one
// connection. On failure the handle is empty and `error` says why.
// On SQLite, writes are refused while the file system holding the database has less than
// `minFreeDisk` bytes free (PostgreSQL's disk is the server's to watch).
StoreHandle openStore(std::string_view url, std::string& error, long long minFreeDisk = 0);

// Stores reports durably, whole or not at all: SQLite in one transaction, PostgreSQL each
// in its own; false with `error` when they could not be.
bool saveReports(Store& store, const std::vector<StoredReport>& reports, std::string& error);

// Whether the store takes a batch in one transaction (SQLite) or each report alone.
bool batchesWrites(const Store& store);

// Reads for the dashboard. What they count comes from a summary the store keeps as it writes
// (per school, per carrier set, per quarter of an hour), so their cost is the district's
// schools and days, not every report ever received.
long long countReports(Store& store);
std::vector<Count> reportsPerCarrier(Store& store);  // by label; a report counts once per label
// By day at `utcOffset` minutes east of UTC, the latest 60 days that have reports, latest first.
std::vector<Count> reportsPerDay(Store& store, int utcOffset);
// The latest reports of the schools, newest first, each text cut to one character more than a
// list shows (shownChars).
std::vector<ReportRow> latestReports(Store& store, const SchoolFilter& school, int limit);
std::optional<ReportRow> findReport(Store& store, long long id);

// The same three for the reports under some names only (exact, as typed: a 片区 head's
// schools), read from those reports, so their cost is theirs; the latest received in the
// filter's [from, before) when it has bounds (its text is not used). None when the database
// failed.
std::optional<std::vector<Count>> reportsPerCarrierOf(Store& store,
                                                      const std::vector<std::string>& names);
std::optional<std::vector<Count>> reportsPerDayOf(Store& store,
                                                  const std::vector<std::string>& names,
                                                  int utcOffset);
std::optional<std::vector<ReportRow>> latestReportsOf(Store& store,
                                                      const std::vector<std::string>& names,
                                                      const SchoolFilter& bounds, int limit);

// The dashboard's accounts, kept where every collector on the database sees them. A 片区
// account reads only the roster schools of its 片区. Neither a password nor an API token is
// kept: a password as its Argon2id hash (libsodium's crypto_pwhash_str text), a token as the
// hex of its SHA-256. Times are seconds since the epoch; 0 is never.
enum class Role { admin, area };
struct Account {
    std::string name;
    Role role = Role::admin;
    std::vector<std::string> areas;  // a 片区 account's 片区, in the order given
    std::string passwordHash;
    std::string tokenDigest;  // "" when it has no API token
    bool disabled = false;
    long long createdAt = 0, lastSignInAt = 0;
};

// How a change to an account went: made, no account of that name, one of that name already
// there (adding), or the database failed.
enum class AccountChange { done, missing, exists, failed };
AccountChange addAccount(Store& store, const Account& account);
// The account of a name; none when there is none (`failed` says whether the database failed).
std::optional<Account> findAccount(Store& store, const std::string& name, bool& failed);
// The enabled account whose API token has this digest; none when no enabled one has it.
std::optional<Account> accountByToken(Store& store, const std::string& tokenDigest);
// Every account, by name; none when the database failed.
std::optional<std::vector<Account>> listAccounts(Store& store);
// A new password hash ends the account's sessions; disabling and enabling end them too (on
// every collector, as they are read from the database); each in one transaction with the
// change.
AccountChange setPassword(Store& store, const std::string& name, const std::string& hash);
AccountChange setDisabled(Store& store, const std::string& name, bool disabled);
// A new token's digest, or "" to revoke the one it has.
AccountChange setTokenDigest(Store& store, const std::string& name, const std::string& digest);
bool noteSignIn(Store& store, const std::string& name, long long at);

// Dashboard sign-ins, kept where every collector on the database sees them. A session is known
// by a digest of its identifier. One made with the token file's token (`account` "") holds a
// digest of that token (`tokenHash`), so a new token ends every session made with the old one;
// one made by an account holds its name and the password hash it was made with (`tokenHash`),
// and lasts while the account is enabled with that password: a session made while the password
// changed, or while the account was disabled, never counts.
bool addSession(Store& store, const std::string& idHash, const std::string& tokenHash,
                const std::string& account, long long expiresAt, long long now);
// Who a session signs in: the account (for the token file's session, an administrator named
// ""); none when it has ended or its account is disabled or gone.
std::optional<Account> sessionAccount(Store& store, const std::string& idHash,
                                      const std::string& tokenHash, long long now);
bool removeSession(Store& store, const std::string& idHash);

// The audit log: who did what, when and from where (AuditEntry, in rules/rows.h); retention
// never shortens it.
bool addAudit(Store& store, const AuditEntry& entry);
// The entries newest first under the filter (AuditFilter); none when the database failed.
std::optional<std::vector<AuditEntry>> auditEntries(Store& store, const AuditFilter& filter);

// Whether the database answers a cheap read now; `error` says why not.
bool storeAnswers(Store& store, std::string& error);
// For a connection that must answer or fail within a moment (the readiness probe's): on SQLite
// a lock another connection holds is waited for `wait` at most, not a second (a reader in WAL
// mode meets one only while the log is recovered or started afresh). PostgreSQL's statements
// are held to a second on every connection already.
void limitLockWait(Store& store, std::chrono::milliseconds wait);

// Every report of the schools, newest first, one row at a time (never all in memory), until
// `visit` answers false. False when the database failed before the end.
using VisitRow = std::function<bool(const ReportRow&)>;
bool eachReport(Store& store, const SchoolFilter& school, const VisitRow& visit);

// The same for the reports under these names (each as typed) received within the filter's
// bounds: read by the names' index, so that the reads are as many as the names' reports.
bool eachReportOf(Store& store, const std::vector<std::string>& names, const SchoolFilter& bounds,
                  const VisitRow& visit);

// Every school once, by the time of its latest report (newest first, or oldest first), one at
// a time, until `visit` answers false; from the `skip`th on, `limit` at most. A latest report's
// interfaces and routing table are cut to shownChars + 1 characters: the school view shows
// neither. False when the database failed before the end.
using VisitSchool = std::function<bool(const SchoolRow&)>;
bool eachSchool(Store& store, const SchoolFilter& school, bool oldestFirst,
                const VisitSchool& visit, std::size_t skip = 0,
                std::size_t limit = std::numeric_limits<std::size_t>::max());
long long countSchools(Store& store, const SchoolFilter& school);

// The district's rounds, by their starts (stored times, ascending; see rules/rounds.h): a
// report counts in the last round whose start is not after its time, in none before the first.
// The store keeps, as reports arrive and in the same transaction, each school name's count,
// first and latest report in each round, so that a round's view reads one row per school that
// reported in it, however long the history. Starts that differ from the ones the database
// keeps (the same for every collector on it) are kept from now on, and the figures of every
// round whose span changed are made again from the reports the database holds, in one
// transaction; the same starts change nothing. False with `error` when they could not be.
bool keepRounds(Store& store, const std::vector<std::string>& starts, std::string& error);

// Every school name with a report in the round that starts at `start` (one of those kept), in
// no order: its count, first and latest report in that round, the latest's long texts cut as
// eachSchool cuts them. False when the database failed before the end.
bool eachSchoolInRound(Store& store, const std::string& start, const VisitSchool& visit);
// The same for the names whose figures changed since `mark` was given (every name when it is
// empty), each with all its figures as they are now; `mark` is then the store's own text to
// read the next changes from, and stays as it was when the read failed. A name may come again
// though nothing changed. When the figures were made again since the mark (the rounds kept
// changed, by this collector or another), `afresh` is called before every name comes: what was
// taken in before is no longer so.
bool eachSchoolChangedInRound(Store& store, const std::string& start, std::string& mark,
                              const std::function<void()>& afresh, const VisitSchool& visit);

// The same of all time: the names whose latest report, count or first report changed since
// `mark` (every name when it is empty), as eachSchool gives them.
bool eachSchoolChanged(Store& store, std::string& mark, const std::function<void()>& afresh,
                       const VisitSchool& visit);

// Retention: deletes up to `limit` reports received before `before` (a stored time), oldest
// first, never a school's latest nor its latest in any round, and the summary with them, in one
// transaction. How many were deleted, or -1 with `error`.
long long deleteOldReports(Store& store, const std::string& before, int limit, std::string& error);
// Gives the space deleted reports took back to the file system where the database can
// (SQLite files made with incremental auto-vacuum); PostgreSQL's autovacuum does it itself.
void reclaimSpace(Store& store);

// A consistent copy of a SQLite database made while the service runs, to a new file
// `destination` (never over one that is there). False with `error` when it could not be, or
// for a database that is not SQLite.
bool backupDatabase(std::string_view url, const std::string& destination, std::string& error);

}  // namespace netcheck::collector
