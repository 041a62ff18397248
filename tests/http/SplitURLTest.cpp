#include "http/SplitURL.h"

#include <gtest/gtest.h>

namespace relaybox {
namespace {

struct SplitCase {
  const char16_t* Url;
  TUrlParts Expected;
};

void PrintTo(const SplitCase& test, std::ostream* os) { *os << TextToUtf8(test.Url); }

class SplitURLTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitURLTest, SplitsIntoItsSixParts) {
  const TUrlParts parts = SplitURL(GetParam().Url, u"/dir/sub/page.html");
  const TUrlParts& expected = GetParam().Expected;
  EXPECT_EQ(TextToUtf8(parts.Proto), TextToUtf8(expected.Proto));
  EXPECT_EQ(TextToUtf8(parts.User), TextToUtf8(expected.User));
  EXPECT_EQ(TextToUtf8(parts.Pass), TextToUtf8(expected.Pass));
  EXPECT_EQ(TextToUtf8(parts.Host), TextToUtf8(expected.Host));
  EXPECT_EQ(TextToUtf8(parts.Port), TextToUtf8(expected.Port));
  EXPECT_EQ(TextToUtf8(parts.Path), TextToUtf8(expected.Path));
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SplitURLTest,
    testing::Values(
        SplitCase{u"", {}},
        SplitCase{u"http://joe:secret@Host.Example:8080/a/b.php?x=1&y=2",
                  {u"http", u"joe", u"secret", u"Host.Example", u"8080", u"/a/b.php?x=1&y=2"}},
        SplitCase{u"HTTP://WWW.Example.org/", {u"http", u"", u"", u"WWW.Example.org", u"", u"/"}},
        SplitCase{u"http://host?q=1", {u"http", u"", u"", u"host", u"", u"?q=1"}},
        SplitCase{u"http://host", {u"http", u"", u"", u"host", u"", u""}},
        SplitCase{u"http://user@host/p", {u"http", u"user", u"", u"host", u"", u"/p"}},
        SplitCase{u"http://u:p@host:81", {u"http", u"u", u"p", u"host", u"81", u""}},
        SplitCase{u"/only/a/path?x", {u"http", u"", u"", u"", u"", u"/only/a/path?x"}},
        // An IPv6 host keeps its brackets; its colons start no port, one after "]" does.
        SplitCase{u"http://[::1]:8080/x", {u"http", u"", u"", u"[::1]", u"8080", u"/x"}},
        SplitCase{u"http://u:p@[2001:db8::7]?q", {u"http", u"u", u"p", u"[2001:db8::7]", u"", u"?q"}},
        SplitCase{u"http://[::1]", {u"http", u"", u"", u"[::1]", u"", u""}},
        SplitCase{u"http://[::1]:/", {u"http", u"", u"", u"[::1]", u"", u"/"}},
        SplitCase{u"http://[::1/x", {u"http", u"", u"", u"[::1", u"", u"/x"}},
        SplitCase{u"http://[::1]x:80/", {u"http", u"", u"", u"[::1]x:80", u"", u"/"}},
        SplitCase{u"//other.example/x", {u"http", u"", u"", u"other.example", u"", u"/x"}},
        SplitCase{u"host.example/p/q", {u"", u"", u"", u"host.example", u"", u"/p/q"}},
        SplitCase{u"http://h/page#part", {u"http", u"", u"", u"h", u"", u"/page#part"}},
        SplitCase{u"my site://host/p", {u"http", u"", u"", u"my site", u"", u"//host/p"}},
        SplitCase{u"svn+ssh://h:22/r", {u"svn+ssh", u"", u"", u"h", u"22", u"/r"}},
        SplitCase{u"mailto:someone@example.org", {u"mailto", u"someone", u"", u"example.org", u"", u""}},
        SplitCase{u"./next.html", {u"", u"", u"", u"", u"", u"/dir/sub/next.html"}},
        SplitCase{u"../up.html", {u"", u"", u"", u"", u"", u"/dir/up.html"}},
        SplitCase{u"../../../../top.html", {u"", u"", u"", u"", u"", u"/top.html"}}));

} // namespace
} // namespace relaybox
