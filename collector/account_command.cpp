// The accounts from the command line: each subcommand's input checked whole before anything is
// written, each change one write, and each one written to the audit log.
#include "account_command.h"

#include <pwd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <optional>

#include "audit_routes.h"
#include "rules/district_time.h"
#include "rules/secrets.h"
#include "store/store.h"
#include "text/utf8.h"

namespace netcheck::collector {

const char* const accountUsage =
    "usage: netcheck-collector account SUBCOMMAND --database URL\n"
    "  add NAME --role admin|area [--areas 片区,片区]   a new account; its password is asked for\n"
    "  list                                           every account\n"
    "  password NAME                                  a new password (ends its sessions)\n"
    "  disable NAME | enable NAME                     disabling ends its sessions at once\n"
    "  token NAME                                     a new API token, printed once\n"
    "  revoke-token NAME                              the account's API token no longer signs in\n";

namespace {

// The client an audit entry names for a change made here.
constexpr const char* commandLine = "命令行";

// areas is optional so that an option not given differs from one given empty; an empty role or
// database counts as not given.
struct Command {
    std::string sub, name, role, database;
    std::optional<std::string> areas;
};

// The command line read whole; "" when it is good, else why not.
std::string parse(const std::vector<std::string>& args, Command& c) {
    // The subcommand must come first: "--database URL list" is refused even though all its parts
    // are there.
    if (args.empty() || args[0].starts_with("--")) return "a subcommand is needed";
    c.sub = args[0];
    std::vector<std::string> names;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--database" || a == "--role" || a == "--areas") {
            // The next word is the value whatever it looks like, so "--role --areas" makes
            // "--areas" the role.
            if (i + 1 == args.size()) return a + " needs a value";
            // Stepping i past the value keeps it from being read again as an account name. The
            // conditional picks the string to assign to, and emplace() marks areas as given. A
            // repeated option keeps its last value.
            const std::string& value = args[++i];
            (a == "--database" ? c.database : a == "--role" ? c.role : c.areas.emplace()) = value;
        } else if (a.starts_with("--")) {
            return "unknown option " + a;
        } else {
            // Collected rather than checked here, so that the number of names can be judged once
            // the subcommand is known to be valid.
            names.push_back(a);
        }
    }
    const bool list = c.sub == "list";
    if (!list && c.sub != "add" && c.sub != "password" && c.sub != "disable" && c.sub != "enable" &&
        c.sub != "token" && c.sub != "revoke-token")
        return "unknown subcommand " + c.sub;
    if (c.database.empty()) return "--database URL is needed";
    if (names.size() != (list ? 0u : 1u))
        return list ? "list takes no name" : c.sub + " takes one account name";
    if (!list) c.name = names[0];
    // Refused rather than ignored, so nobody believes that another subcommand changed a role or
    // its 片区.
    if (c.sub != "add" && (!c.role.empty() || c.areas)) return "only add takes --role and --areas";
    return "";
}

// A name shown in pages, logs and the audit log on one line: printable UTF-8, at most 64 bytes,
// and not what the audit log calls the token file's token.
std::string nameProblem(const std::string& name) {
    // Counted in bytes: a name of Chinese characters at three bytes each can have 21. Only add
    // applies these rules; the other subcommands look up the name as typed.
    if (name.empty() || name.size() > 64) return "an account name has 1 to 64 bytes";
    if (!validUtf8(name)) return "an account name is UTF-8 text";
    if (name == tokenSignIn) return std::string("an account cannot be named ") + tokenSignIn;
    // The cast matters where char is signed: the bytes of a Chinese character would be negative
    // there, count as below 0x20 and have the name refused.
    for (const char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == ' ' || c == ',')
            return "an account name has no spaces, commas or control characters";
    return "";
}

// The 片区 of --areas, split at commas (ASCII or full-width), each trimmed and not empty.
std::optional<std::vector<std::string>> areasOf(const std::string& text) {
    // "片区1， 片区2" gives two entries, while "片区1,,片区2", a comma at the end or an empty text gives
    // none at all. One bad part refuses the whole list.
    std::vector<std::string> areas;
    std::string current;
    // Ends the current part: false when it is empty or only spaces, else it is stored trimmed and
    // current is emptied for the next. Spaces inside a part stay.
    const auto finish = [&] {
        const auto first = current.find_first_not_of(' ');
        if (first == std::string::npos) return false;
        areas.push_back(current.substr(first, current.find_last_not_of(' ') - first + 1));
        current.clear();
        return true;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The text is walked byte by byte, and the full-width comma is three bytes in UTF-8. Near
        // the end, compare takes only the bytes left, so it does not read past the text.
        if (text[i] == ',' || text.compare(i, 3, "，") == 0) {
            if (!finish()) return std::nullopt;
            // Skips two of the full-width comma's bytes; the loop's own step takes the third.
            if (text[i] != ',') i += 2;
        } else {
            current += text[i];
        }
    }
    // The last part has no comma after it to end it.
    if (!finish()) return std::nullopt;
    // A tab or line end inside a 片区 would break the tab-separated table that list prints.
    for (const std::string& area : areas)
        for (const char c : area)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    return areas;
}

