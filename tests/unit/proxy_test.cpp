#include "text/proxy.h"

#include <gtest/gtest.h>

#include "platform/https_rules.h"

namespace netcheck {
namespace {

struct Case {
    const char* host;
    const char* noProxy;
    bool proxied;
    int port = 443;
};

TEST(ProxyFor, Table) {
    const Case cases[] = {
        {"collector.example.org", "", true},
        // Loopback is never proxied.
        {"localhost", "", false},
        {"LOCALHOST", "", false},
        {"localhost.", "", false},
        {"127.0.0.1", "", false},
        {"127.255.0.9", "", false},
        {"::1", "", false},
        {"::ffff:127.0.0.1", "", false},
        {"128.0.0.1", "", true},
        // "*" and names: a name covers itself and the hosts under it.
        {"collector.example.org", "*", false},
        {"10.1.2.3", "*", false},
        {"collector.example.org", "example.org", false},
        {"collector.example.org", "collector.example.org", false},
        {"collector.example.org", "ample.org", true},
        {"collector.example.org", "collector.example.org.evil", true},
        {"collector.example.org", "org.example", true},
        // A leading "." or "*." says the same as the bare name.
        {"collector.example.org", ".example.org", false},
        {"example.org", ".example.org", false},
        {"collector.example.org", "*.example.org", false},
        {"a.b.example.org", "*.example.org", false},
        {"example.org", "*.example.org", false},
        {"collector.example.org", "*.ample.org", true},
        {"collector.example.org", "*example.org", true},
        {"collector.example.org", "*.", true},
        {"collector.example.org", ".", true},
        // Letter case and a trailing dot on either side.
        {"collector.example.org", "EXAMPLE.ORG", false},
        {"Collector.Example.ORG", "*.example.org", false},
        {"collector.example.org.", "example.org", false},
        {"collector.example.org", "example.org.", false},
        {"collector.example.org", "*.example.org.", false},
        // Lists.
        {"collector.example.org", " other.test ,  collector.example.org ", false},
        {"collector.example.org", "other.test,*.test", true},
        {"collector.test", "other.example,*.test", false},
        {"collector.example.org", ",,", true},
        // A port: only requests to that port.
        {"collector.example.org", "example.org:443", false},
        {"collector.example.org", "other.test, example.org:443", false},
        {"collector.example.org", "example.org:8443", true},
        {"collector.example.org", "example.org:8443", false, 8443},
        {"collector.example.org", "*.example.org:8443", true},
        {"collector.example.org", "*.example.org:8443", false, 8443},
        {"collector.example.org", "*:8443", true},
        {"collector.example.org", "*:8443", false, 8443},
        {"collector.example.org", "example.org:x", true},
        {"collector.example.org", "example.org:", true},
        // Addresses: IPv4, IPv6 bare or in brackets, with and without port; never by name.
        {"10.1.2.3", "10.1.2.3", false},
        {"10.1.2.4", "10.1.2.3", true},
        {"10.1.2.3", "10.1.2.3:443", false},
        {"10.1.2.3", "10.1.2.3:8443", true},
        {"10.1.2.3", "2.3", true},
        {"2001:db8::5", "2001:db8::5", false},
        {"2001:db8::5", "[2001:db8::5]", false},
        {"2001:db8::5", "[2001:db8::5]:443", false},
        {"2001:db8::5", "[2001:db8::5]:8443", true},
        {"2001:db8::5", "[2001:db8::5]:8443", false, 8443},
        {"collector.example.org", "10.1.2.3", true},
        // CIDR ranges, with and without port.
        {"10.1.2.3", "10.0.0.0/8", false},
        {"11.1.2.3", "10.0.0.0/8", true},
        {"10.1.2.3", "10.0.0.0/8:443", false},
        {"10.1.2.3", "10.0.0.0/8:8443", true},
        {"2001:db8::5", "2001:db8::/32", false},
        {"2001:db9::5", "2001:db8::/32", true},
        {"2001:db8::5", "[2001:db8::]/32", false},
        {"2001:db8::5", "2001:db8::/32:443", false},
        {"2001:db8::5", "2001:db8::/32:80", true},
        {"collector.example.org", "10.0.0.0/8", true},
        {"10.1.2.3", "10.0.0.0/99", true},
        {"10.1.2.3", "10.0.0.0/", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(proxyFor(c.host, c.port, "http://proxy.test:3128", c.noProxy),
                  c.proxied ? "http://proxy.test:3128" : "")
            << c.host << ":" << c.port << " with NO_PROXY=" << c.noProxy;
    EXPECT_EQ(proxyFor("collector.example.org", 443, "", ""), "");
}

TEST(ParseProxySetting, Parts) {
    struct Row {
        const char* setting;
        const char* scheme;
        const char* hostAndPort;
        bool credentials;
        const char* user;
        const char* password;
    };
    const Row rows[] = {
        {"http://proxy.test:3128", "http", "proxy.test:3128", false, "", ""},
        {"proxy.test:3128", "http", "proxy.test:3128", false, "", ""},
        {"proxy.test", "http", "proxy.test:80", false, "", ""},
        {"HTTP://Proxy.test:8080/", "http", "Proxy.test:8080", false, "", ""},
        {"https://proxy.test", "https", "proxy.test:443", false, "", ""},
        {"socks5h://proxy.test", "socks5h", "proxy.test:1080", false, "", ""},
        {"http://[2001:db8::1]:3128", "http", "[2001:db8::1]:3128", false, "", ""},
        {"http://user:p%40ss@proxy.test:3128", "http", "proxy.test:3128", true, "user", "p@ss"},
        {"http://us%3Aer:p%3a%2F%25@proxy.test:1", "http", "proxy.test:1", true, "us:er", "p:/%"},
        {"http://user:p@ss@proxy.test:1", "http", "proxy.test:1", true, "user", "p@ss"},
        {"http://user@proxy.test:1", "http", "proxy.test:1", true, "user", ""},
        {"http://:@proxy.test:1", "http", "proxy.test:1", true, "", ""},
        {"http://u:%zz%4@proxy.test:1", "http", "proxy.test:1", true, "u", "%zz%4"},
        {"http://u:%E4%B8%AD@proxy.test:1", "http", "proxy.test:1", true, "u", "\xe4\xb8\xad"},
        // Unencoded characters of a password that would otherwise end it or make a scheme.
        {"http://bob:12/34?x#y@proxy.test:3128", "http", "proxy.test:3128", true, "bob",
         "12/34?x#y"},
        {"bob:s3cr://t@proxy.test:3128", "http", "proxy.test:3128", true, "bob", "s3cr://t"},
        {"socks5://u:p@proxy.test/path", "socks5", "proxy.test:1080", true, "u", "p"},
    };
    for (const Row& r : rows) {
        const auto p = parseProxySetting(r.setting);
        ASSERT_TRUE(p) << r.setting;
        EXPECT_EQ(p->scheme, r.scheme) << r.setting;
        EXPECT_EQ(p->hostAndPort(), r.hostAndPort) << r.setting;
        EXPECT_EQ(p->hasCredentials, r.credentials) << r.setting;
        EXPECT_EQ(p->user, r.user) << r.setting;
        EXPECT_EQ(p->password, r.password) << r.setting;
    }
    for (const char* bad :
         {"http://", "http://user:pw@", "http://proxy.test:0", "proxy.test:99999", "proxy.test:x",
          "http://[::1:3128", "http://[::1]x", "http://u:a%00b@proxy.test:1"})
        EXPECT_FALSE(parseProxySetting(bad)) << bad;
}

TEST(ChooseProxy, SchemesTheBackendSpeaksAndCausesWithoutSecrets) {
    const auto choose = [](const char* proxy, std::initializer_list<std::string_view> schemes) {
        return chooseProxy("collector.example.org", 443, {proxy, ""},
                           {schemes.begin(), schemes.size()});
    };
    constexpr std::string_view httpOnly[] = {"http"};
    EXPECT_FALSE(choose("", {"http"}).proxy);
    EXPECT_EQ(choose("", {"http"}).error, "");
    EXPECT_EQ(chooseProxy("localhost", 443, {"socks5://u:secret@p.test", ""}, httpOnly).error, "");

    const ProxyChoice plain = choose("p.test:3128", {"http"});
    ASSERT_TRUE(plain.proxy);
    EXPECT_EQ(plain.proxy->scheme, "http");
    EXPECT_EQ(plain.error, "");

    const ProxyChoice socks = choose("SOCKS5h://u:secret@p.test", {"http", "socks5h"});
    ASSERT_TRUE(socks.proxy);
    EXPECT_EQ(socks.proxy->scheme, "socks5h");

    const ProxyChoice refused = choose("socks5://u:secret@p.test:1080", {"http"});
    EXPECT_FALSE(refused.proxy);
    EXPECT_EQ(refused.error, "unsupported proxy scheme \"socks5\"");

    const ProxyChoice hidden = choose("bob:s3cr://t@p.test:1080", {"socks5"});
    EXPECT_EQ(hidden.error, "unsupported proxy scheme \"http\"");

    const ProxyChoice broken = choose("http://u:secret@", {"http"});
    EXPECT_FALSE(broken.proxy);
    EXPECT_NE(broken.error, "");
    EXPECT_EQ(broken.error.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace netcheck
