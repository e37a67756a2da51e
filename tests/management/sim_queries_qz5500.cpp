// A machine with a QZ5500 beside two krt410d boards (the default set and qz5500.board): every
// query reads the krt410 directories from the start, not only after a brand query.
#include <cstring>

#include "device_queries.h"
#include "query_fixture.h"

using namespace qztest;

namespace {

constexpr const char *kQz5500 = "0000:05:00.0";

class Qz5500Machine : public QueryTest {};

} // namespace

TEST_F(Qz5500Machine, EveryQueryReadsTheKrt410Directories)
{
    EXPECT_EQ(globals.chipSelector, QZML_QZ5500_IDENTITY);
    qzmlUtilization_t u{};
    ASSERT_EQ(qzmlDeviceGetUtilizationRates(deviceAt(kQz5500), &u), QZML_SUCCESS);
    EXPECT_EQ(u.gpu, 22u);
    EXPECT_EQ(u.g2d, 3u);
    EXPECT_EQ(u.memory, 18u);

    // a krt410d board of the same machine is read below krt410_hwmon too
    int t = 0;
    EXPECT_EQ(qzmlDeviceGetTemperature(deviceAt(kA), 0, &t), QZML_ERROR_NOT_FOUND);
    ctl::addDir(pciDir(kA) + "/krt410_hwmon");
    ctl::setAttr(hwmon(kA, "temperature", "krt410_hwmon"), "1234\n");
    EXPECT_EQ(qzmlDeviceGetTemperature(deviceAt(kA), 0, &t), QZML_SUCCESS);
    EXPECT_EQ(t, 1234);
}

TEST_F(Qz5500Machine, FusionIsNotReadOnThisChip)
{
    const std::string fus0 = hwmon(kQz5500, "usage_fus0", "krt410_hwmon");
    ctl::setAttr(fus0, "50\n");
    qzmlUtilization_t u;
    memset(&u, 0xEE, sizeof u);
    ASSERT_EQ(qzmlDeviceGetUtilizationRates(deviceAt(kQz5500), &u), QZML_SUCCESS);
    EXPECT_EQ(u.fus, 0u);
    EXPECT_EQ(readsOf(fus0), 0u);
    unlink(ctl::treePath(fus0).c_str());
}

TEST_F(Qz5500Machine, IdentityOfTheQz5500)
{
    qzmlDevice_t d = deviceAt(kQz5500);
    qzmlBrandType_t brand = 0;
    ASSERT_EQ(qzmlDeviceGetBrand(d, &brand), QZML_SUCCESS);
    EXPECT_EQ(brand, (qzmlBrandType_t)QZML_BRAND_QZ5500);
    ASSERT_EQ(qzmlDeviceGetBrand(deviceAt(kB), &brand), QZML_SUCCESS);
    EXPECT_EQ(brand, (qzmlBrandType_t)QZML_BRAND_QZ2200);
    EXPECT_EQ(globals.chipSelector, QZML_QZ5500_IDENTITY);

    char buf[64];
    ASSERT_EQ(qzmlDeviceGetName(d, buf, sizeof buf), QZML_SUCCESS);
    EXPECT_STREQ(buf, "QZ5500");

    const std::string vbios = hwmon(kQz5500, "vbios_version", "krt410_hwmon");
    ctl::setAttr(vbios, "QZ5500FIRMWARE-1.2.3\n");
    ASSERT_EQ(qzmlDeviceGetVbiosVersion(d, buf, sizeof buf), QZML_SUCCESS);
    EXPECT_STREQ(buf, "1.2.3");
    ctl::setAttr(vbios, "qz5500firmware-1.2.3\n");
}
