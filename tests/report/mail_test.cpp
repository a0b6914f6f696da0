// The mailto link: percent-encoding, and no part of it can add recipients
// or header fields.
#include "quorlin-report/mail.hpp"

#include <gtest/gtest.h>

using quorlin_report::mail_url;
using quorlin_report::url_encode;

TEST(ReportMail, UrlEncode) {
    struct Case {
        const char* in;
        const char* out;
    };
    constexpr Case cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {" ", "%20"},
        {"\n", "%0A"},
        {"\xC3\xA9", "%C3%A9"},
        {"A&B crash report", "A%26B%20crash%20report"},
        {"+", "%2B"},
        {"a@b?cc=x&y#z%", "a%40b%3Fcc%3Dx%26y%23z%25"},
        {"\x7F\xFF/", "%7F%FF%2F"},
    };
    for (const Case& c : cases) EXPECT_EQ(url_encode(c.in), c.out) << c.in;
    EXPECT_EQ(url_encode(std::string_view("\0", 1)), "%00");
}

TEST(ReportMail, LinkKeepsEveryValueInsideItsPart) {
    EXPECT_EQ(mail_url("support@example.com", "A&B", "x + y\n"),
              "mailto:support%40example.com?subject=A%26B%20crash%20report&body=x%20%2B%20y%0A");
    // An address that tries to add a recipient and a header stays one address.
    const std::string u = mail_url("a@b?cc=x@evil&bcc=y", "P", "r");
    EXPECT_EQ(u, "mailto:a%40b%3Fcc%3Dx%40evil%26bcc%3Dy?subject=P%20crash%20report&body=r");
    EXPECT_EQ(u.find('?'), u.find("?subject="));
    EXPECT_EQ(std::count(u.begin(), u.end(), '&'), 1);
    // A long report goes whole into the body.
    const std::string big(100000, 'x');
    EXPECT_EQ(mail_url("m", "P", big).size(), std::string("mailto:m?subject=P%20crash%20report&body=").size() + big.size());
}
