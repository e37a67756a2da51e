// Texts shown for library return codes: short, long, and the fallback where a code has none; number texts.
#include <gtest/gtest.h>

#include <string>

#include "return_codes.h"
#include "text.h"
#include "util.h"

namespace {

std::string shown(const char *text) { return text ? text : "(none)"; }

} // namespace

TEST(ReturnCodeTexts, ShortLongAndFallback)
{
    struct Case {
        uint32_t code;
        std::string shortText, longText, shownText;
    };
    const Case cases[] = {
        {0, "Success", "Success", "Success"},
        {2, "Invalid Argument", "Unknown Error", "Invalid Argument"},
        {3, "N/A", "Unknown Error", "N/A"},
        {4, "Insufficient Permissions", "Insufficient Permissions", "Insufficient Permissions"},
        {6, "N/A", "Unknown Error", "N/A"},
        {15, "GPU is lost", "GPU is lost.  Reboot the system to recover this GPU\n\n", "GPU is lost"},
        {16, "GPU requires reset", "A GPU reset must occur before this GPU can be used again.\n\n.",
         "GPU requires reset"},
        {20, "Insufficient Memory", "Unknown Error", "Insufficient Memory"},
        {21, "(none)", "Unknown Error", "Unknown Error"},
        {998, "(none)", "Unknown Error", "Unknown Error"},
        {999, "Unknown Error", "Unknown Error", "Unknown Error"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(shown(returnCodeString(c.code)), c.shortText) << c.code;
        EXPECT_EQ(shown(errorStringLong(c.code)), c.longText) << c.code;
        EXPECT_EQ(shown(codeText(c.code)), c.shownText) << c.code;
    }
}

// Every byte a terminal or an XML parser would act on, or that is not part of a well-formed
// UTF-8 character, shows as "?"; well-formed characters pass as they are.
TEST(DisplayText, ControlsAndBrokenUtf8)
{
    struct Case {
        std::string raw, shown;
    };
    const Case cases[] = {
        {"plain 1.0", "plain 1.0"},
        {"a\tb\nc\rd\x1b[0m\x7f", "a?b?c?d?[0m?"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}, // 2, 3 and 4 bytes
        {"\xc2\x85\xc2\x9f\xc2\xa0", "??\xc2\xa0"},                                       // C1 controls; NBSP stays
        {"\xef\xbf\xbe\xef\xbf\xbf\xef\xbf\xbd", "??\xef\xbf\xbd"},                       // non-characters
        {"\xc0\xaf\xe0\x80\xaf", "?????"},                                                // overlong forms
        {"\xed\xa0\x80", "???"},                                                          // a surrogate
        {"\xf4\x90\x80\x80", "????"},                                                     // beyond U+10FFFF
        {"\xe2\x82\x41\x80", "??A?"},                                                     // cut short, stray
        {"\xf0\x9f\x98", "???"},                                                          // cut at the end
    };
    for (const Case &c : cases)
        EXPECT_EQ(displayText(c.raw), c.shown) << c.raw;
}

// The 32-bit bound of the unsigned check, which nothing calls yet, in each notation.
TEST(NumberTexts, Uint32Bound)
{
    struct Case {
        const char *text;
        int fits;
    };
    const Case cases[] = {{"0", 1},           {"4294967295", 1}, {"0xFFFFFFFF", 1}, {"4294967296", 0},
                          {"0x100000000", 0}, {"-1", 0},         {"", 0},           {"12a", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(isUint32String(c.text), c.fits) << c.text;
}
