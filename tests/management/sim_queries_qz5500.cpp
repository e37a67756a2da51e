// A machine with a QZ5500 beside two krt410d boards (the default set and qz5500.board): each
// board reads its own directories, whatever the others are and in whatever order they are asked.
#include <cstring>

#include "device_queries.h"
#include "query_fixture.h"

using namespace qztest;

namespace {

constexpr const char *kQz5500 = "0000:05:00.0";

class Qz5500Machine : public QueryTest {
protected:
    // Utilisation and temperature of one board, as its own directory holds them.
    void expectOwnValues(const char *bdf, unsigned int gpu, int temperature)
    {
        SCOPED_TRACE(bdf);
        qzmlUtilization_t u{};
        EXPECT_EQ(qzmlDeviceGetUtilizationRates(deviceAt(bdf), &u), QZML_SUCCESS);
        EXPECT_EQ(u.gpu, gpu);
        int t = 0;
        EXPECT_EQ(qzmlDeviceGetTemperature(deviceAt(bdf), 0, &t), QZML_SUCCESS);
        EXPECT_EQ(t, temperature);
    }
    void expectAllOwnValues()
    {
        expectOwnValues(kQz5500, 22, 5230);
        expectOwnValues(kA, 17, 4650);
        expectOwnValues(kB, 63, 6125);
    }
    void askBrand(const char *bdf)
    {
        qzmlBrandType_t brand = 0;
        ASSERT_EQ(qzmlDeviceGetBrand(deviceAt(bdf), &brand), QZML_SUCCESS);
    }
};

} // namespace

TEST_F(Qz5500Machine, EachBoardReadsItsOwnDirectories)
{
    // before any brand query, the QZ5500 first
    expectAllOwnValues();
    // after the QZ5500's brand query, the others first
    askBrand(kQz5500);
    expectOwnValues(kB, 63, 6125);
    expectOwnValues(kA, 17, 4650);
    expectOwnValues(kQz5500, 22, 5230);
    // a new life, the krt410d boards asked about first
    restart();
    askBrand(kA);
    askBrand(kB);
    expectOwnValues(kA, 17, 4650);
    expectOwnValues(kB, 63, 6125);
    askBrand(kQz5500);
    expectOwnValues(kQz5500, 22, 5230);
    expectOwnValues(kA, 17, 4650);
}

// Settings go to each board's own settings directory; only the QZ5500's are never read back.
TEST_F(Qz5500Machine, EachBoardKeepsItsOwnSettings)
{
    askBrand(kQz5500);
    int interval = 0;
    EXPECT_EQ(qzmlDeviceGetSchedulerInterval(deviceAt(kB), &interval), QZML_SUCCESS);
    EXPECT_EQ(interval, 32);
    EXPECT_EQ(qzmlDeviceGetSchedulerInterval(deviceAt(kQz5500), &interval), QZML_ERROR_UNKNOWN);

    EXPECT_EQ(qzmlDeviceSetSchedulerInterval(deviceAt(kA), 24), QZML_SUCCESS);
    EXPECT_EQ(qzmlDeviceSetSchedulerInterval(deviceAt(kQz5500), 40), QZML_SUCCESS);
    EXPECT_EQ(ctl::attr(pciDir(kA) + "/krt410d_cfg/codec_sched_time"), "24\n");
    EXPECT_EQ(ctl::attr(pciDir(kQz5500) + "/krt410_cfg/codec_sched_time"), "40\n");
    EXPECT_EQ(qzmlDeviceGetSchedulerInterval(deviceAt(kA), &interval), QZML_SUCCESS);
    EXPECT_EQ(interval, 24);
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
    EXPECT_EQ(globals.chipSelector, QZ_QZ5500_IDENTITY);

    char buf[64];
    ASSERT_EQ(qzmlDeviceGetName(d, buf, sizeof buf), QZML_SUCCESS);
    EXPECT_STREQ(buf, "QZ5500");

    const std::string vbios = hwmon(kQz5500, "vbios_version", "krt410_hwmon");
    ctl::setAttr(vbios, "QZ5500FIRMWARE-1.2.3\n");
    ASSERT_EQ(qzmlDeviceGetVbiosVersion(d, buf, sizeof buf), QZML_SUCCESS);
    EXPECT_STREQ(buf, "1.2.3");
    ctl::setAttr(vbios, "qz5500firmware-1.2.3\n");
}
