// Bounded copies into fixed fields: cut or refused at the bound, never past it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bounded_text.h"

namespace {

// Runs copyText, which truncates, and copyWhole, which refuses, over small tables of sources and
// sizes, using a buffer filled with 'x' to reveal stray writes.
TEST(BoundedText, CopyTextCutsAtTheBoundAndTerminates)
{
    struct Case {
        const char *src;
        size_t size;
        const char *want;
    };
    // The size includes the terminator: 4 bytes take "abc" whole but cut "abcd" to "abc", and 1
    // byte leaves only the terminator.
    const Case cases[] = {{"", 4, ""}, {"abc", 4, "abc"}, {"abcd", 4, "abc"}, {"abcdef", 1, ""}};
    for (const Case &c : cases) {
        char buf[8];
        memset(buf, 'x', sizeof buf);
        qzml::copyText(buf, c.size, c.src);
        EXPECT_STREQ(buf, c.want) << c.src << " into " << c.size;
        // The sizes stay below 8, so this index is inside buf.
        EXPECT_EQ(buf[c.size], 'x') << "wrote past the bound";
    }
    // With size 0 not even a terminator may be written.
    char untouched = 'x';
    qzml::copyText(&untouched, 0, "abc");
    EXPECT_EQ(untouched, 'x');
}

TEST(BoundedText, CopyWholeRefusesWhatDoesNotFitAndLeavesTheField)
{
    struct Case {
        const char *src;
        size_t size;
        bool fits;
    };
    // "abcd" needs 5 bytes, so 4 is one short.
    const Case cases[] = {{"", 1, true}, {"abc", 4, true}, {"abcd", 4, false}, {"a", 0, false}};
    for (const Case &c : cases) {
        char buf[8];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(qzml::copyWhole(buf, c.size, c.src), c.fits) << c.src << " into " << c.size;
        if (c.fits)
            EXPECT_STREQ(buf, c.src);
        else
            EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'x'));
    }
}

} // namespace
