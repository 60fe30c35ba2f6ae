// netcheck-collector: receives the reports of netcheck agents and tells them their address.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "server.h"
#include "settings.h"
#include "store.h"

using namespace netcheck::collector;

int main(int argc, char** argv) {
    const auto parsed = parseSettings(std::vector<std::string>(argv + 1, argv + argc));
    if (const auto* error = std::get_if<std::string>(&parsed)) {
        std::fprintf(stderr, "netcheck-collector: %s\n", error->c_str());
        return 2;
    }
    const Settings& settings = std::get<Settings>(parsed);
    if (settings.help) {
        std::fputs(usage, stdout);
        return 0;
    }

    // The dashboard's token, from its file; without one the dashboard is off.
    std::string token;
    if (!settings.tokenFile.empty()) {
        std::ifstream in(settings.tokenFile, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        token = text.str();
        while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back())))
            token.pop_back();
        if (!in || token.empty()) {
            std::fprintf(stderr, "netcheck-collector: cannot read a token from %s\n",
                         settings.tokenFile.c_str());
            return 1;
        }
    }

    std::string error;
    const StoreHandle store = openStore(settings.database, error);
    if (!store) {
        std::fprintf(stderr, "netcheck-collector: %s\n", error.c_str());
        return 1;
    }

    std::unique_ptr<httplib::Server> server;
    if (settings.plainHttp) {
        server = std::make_unique<httplib::Server>();
    } else {
        auto tls =
            std::make_unique<httplib::SSLServer>(settings.tlsCert.c_str(), settings.tlsKey.c_str());
        if (!tls->is_valid()) {
            std::fprintf(stderr,
                         "netcheck-collector: cannot use the certificate %s with the key %s\n",
                         settings.tlsCert.c_str(), settings.tlsKey.c_str());
            return 1;
        }
        server = std::move(tls);
    }
    addRoutes(*server, *store, settings, token);
    if (!server->bind_to_port(settings.host, settings.port)) {
        std::fprintf(stderr, "netcheck-collector: cannot listen on %s:%d\n", settings.host.c_str(),
                     settings.port);
        return 1;
    }
    std::fprintf(stderr, "netcheck-collector: listening on %s://%s:%d\n",
                 settings.plainHttp ? "http" : "https", settings.host.c_str(), settings.port);
    return server->listen_after_bind() ? 0 : 1;
}
