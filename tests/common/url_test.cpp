/*
 * Checks the two URL helpers: splitUrl, which takes an absolute http or https URL apart, and
 * resolveLocation, which turns a reference into a full URL against a base. The splitting tests
 * look at defaults and refusals. The resolving tests run tables of references, first against a
 * fixed base and then against one with a port, a path and a query.
 */
#include "text/url.h"

#include <gtest/gtest.h>

namespace netcheck {
namespace {

TEST(SplitUrl, Parts) {
    // With no port given, https yields 443. The host keeps its capitals, and the target holds path
    // and query without the fragment.
    const auto a = splitUrl("https://Collector.example.org/api/ip?x=1#frag");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->scheme, "https");
    EXPECT_EQ(a->host, "Collector.example.org");
    EXPECT_EQ(a->port, 443);
    EXPECT_EQ(a->target, "/api/ip?x=1");

    // The scheme comes back in lower case, the brackets around an IPv6 host are removed, and a
    // missing path becomes "/".
    const auto b = splitUrl("HTTPS://[::1]:8443");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->scheme, "https");
    EXPECT_EQ(b->host, "::1");
    EXPECT_EQ(b->port, 8443);
    EXPECT_EQ(b->target, "/");

    // A query straight after the authority still needs a path in front of it, so "/" is put before
    // "?q".
    EXPECT_EQ(splitUrl("http://h.test:80?q")->target, "/?q");
    // A port must lie in 1 to 65535, so 0, 99999 and "x" are all refused, as are another scheme, a
    // missing scheme, an empty host and an unclosed bracket.
    for (const char* bad : {"ftp://h/", "h.test/x", "https://", "https://h:99999/", "https://h:x/",
                            "https://[::1/", "https://h:0/"})
        EXPECT_FALSE(splitUrl(bad)) << bad;
}

// RFC 3986, section 5.4, against its base "http://a/b/c/d;p?q"; fragments are dropped.
TEST(ResolveLocation, ReferenceResolutionExamples) {
    // The last segment of the base path is dropped before a relative path is joined on. For
    // "../g", "/b/c/d;p" becomes "/b/c/", the ".." removes "c/", and "/b/g" remains. Surplus ".."
    // steps stop at the root.
    const std::pair<const char*, const char*> cases[] = {
        // 5.4.1, normal examples
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q"},
        {"g#s", "http://a/b/c/g"},
        {"g?y#s", "http://a/b/c/g?y"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        // 5.4.2, abnormal examples
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g"},
        {"g#s/../x", "http://a/b/c/g"},
        {"http:g", "http:g"},
    };
    for (const auto& [reference, resolved] : cases)
        EXPECT_EQ(resolveLocation("http://a/b/c/d;p?q", reference), resolved) << reference;
}

TEST(ResolveLocation, WhatServicesSend) {
    const std::string base = "https://c.test:8443/api/client_submit?x";
    // An absolute reference comes back unchanged, capitals included. In the last row the space,
    // the control byte and the non-ASCII bytes are percent-encoded one by one, so the three bytes
    // of one character become %E4%B8%AD.
    const std::pair<const char*, const char*> cases[] = {
        {"https://other.test/y", "https://other.test/y"},
        {"//other.test/y", "https://other.test/y"},
        {"/moved", "https://c.test:8443/moved"},
        {"moved", "https://c.test:8443/api/moved"},
        {"?y", "https://c.test:8443/api/client_submit?y"},
        // A URL in the query or a later path segment does not make the reference absolute.
        {"/api/next?from=https://example.org/x",
         "https://c.test:8443/api/next?from=https://example.org/x"},
        {"next/https://example.org/x", "https://c.test:8443/api/next/https://example.org/x"},
        {"./a:b", "https://c.test:8443/api/a:b"},
        {"HTTPS://Other.test", "HTTPS://Other.test"},
        {"/a b/\xe4\xb8\xad?q=\x01", "https://c.test:8443/a%20b/%E4%B8%AD?q=%01"},
    };
    for (const auto& [location, resolved] : cases)
        EXPECT_EQ(resolveLocation(base, location), resolved) << location;
    // A base without a path has no last segment to replace, so the slash between host and
    // reference has to be supplied.
    EXPECT_EQ(resolveLocation("https://c.test", "moved"), "https://c.test/moved");
}

}  // namespace
}  // namespace netcheck
