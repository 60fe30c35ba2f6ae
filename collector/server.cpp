// The endpoints: thin handlers that read, check, call the store and answer.
#include "server.h"

#include "client_address.h"
#include "pages.h"
#include "text/join.h"
#include "text/json_writer.h"

namespace netcheck::collector {
namespace {

void refuse(httplib::Response& response, int status, const char* text) {
    response.status = status;
    response.set_content(text, "text/plain; charset=utf-8");
}

constexpr const char* tokenCookie = "netcheck_token";
// Pages run no script at all, whatever a report holds.
constexpr const char* pagePolicy =
    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'";

void sendPage(httplib::Response& response, int status, const std::string& html) {
    response.status = status;
    response.set_header("Content-Security-Policy", pagePolicy);
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cache-Control", "no-store");
    response.set_content(html, "text/html; charset=utf-8");
}

// The token a request presents: a bearer token, else the dashboard's cookie.
std::string presentedToken(const httplib::Request& request) {
    const std::string authorization = request.get_header_value("Authorization");
    if (authorization.rfind("Bearer ", 0) == 0) return authorization.substr(7);
    const std::string cookies = request.get_header_value("Cookie");
    const std::string prefix = std::string(tokenCookie) + "=";
    for (std::size_t start = 0; start < cookies.size();) {
        std::size_t end = cookies.find(';', start);
        if (end == std::string::npos) end = cookies.size();
        std::string_view cookie(cookies.data() + start, end - start);
        while (!cookie.empty() && cookie.front() == ' ') cookie.remove_prefix(1);
        if (cookie.rfind(prefix, 0) == 0)
            return httplib::detail::decode_url(std::string(cookie.substr(prefix.size())), true);
        start = end + 1;
    }
    return {};
}

std::string clientOf(const httplib::Request& request, const Settings& settings) {
    return clientAddress(request.remote_addr, request.get_header_value("X-Forwarded-For"),
                         settings.trustedProxies);
}

}  // namespace

bool tokenMatches(std::string_view presented, std::string_view token) {
    if (token.empty()) return false;
    unsigned char difference = presented.size() == token.size() ? 0 : 1;
    for (std::size_t i = 0; i < token.size(); ++i)
        difference |=
            static_cast<unsigned char>(token[i] ^ (i < presented.size() ? presented[i] : 0));
    return difference == 0;
}

void addDashboard(httplib::Server& server, Store& store, const Settings& settings,
                  const std::string& token) {
    const auto allowed = [&token](const httplib::Request& request) {
        return tokenMatches(presentedToken(request), token);
    };
    server.Get("/dashboard",
               [&store, allowed](const httplib::Request& request, httplib::Response& response) {
                   if (!allowed(request)) return sendPage(response, 401, loginPage(false));
                   Overview o;
                   o.schoolFilter = request.get_param_value("school");
                   o.total = countReports(store);
                   o.perCarrier = reportsPerCarrier(store);
                   o.perDay = reportsPerDay(store);
                   o.latest = latestReports(store, o.schoolFilter, 50);
                   sendPage(response, 200, overviewPage(o));
               });
    server.Get("/dashboard/report",
               [&store, allowed](const httplib::Request& request, httplib::Response& response) {
                   if (!allowed(request)) return sendPage(response, 401, loginPage(false));
                   const std::string id = request.get_param_value("id");
                   const bool numeric = !id.empty() && id.size() < 19 &&
                                        id.find_first_not_of("0123456789") == std::string::npos;
                   const auto row = numeric ? findReport(store, std::stoll(id)) : std::nullopt;
                   if (!row) return refuse(response, 404, notFound);
                   sendPage(response, 200, reportPage(*row));
               });
    server.Get("/dashboard/export.csv", [&store, allowed](const httplib::Request& request,
                                                          httplib::Response& response) {
        if (!allowed(request)) return sendPage(response, 401, loginPage(false));
        response.set_header("Content-Disposition", "attachment; filename=\"netcheck-reports.csv\"");
        response.set_header("Cache-Control", "no-store");
        response.set_content(
            reportsCsv(latestReports(store, request.get_param_value("school"), 1'000'000)),
            "text/csv; charset=utf-8");
    });
    server.Post("/dashboard/login",
                [&token, &settings](const httplib::Request& request, httplib::Response& response) {
                    if (!tokenMatches(request.get_param_value("token"), token))
                        return sendPage(response, 401, loginPage(true));
                    std::string cookie = std::string(tokenCookie) + "=" + encodeQueryValue(token) +
                                         "; Path=/dashboard; HttpOnly; SameSite=Strict";
                    if (!settings.plainHttp) cookie += "; Secure";
                    response.set_header("Set-Cookie", cookie);
                    response.set_redirect("/dashboard", 303);
                });
}

void addRoutes(httplib::Server& server, Store& store, const Settings& settings,
               const std::string& token) {
    // SO_REUSEADDR alone: a restart may bind over connections still in TIME_WAIT, but a second
    // collector cannot share the port (the library's default, SO_REUSEPORT, would allow both).
    // TCP_NODELAY: an answer goes out in more than one write, which Nagle's algorithm would
    // hold back for the peer's delayed acknowledgement.
    server.set_socket_options([](socket_t socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    if (!token.empty()) addDashboard(server, store, settings, token);
    server.set_payload_max_length(maxBody);
    // The library serves a connection on one worker thread for as long as it stays open, so the
    // pool is as large as the connections meant to be served at once. A connection may carry
    // many requests: closing it after the library's default of five would cost a new TLS
    // handshake every fifth request.
    server.new_task_queue = [n = settings.connections] { return new httplib::ThreadPool(n); };
    server.set_keep_alive_max_count(1000);

    server.Get("/api/ip",
               [&settings](const httplib::Request& request, httplib::Response& response) {
                   std::string json = "{\"ip\":";
                   appendJsonString(json, clientOf(request, settings));
                   json += '}';
                   response.set_content(json, "application/json");
               });

    server.Post("/api/client_submit", [&store, &settings](const httplib::Request& request,
                                                          httplib::Response& response) {
        const auto record = readRecord(request.body);
        if (!record) return refuse(response, 400, notAReport);
        StoredReport report{*record, canonicalAddress(request.remote_addr),
                            clientOf(request, settings), join(carrierLabels((*record)[7]), ",")};
        std::string error;
        if (!saveReport(store, report, error)) return refuse(response, 503, storeUnavailable);
        response.set_content("OK", "text/plain; charset=utf-8");
    });

    // Any other method on the two endpoints, and any other path.
    const auto methodRefused = [](const httplib::Request&, httplib::Response& response) {
        refuse(response, 405, wrongMethod);
    };
    for (const char* path : {"/api/ip", "/api/client_submit"}) {
        server.Put(path, methodRefused);
        server.Delete(path, methodRefused);
        server.Patch(path, methodRefused);
    }
    server.Post("/api/ip", methodRefused);
    server.Get("/api/client_submit", methodRefused);

    // Answers the server library makes by itself (an oversized body, an unknown path, a
    // malformed request) get a text too.
    server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return;
        const int status = response.status;
        refuse(response, status,
               status == 413   ? tooLarge
               : status == 404 ? notFound
               : status == 405 ? wrongMethod
                               : badRequest);
    });
}

}  // namespace netcheck::collector