// One line of standard input, its line end dropped; none at its end.
std::optional<std::string> lineOfInput() {
    std::string line;
    // A last line without a line end still counts, and an empty line is an empty string; none
    // means that nothing was left to read.
    if (!std::getline(std::cin, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A line typed at the terminal with the echo off.
std::optional<std::string> typedSecretly(const char* prompt, std::FILE* err) {
    std::fputs(prompt, err);
    std::fflush(err);
    termios before{};
    // Fails when standard input is no terminal; the settings are then neither changed nor put
    // back.
    const bool terminal = tcgetattr(STDIN_FILENO, &before) == 0;
    if (terminal) {
        termios quiet = before;
        // Only the echo goes off. Line editing stays on, so a typing slip can still be corrected
        // before Enter.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // TCSAFLUSH also throws away input not yet read, so keys pressed before the prompt do not
        // become part of the password.
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    auto line = lineOfInput();
    // Put back whether or not a line was read, or the shell would be left without echo. The line
    // end written next stands in for the Enter that was not shown.
    if (terminal) tcsetattr(STDIN_FILENO, TCSAFLUSH, &before);
    std::fputc('\n', err);
    return line;
}

// The new password: typed twice at a terminal, or one line of standard input.
std::optional<std::string> newPassword(std::FILE* err, std::string& problem) {
    std::optional<std::string> password;
    if (isatty(STDIN_FILENO)) {
        password = typedSecretly("Password: ", err);
        // Asked only when the first was given. If input ends at the second prompt, again is empty,
        // differs from the password and is reported as such.
        const auto again = password ? typedSecretly("Again: ", err) : std::nullopt;
        if (password && again != password) {
            problem = "the two passwords differ";
            return std::nullopt;
        }
    } else {
        // Piped input is read without a prompt and without a second line to compare.
        password = lineOfInput();
    }
    if (!password) {
        problem = "no password was given";
        return std::nullopt;
    }
    // Both ways of entry meet the same rules here. On success problem is left empty.
    problem = passwordProblem(*password);
    if (!problem.empty()) return std::nullopt;
    return password;
}

std::string whenText(long long seconds) {
    // Zero stands for a time that was never set, such as the last sign-in of an account not yet
    // used.
    if (seconds == 0) return "never";
    return storedTime(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
}

std::string joined(const std::vector<std::string>& areas) {
    std::string out;
    for (const std::string& a : areas) out += (out.empty() ? "" : ",") + a;
    return out;
}

// Who ran the command, for the audit log: the system's user.
std::string systemUser() {
    // getpwuid gives null when the effective user id has no entry, as can happen in a container;
    // the id's number is then used, such as "1001".
    const passwd* user = getpwuid(geteuid());
    return user ? user->pw_name : std::to_string(geteuid());
}

}  // namespace

// Returns the exit status: 0 when done, 2 when the input is refused, 1 when hashing, randomness or
// the database fails or the account is not as the subcommand needs it.
int accountCommand(const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
    const auto fail = [&](int status, const std::string& why) {
        std::fprintf(err, "netcheck-collector account: %s\n", why.c_str());
        return status;
    };
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(accountUsage, out);
        return 0;
    }
    Command c;
    if (std::string problem = parse(args, c); !problem.empty())
        return fail(2, problem + " (netcheck-collector account --help)");
    // Only add fills in the rest; the other subcommands pass c.name straight to the store.
    Account account;
    account.name = c.name;
    if (c.sub == "add") {
        if (std::string problem = nameProblem(c.name); !problem.empty()) return fail(2, problem);
        // This branch sets no role, so it relies on a new Account being an admin by default.
        // Changing that default would change what add creates here.
        if (c.role == "admin") {
            if (c.areas) return fail(2, "an admin account has no --areas");
        } else if (c.role == "area") {
            account.role = Role::area;
            // --areas left out and --areas that cannot be split both end as none and share one
            // message.
            const auto areas = c.areas ? areasOf(*c.areas) : std::nullopt;
            if (!areas) return fail(2, "an area account needs --areas with one 片区 or more");
            account.areas = *areas;
        } else {
            return fail(2, "--role is admin or area");
        }
    }

    // A new account's password is read and hashed before the database is opened: input that is
    // refused opens nothing.
    std::optional<std::string> hash;
    // Returns 0 with hash filled in, or the exit status to leave with. The dereferences of hash
    // further down rely on callers stopping at any other status.
    const auto readPassword = [&] {
        std::string problem;
        const auto password = newPassword(err, problem);
        if (!password) return fail(2, problem);
        hash = hashPassword(*password);
        return hash ? 0 : fail(1, "the password could not be hashed");
    };
    if (c.sub == "add")
        if (const int status = readPassword()) return status;

    std::string error;
    StoreHandle store = openStore(c.database, error);
    if (!store) return fail(1, error);
    // Read once, so the account's creation time and its audit entry carry the same moment.
    const auto now = std::chrono::system_clock::now();
    // Runs after the change is stored and does not undo it, which is why a failure here says that
    // the change was made. For a new area account run by root the text reads "by root; area
    // 片区1,片区2".
    const auto audit = [&](const std::string& detail) {
        const std::string by = "by " + systemUser() + (detail.empty() ? "" : "; " + detail);
        AuditEntry e{0, storedTime(now), c.name, "account " + c.sub, by, commandLine};
        if (!addAudit(*store, e))
            return fail(1, "the change was made, but the audit log could not be written");
        return 0;
    };
    // Turns the store's answer into an exit status. The three failures return early, so only a
    // change that was made reaches the audit log.
    const auto changed = [&](AccountChange change, const std::string& detail) {
        if (change == AccountChange::missing) return fail(1, "no account " + c.name);
        if (change == AccountChange::exists) return fail(1, "there is an account " + c.name);
        if (change == AccountChange::failed) return fail(1, "the database did not take the change");
        return audit(detail);
    };
    // The account must be there before its new password is asked for.
    const auto mustExist = [&] {
        bool failed = false;
        const bool found = findAccount(*store, c.name, failed).has_value();
        // failed is looked at first, because found is false in both cases and a database that is
        // down must not be reported as a missing account.
        return failed  ? fail(1, "the database did not answer")
               : found ? 0
                       : fail(1, "no account " + c.name);
    };

    // Changes nothing, so it writes no audit entry. Of a token it shows only whether there is one,
    // not the digest.
    if (c.sub == "list") {
        const auto accounts = listAccounts(*store);
        if (!accounts) return fail(1, "the database did not answer");
        std::fprintf(out, "name\trole\tareas\tstate\ttoken\tcreated\tlast sign-in\n");
        for (const Account& a : *accounts)
            std::fprintf(out, "%s\t%s\t%s\t%s\t%s\t%s\t%s\n", a.name.c_str(),
                         a.role == Role::admin ? "admin" : "area", joined(a.areas).c_str(),
                         a.disabled ? "disabled" : "enabled", a.tokenDigest.empty() ? "-" : "yes",
                         whenText(a.createdAt).c_str(), whenText(a.lastSignInAt).c_str());
        return 0;
    }
    if (c.sub == "add" || c.sub == "password") {
        if (c.sub == "password") {
            if (const int status = mustExist()) return status;
            if (const int status = readPassword()) return status;
            // The account may have been removed while the password was being typed; the store then
            // answers missing and changed() reports it.
            return changed(setPassword(*store, c.name, *hash), "");
        }
        account.passwordHash = *hash;
        account.createdAt =
            std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        const int status =
            changed(addAccount(*store, account),
                    account.role == Role::admin ? "admin" : "area " + joined(account.areas));
        // Printed only when both the account and its audit entry were written.
        if (status == 0) std::fprintf(out, "added account %s\n", c.name.c_str());
        return status;
    }
    // One store call serves both: the comparison gives true for disable and false for enable.
    if (c.sub == "disable" || c.sub == "enable")
        return changed(setDisabled(*store, c.name, c.sub == "disable"), "");
    // An empty digest means no token, which list shows as "-".
    if (c.sub == "revoke-token") return changed(setTokenDigest(*store, c.name, ""), "");
    // token: shown once, and kept only as its digest.
    const std::string token = randomHex(32);
    // Checked before the store is touched, so a failure leaves the account's present token as it
    // was.
    if (token.empty()) return fail(1, "no randomness for a token");
    const int status = changed(setTokenDigest(*store, c.name, hexDigest(token)), "");
    // The bare token goes to out while messages go to err, so the output can be captured on its
    // own. It cannot be shown again, since the store is given only the digest.
    if (status == 0) std::fprintf(out, "%s\n", token.c_str());
    return status;
}

}  // namespace netcheck::collector
