// Reading the command line.
#include "settings.h"

#include "rules/client_address.h"
#include "rules/district_time.h"

namespace netcheck::collector {

// Holds the help text and turns the command line into either a Settings or a one-line error.
// parseSettings walks the arguments once, starting from the defaults in Settings, and returns at
// the first one it cannot accept. The number and size helpers report failure by a reserved value,
// 0 or -1, which parseSettings turns into a message. Rules that join several options are checked
// after the walk, so they do not depend on the order of the options. The defaults quoted in the
// help text are typed by hand and have to change together with those in Settings.
const char* const usage =
    "usage: netcheck-collector [options]\n"
    "\n"
    "Receives the reports of netcheck agents and answers their address requests.\n"
    "\n"
    "  --listen HOST:PORT       address to listen on (default 127.0.0.1:8443)\n"
    "  --tls-cert FILE          TLS certificate chain, PEM\n"
    "  --tls-key FILE           TLS private key, PEM\n"
    "  --plain-http             serve plain HTTP instead; only on a loopback address,\n"
    "                           behind a reverse proxy that terminates TLS\n"
    "  --database URL           sqlite:PATH (default sqlite:netcheck-reports.db), or\n"
    "                           postgresql://USER@HOST/DATABASE (any libpq URL)\n"
    "  --token-file FILE        file holding the dashboard's access token\n"
    "  --trusted-proxy ADDRESS  a reverse proxy (an address or a CIDR range) whose\n"
    "                           X-Forwarded-For is believed; may be given more than once\n"
    "  --max-connections N      connections open at once (default 10000); more are\n"
    "                           refused at once\n"
    "  --database-connections N PostgreSQL connections for writing (default 4)\n"
    "  --io-threads N           threads serving connections (default: one per core)\n"
    "  --carrier-ranges FILE    which carrier each public address belongs to: one\n"
    "                           \"CIDR label\" per line, labels as the probe gives them\n"
    "                           (移动, 电信, 联通, 教育网); \"#\" starts a comment\n"
    "  --roster FILE            the district's schools, a CSV with the columns 学校编号,\n"
    "                           学校名称, 片区 and 别名 (UTF-8 or GB18030): the dashboard\n"
    "                           then shows which have reported, under which names\n"
    "  --rounds FILE            the district's rounds, a CSV with the columns 轮次, 开始\n"
    "                           and 截止 (days as YYYY-MM-DD at --utc-offset): the\n"
    "                           dashboard then shows each round, the current one first\n"
    "  --utc-offset +HH:MM      the district's time, for the dashboard's times and days\n"
    "                           (default +00:00)\n"
    "  --max-connections-per-client N\n"
    "                           connections one client address (IPv6: its /64) may hold\n"
    "                           (default 64; a quarter of them before their first request)\n"
    "  --submissions-per-client N\n"
    "                           reports one client may send a minute (default 120, and\n"
    "                           twice as many at once); more are answered 429\n"
    "  --submission-bytes-per-client SIZE\n"
    "                           bytes of reports one client may send a minute (default 32M)\n"
    "  --unlimited-clients CIDR,...\n"
    "                           clients none of the limits above apply to: the district's\n"
    "                           own exits, a provider's shared address\n"
    "  --max-buffered-bytes SIZE\n"
    "                           request bodies held at once, all clients together (default\n"
    "                           256M); a body past it is refused at its header with 503\n"
    "  --min-free-disk SIZE     free space the database's file system must keep (default\n"
    "                           1G); past it reports are answered 503\n"
    "  --keep-days N            delete reports older than N days, except each school's\n"
    "                           latest and its first and latest in each round (default:\n"
    "                           keep every report)\n"
    "  --metrics-listen HOST:PORT\n"
    "                           serve GET /metrics (Prometheus text format) over plain\n"
    "                           HTTP on a listener of its own, e.g. 127.0.0.1:9464\n"
    "                           (default: none)\n"
    "  --help                   this text\n"
    "\n"
    "SIGTERM and SIGINT stop it gracefully; SIGHUP reloads the certificate, the key, the\n"
    "token file, the carrier ranges, the roster and the rounds.\n"
    "\n"
    "usage: netcheck-collector backup --database sqlite:PATH DESTINATION\n"
    "\n"
    "Copies a SQLite database, consistent, while the service runs, to a new file.\n";

namespace {

// A decimal number from 1 to max, or 0.
int positiveNumber(const std::string& text, int max) {
    // Zero doubles as the failure value, since no caller accepts 0 as a number. An empty text, a
    // sign, a space or a plain 0 all give it; leading zeros do no harm, so 007 is 7.
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
        // Testing after each digit also keeps n from overflowing: before a multiplication it is at
        // most max, and the largest max passed is 1000000. With max 65535, the text 65536 grows
        // through 6, 65, 655 and 6553 and is refused at its last digit.
        if (n > max) return 0;
    }
    return n;
}

// A size in bytes: digits, and K, M or G for powers of 1024; -1 when it is none.
long long size(const std::string& text) {
    long long unit = 1;
    std::string digits = text;
    // The empty test has to come first, as back() on an empty string is undefined. One capital
    // letter at most is stripped, so 32k and 32MB both fail in the digit loop below.
    if (!digits.empty() && std::string_view("KMG").find(digits.back()) != std::string_view::npos) {
        unit = digits.back() == 'K' ? 1LL << 10 : digits.back() == 'M' ? 1LL << 20 : 1LL << 30;
        digits.pop_back();
    }
    // A bare K has lost its only character by now and is refused here, as is an empty text.
    if (digits.empty() || digits.size() > 12) return -1;
    long long n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    // 32M gives 32 * 1048576 = 33554432. A plain 0 gives 0, which differs from the failure value,
    // so the caller decides whether zero is allowed.
    return n * unit;
}

bool isLoopback(const std::string& host) {
    // The brackets of an IPv6 host are already gone when the host comes from --listen, so
    // [::1]:8443 arrives here as ::1.
    const std::string address = canonicalAddress(host);
    return host == "localhost" || address == "::1" || address.starts_with("127.");
}

}  // namespace

