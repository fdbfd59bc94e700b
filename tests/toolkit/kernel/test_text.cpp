/*
 * Checks the conversions between byte strings and UTF-16. The table runs through toWide, which
 * asks for the size first and then converts, and shows that bytes which are not valid UTF-8 are
 * read as Windows-1252 from end to end. The second test covers lengths, buffers that are too small
 * and surrogates without a partner.
 */
#include "kernel_fixture.h"

#include <string>

namespace {

using pxkrntest::KernelTest;

std::u16string toWide(const std::string& bytes) {
    int32_t n = KrnMultiByteToWide(bytes.data(), static_cast<int32_t>(bytes.size()), nullptr, 0);
    std::u16string out(static_cast<size_t>(n), u'\0');
    if (n > 0) {
        // EXPECT rather than ASSERT, because a failed ASSERT returns without a value and so cannot
        // stand in a function that returns one.
        EXPECT_EQ(KrnMultiByteToWide(bytes.data(), static_cast<int32_t>(bytes.size()), out.data(), n), n);
    }
    return out;
}

TEST_F(KernelTest, MultiByteToWideTable) {
    struct Case {
        std::string bytes;
        std::u16string wide;
    } cases[] = {
        {"Layer 1", u"Layer 1"},
        {"\xC3\xA9t\xC3\xA9", u"\u00E9t\u00E9"},  // UTF-8, two-byte forms
        {"\xE2\x82\xAC", u"\u20AC"},              // three bytes
        {"\xF0\x9F\x98\x80", u"\U0001F600"},      // emoji: a surrogate pair
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},      // the last code point
        {"\x80", u"\u20AC"},                      // not UTF-8: Windows-1252
        {"caf\xE9", u"caf\u00E9"},
        {"\x81\x8D\x8F\x90\x9D", u"\u0081\u008D\u008F\u0090\u009D"},  // unassigned in 1252
        {"\x93quoted\x94 \x85", u"\u201Cquoted\u201D \u2026"},
        {"\xC0\xAF", u"\u00C0\u00AF"},                      // overlong: 1252
        {"\xED\xA0\x80", u"\u00ED\u00A0\u20AC"},            // encoded surrogate: 1252
        {"\xF4\x90\x80\x80", u"\u00F4\u0090\u20AC\u20AC"},  // above U+10FFFF: 1252
        {"\xC3", u"\u00C3"},                                // cut short: 1252
        {"ok \xC3\xA9 \xFF", u"ok \u00C3\u00A9 \u00FF"},    // one bad byte decides for all
    };
    for (const Case& c : cases) EXPECT_EQ(toWide(c.bytes), c.wide) << c.bytes;
}

TEST_F(KernelTest, TextLengthConventions) {
    char16_t out[16];
    EXPECT_EQ(KrnMultiByteToWide("abc", -1, out, 16), 4) << "through the NUL";
    EXPECT_EQ(out[3], u'\0');
    EXPECT_EQ(KrnMultiByteToWide("abc", -1, nullptr, 0), 4) << "size asked";
    EXPECT_EQ(KrnMultiByteToWide("abc", 2, out, 16), 2);
    // Four units are needed, with the NUL, and a short buffer gives 0 rather than the count that
    // would fit.
    EXPECT_EQ(KrnMultiByteToWide("abc", -1, out, 3), 0) << "no room";
    EXPECT_EQ(KrnMultiByteToWide("abc", 0, out, 16), 0);
    EXPECT_EQ(KrnMultiByteToWide("abc", -2, out, 16), 0);
    EXPECT_EQ(KrnMultiByteToWide(nullptr, -1, out, 16), 0);
    EXPECT_EQ(KrnMultiByteToWide("abc", -1, nullptr, 16), 0);
    EXPECT_EQ(KrnMultiByteToWide("\xF0\x9F\x98\x80", 4, out, 1), 0) << "a pair needs two units";

    char bytes[16];
    // Two bytes for the first character, four for the emoji and one for the NUL make 7.
    EXPECT_EQ(KrnWideToMultiByte(u"\u00E9\U0001F600", -1, bytes, 16), 7);
    EXPECT_EQ(std::string(bytes), "\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(KrnWideToMultiByte(u"\u00E9\U0001F600", -1, nullptr, 0), 7);
    EXPECT_EQ(KrnWideToMultiByte(u"\u00E9", 1, bytes, 1), 0) << "no room";
    const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    // Each lone surrogate becomes U+FFFD, three bytes in UTF-8: 1 + 3 + 1 + 3 and the NUL make 9.
    EXPECT_EQ(KrnWideToMultiByte(lone, -1, bytes, 16), 9);
    // The literal is split before b because the hex escape would take b as a further digit.
    EXPECT_EQ(std::string(bytes),
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD");
}

}  // namespace
