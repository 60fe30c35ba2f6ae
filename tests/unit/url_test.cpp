#include "text/url.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(SplitUrl, Parts) {
    const auto a = splitUrl("https://Collector.example.org/api/ip?x=1#frag");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->scheme, "https");
    EXPECT_EQ(a->host, "Collector.example.org");
    EXPECT_EQ(a->port, 443);
    EXPECT_EQ(a->target, "/api/ip?x=1");

    const auto b = splitUrl("HTTPS://[::1]:8443");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->scheme, "https");
    EXPECT_EQ(b->host, "::1");
    EXPECT_EQ(b->port, 8443);
    EXPECT_EQ(b->target, "/");

    EXPECT_EQ(splitUrl("http://h.test:80?q")->target, "/?q");
    for (const char* bad : {"ftp://h/", "h.test/x", "https://", "https://h:99999/", "https://h:x/",
                            "https://[::1/", "https://h:0/"})
        EXPECT_FALSE(splitUrl(bad)) << bad;
}

TEST(ResolveLocation, Forms) {
    const std::string base = "https://c.test:8443/api/client_submit?x";
    EXPECT_EQ(resolveLocation(base, "https://other.test/y"), "https://other.test/y");
    EXPECT_EQ(resolveLocation(base, "//other.test/y"), "https://other.test/y");
    EXPECT_EQ(resolveLocation(base, "/moved"), "https://c.test:8443/moved");
    EXPECT_EQ(resolveLocation(base, "moved"), "https://c.test:8443/api/moved");
    EXPECT_EQ(resolveLocation(base, "?y"), "https://c.test:8443/api/client_submit?y");
    EXPECT_EQ(resolveLocation("https://c.test", "moved"), "https://c.test/moved");
}

}  // namespace
}  // namespace netcheck