// Options given twice overwrite the earlier value, except --trusted-proxy and --unlimited-clients,
// which add to their lists. Paths and the database URL are stored as text: nothing is opened here,
// so a wrong path does not show up as an error of this function.
std::variant<Settings, std::string> parseSettings(const std::vector<std::string>& args) {
    Settings s;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // Calling this moves i on to the value, so the loop does not read it again as an option;
        // call it once per option. It takes the next argument whatever it looks like, even one
        // that starts with dashes. flag still names the option afterwards, because it refers to
        // the element and not to i.
        const auto value = [&]() -> const std::string* {
            return i + 1 < args.size() ? &args[++i] : nullptr;
        };
        if (flag == "--help" || flag == "-h") {
            // The walk goes on after --help, so a bad option later on the line is still reported
            // instead of the help.
            s.help = true;
        } else if (flag == "--plain-http") {
            // This takes no value, so it must stay out of the list below, whose options all
            // consume the next argument.
            s.plainHttp = true;
        } else if (flag == "--listen" || flag == "--tls-cert" || flag == "--tls-key" ||
                   flag == "--database" || flag == "--token-file" || flag == "--trusted-proxy" ||
                   flag == "--max-connections" || flag == "--database-connections" ||
                   flag == "--io-threads" || flag == "--carrier-ranges" || flag == "--roster" ||
                   flag == "--rounds" || flag == "--utc-offset" ||
                   flag == "--max-connections-per-client" || flag == "--submissions-per-client" ||
                   flag == "--submission-bytes-per-client" || flag == "--unlimited-clients" ||
                   flag == "--max-buffered-bytes" || flag == "--min-free-disk" ||
                   flag == "--keep-days" || flag == "--metrics-listen") {
            // A new option that takes a value needs its name in the list above and a branch of its
            // own below. With the name alone it would fall through to the last else and be read as
            // a trusted proxy.
            const std::string* v = value();
            if (!v || v->empty()) return flag + " needs a value";
            if (flag == "--listen" || flag == "--metrics-listen") {
                // The last colon splits host from port, since an IPv6 host has colons of its own:
                // [::1]:8443 splits into [::1] and 8443. Without a colon the host stays empty and
                // the value is refused below.
                const std::size_t colon = v->rfind(':');
                std::string host = colon == std::string::npos ? "" : v->substr(0, colon);
                // The size test keeps a lone bracket from matching as both the front and the back.
                if (host.size() > 1 && host.front() == '[' && host.back() == ']')
                    host = host.substr(1, host.size() - 2);
                // Without the npos test, colon + 1 would wrap round to 0 and the whole text would
                // be read as the port.
                const int p =
                    colon == std::string::npos ? 0 : positiveNumber(v->substr(colon + 1), 65535);
                if (host.empty() || p == 0) return flag + " takes HOST:PORT, not " + *v;
                (flag == "--listen" ? s.host : s.metricsHost) = host;
                (flag == "--listen" ? s.port : s.metricsPort) = p;
            } else if (flag == "--tls-cert") {
                s.tlsCert = *v;
            } else if (flag == "--tls-key") {
                s.tlsKey = *v;
            } else if (flag == "--database") {
                s.database = *v;
            } else if (flag == "--token-file") {
                s.tokenFile = *v;
            } else if (flag == "--max-connections") {
                s.maxConnections = positiveNumber(*v, 1'000'000);
                if (s.maxConnections == 0)
                    return "--max-connections takes a number from 1 to 1000000, not " + *v;
            } else if (flag == "--database-connections") {
                s.databaseConnections = positiveNumber(*v, 64);
                if (s.databaseConnections == 0)
                    return "--database-connections takes a number from 1 to 64, not " + *v;
            } else if (flag == "--carrier-ranges") {
                s.carrierRangesFile = *v;
            } else if (flag == "--roster") {
                s.rosterFile = *v;
            } else if (flag == "--rounds") {
                s.roundsFile = *v;
            } else if (flag == "--utc-offset") {
                // The result is tested before it is read, so +00:00 is a valid offset and not a
                // failure.
                const auto offset = parseUtcOffset(*v);
                if (!offset) return "--utc-offset takes +HH:MM from -12:00 to +14:00, not " + *v;
                s.utcOffset = *offset;
            } else if (flag == "--max-connections-per-client") {
                s.maxConnectionsPerClient = positiveNumber(*v, 1'000'000);
                if (s.maxConnectionsPerClient == 0)
                    return "--max-connections-per-client takes a number from 1 to 1000000, not " +
                           *v;
            } else if (flag == "--submissions-per-client") {
                s.submissionsPerClient = positiveNumber(*v, 1'000'000);
                if (s.submissionsPerClient == 0)
                    return "--submissions-per-client takes a number from 1 to 1000000, not " + *v;
            } else if (flag == "--submission-bytes-per-client" || flag == "--max-buffered-bytes" ||
                       flag == "--min-free-disk") {
                // Zero is accepted for --min-free-disk alone, where it asks for no reserve; the
                // other two limits must be at least one byte.
                const long long n = size(*v);
                if (n < 0 || (n == 0 && flag != "--min-free-disk"))
                    return flag + " takes a size (bytes, or with K, M or G), not " + *v;
                (flag == "--min-free-disk"        ? s.minFreeDisk
                 : flag == "--max-buffered-bytes" ? s.maxBufferedBytes
                                                  : s.submissionBytesPerClient) = n;
            } else if (flag == "--unlimited-clients") {
                for (std::size_t start = 0;;) {
                    // For the last range comma is npos, and comma - start is then a huge count
                    // that substr cuts at the end of the text. With A,B the first pass takes A and
                    // sets start to 2, and the second takes B and leaves the loop.
                    const std::size_t comma = v->find(',', start);
                    const std::string range = v->substr(start, comma - start);
                    if (!parseNetwork(range))
                        return "--unlimited-clients takes IP addresses and CIDR ranges, not " +
                               range;
                    // The text is kept, not the parsed network. Shared parses it again and
                    // silently skips what does not parse, so the check above is what tells the
                    // operator of a bad range.
                    s.unlimitedClients.push_back(range);
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
            } else if (flag == "--keep-days") {
                s.keepDays = positiveNumber(*v, 100'000);
                // In Settings 0 means that every report is kept, so an explicit 0 is refused here;
                // leaving the option out is the way to keep them all.
                if (s.keepDays == 0) return "--keep-days takes a number of days, not " + *v;
            } else if (flag == "--io-threads") {
                s.ioThreads = positiveNumber(*v, 256);
                if (s.ioThreads == 0) return "--io-threads takes a number from 1 to 256, not " + *v;
            } else {
                // Only --trusted-proxy is left at this point. Its text and its parsed form are
                // added together, so the two lists keep the same length and order.
                const auto network = parseNetwork(*v);
                if (!network)
                    return "--trusted-proxy takes an IP address or a CIDR range, not " + *v;
                s.trustedProxies.push_back(*v);
                s.trustedNetworks.push_back(*network);
            }
        } else {
            return "unknown option " + flag + " (see --help)";
        }
    }
    // Help skips the checks below, which would otherwise refuse a bare --help for having no
    // certificate.
    if (s.help) return s;
    if (s.plainHttp && (!s.tlsCert.empty() || !s.tlsKey.empty()))
        return "--plain-http and --tls-cert/--tls-key exclude each other";
    // The default host is a loopback address, so --plain-http passes without --listen.
    if (s.plainHttp && !isLoopback(s.host)) return "--plain-http is only for a loopback address";
    // One of the two files is not enough. An empty command line ends here too, as the defaults
    // name neither file and do not choose plain HTTP.
    if (!s.plainHttp && (s.tlsCert.empty() || s.tlsKey.empty()))
        return "HTTPS needs --tls-cert and --tls-key (or --plain-http on loopback)";
    // Only the ports are compared, so the same port on two different addresses is refused as well.
    if (s.metricsPort == s.port && !s.metricsHost.empty())
        return "--metrics-listen needs a port of its own, not the service's";
    return s;
}

}  // namespace netcheck::collector
