// Texts shown for library return codes: short, long, and the fallback where a code has none.
#include <gtest/gtest.h>

#include <string>

#include "selection.h"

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
