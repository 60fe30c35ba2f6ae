#include "text/proxy.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

struct Case {
    const char* host;
    const char* noProxy;
    bool proxied;
};

TEST(ProxyFor, Table) {
    const Case cases[] = {
        {"collector.example.org", "", true},
        {"localhost", "", false},
        {"LOCALHOST", "", false},
        {"127.0.0.1", "", false},
        {"127.255.0.9", "", false},
        {"::1", "", false},
        {"::ffff:127.0.0.1", "", false},
        {"128.0.0.1", "", true},
        {"collector.example.org", "*", false},
        {"collector.example.org", "example.org", false},
        {"collector.example.org", ".example.org", false},
        {"example.org", ".example.org", false},
        {"collector.example.org", "EXAMPLE.ORG", false},
        {"collector.example.org", "ample.org", true},
        {"collector.example.org", "other.test, example.org:443", false},
        {"collector.example.org", " other.test ,  collector.example.org ", false},
        {"collector.example.org", "collector.example.org.evil", true},
        {"10.1.2.3", "10.0.0.0/8", false},
        {"11.1.2.3", "10.0.0.0/8", true},
        {"10.1.2.3", "10.1.2.3", false},
        {"10.1.2.4", "10.1.2.3", true},
        {"2001:db8::5", "2001:db8::/32", false},
        {"2001:db9::5", "2001:db8::/32", true},
        {"2001:db8::5", "[2001:db8::5]", false},
        {"collector.example.org", "10.0.0.0/8", true},
        {"10.1.2.3", "10.0.0.0/99", true},
        {"collector.example.org", ",,", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(proxyFor(c.host, "http://proxy.test:3128", c.noProxy),
                  c.proxied ? "http://proxy.test:3128" : "")
            << c.host << " with NO_PROXY=" << c.noProxy;
    EXPECT_EQ(proxyFor("collector.example.org", "", ""), "");
}

}  // namespace
}  // namespace netcheck
