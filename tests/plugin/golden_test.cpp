// Whole host outputs, byte for byte, for one board of each source: every callback's answer at
// text sizes 0, 1, 4 and 64, the NULL checks, the canaries and the release.
#include "host_run.h"

#include <algorithm>

namespace kgctest {
namespace {

struct Golden {
    const char *file;
    const char *device;
    const char *driver;
};

class Goldens : public ::testing::TestWithParam<Golden> {};

TEST_P(Goldens, WholeOutput)
{
    Board b;
    b.device = GetParam().device;
    b.driver = GetParam().driver;
    const HostRun r = runHost(b);
    EXPECT_EQ(r.out, qztest::readFile(std::string(KGC_GOLDEN) + "/" + GetParam().file));
}

INSTANTIATE_TEST_SUITE_P(Boards, Goldens,
                         ::testing::Values(Golden{"f011-krt410d.txt", "0xf011", "krt410d"},
                                           Golden{"5600-krt410.txt", "0x5600", "krt410"},
                                           Golden{"3300-qzgpu.txt", "0x3300", "qzgpu"}),
                         [](const auto &info) {
                             std::string name = info.param.file;
                             name = name.substr(0, name.find('.'));
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
} // namespace kgctest
