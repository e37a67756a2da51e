// The text forms of the encode records, as a table of fixture records and the lines they give.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "qzenc_api.h"

namespace {

using Formatter = std::function<int(char *, int)>;

template <typename Record>
Formatter of(int (*f)(const Record *, char *, int), const Record &r)
{
    return [f, r](char *buf, int size) { return f(&r, buf, size); };
}

QZ_ENC_INITIALIZE_PARAMS initRecord(QZ_ENC_CONFIG *config, QZ_ENC_GUID_INDEX codec)
{
    QZ_ENC_INITIALIZE_PARAMS p{};
    p.version = 0x10101;
    p.width = 1920;
    p.height = 1080;
    p.fpsNumerator = 60;
    p.fpsDenominator = 1;
    p.config = config;
    p.codecId = qzEncGuidTable[codec];
    return p;
}

QZ_ENC_CONFIG *configRecord()
{
    static QZ_ENC_CONFIG c{};
    c.version = 7;
    c.codecConfig.h264 = {150, 42, 2, 1, 1};
    c.rc.version = 9;
    c.rc.rcMode = 2;
    const uint32_t fixed[3] = {21, 22, 23}, low[3] = {1, 2, 3}, high[3] = {41, 42, 43}, start[3] = {31, 32, 33};
    memcpy(c.rc.fixedQp, fixed, sizeof fixed);
    memcpy(c.rc.qpLow, low, sizeof low);
    memcpy(c.rc.qpHigh, high, sizeof high);
    memcpy(c.rc.qpStart, start, sizeof start);
    c.rc.targetBitrate = 10000000;
    c.rc.peakBitrate = 15000000;
    c.rc.quality = 5;
    c.profileId = qzEncGuidTable[QZ_ENC_GUID_H264_PROFILE_MAIN];
    c.idrInterval = 600;
    c.ipPeriod = 3;
    return &c;
}

QZ_ENC_PIC_PARAMS picRecord(uint32_t regions, uint8_t *map, uint32_t mapSize)
{
    QZ_ENC_PIC_PARAMS p{};
    p.version = 0x10101;
    p.width = 640;
    p.height = 480;
    p.picFlags = 1;
    p.frameKind = 3;
    p.streamBuffer = reinterpret_cast<void *>(0x1000);
    p.pixelLayout = 2;
    p.inputHandle = reinterpret_cast<void *>(0x2000);
    p.num = regions;
    for (uint32_t i = 0; i < QZ_ENC_ROI_REGION_NUM_MAX; ++i)
        p.regions[i] = {1, {}, -3, i, 2 * i, 16, 32};
    p.qpMap = map;
    p.qpMapSize = mapSize;
    return p;
}

QZ_ENC_WATERMARK_PARAMS watermarkRecord()
{
    QZ_ENC_WATERMARK_PARAMS w{};
    w.version = 0x10101;
    w.x = 10;
    w.y = 20;
    w.width = 200;
    w.height = 100;
    w.reserved0 = -1;
    w.rgba = reinterpret_cast<uint8_t *>(0x3000);
    w.zorder = 2;
    w.id = 5;
    strcpy(w.name, "logo");
    const uint8_t bytes[7] = {1, 2, 0xff, 4, 5, 6, 7};
    memcpy(w.reserved2, bytes, sizeof bytes);
    return w;
}

QZ_ENC_GET_STATUS_PARAMS statusRecord(uint32_t codecs)
{
    QZ_ENC_GET_STATUS_PARAMS s{};
    s.version = 0x10101;
    s.codecNum = codecs;
    for (uint32_t i = 0; i < QZ_ENC_CODECS_MAX; ++i) {
        s.codecs[i].id = 100 + i;
        snprintf(s.codecs[i].name, sizeof s.codecs[i].name, "codec%u", i);
    }
    return s;
}

const std::string kH264 = "7ad56069-ac73-4f47-8c47-374cb0a6c17e";
const std::string kHevc = "97510684-2908-4dd8-8b2f-bca50a78ff6c";
const std::string kH264Main = "84e606ca-fdac-411a-aa60-b919f543d81e";
const std::string kRegion = "[1,-3,0,0,16,32]";

struct Case {
    const char *name;
    Formatter format;
    std::string expected;
};

uint8_t qpMap[] = {30, 31};

std::string regionsUpTo(uint32_t n)
{
    std::string s;
    for (uint32_t i = 0; i < n; ++i)
        s += (i ? "," : "") + std::string("[1,-3,") + std::to_string(i) + "," + std::to_string(2 * i) + ",16,32]";
    return s;
}

TEST(EncodeDumps, EachRecordGivesItsLine)
{
    QZ_ENC_OPEN_ENCODE_SESSION_PARAMS open{};
    open.version = 0x10101;
    open.deviceType = 1;
    open.device = reinterpret_cast<void *>(0x10);
    open.apiVersion = 0x10100;
    QZ_ENC_CREATE_BITSTREAM_BUFFER bb{};
    bb.version = 0x10101;
    bb.size = 0x1400000;
    bb.buffer = reinterpret_cast<void *>(0xabc0);
    QZ_ENC_LOCK_BITSTREAM lock{};
    lock.version = 0x10101;
    lock.frameIndex = 4;
    lock.reserved0 = 5;
    lock.size = 1234;
    lock.frameKind = 3;
    lock.streamBuffer = reinterpret_cast<void *>(0x1000);
    QZ_ENC_REGISTER_RESOURCE reg{};
    reg.version = 0x10100;
    reg.resourceKind = 2;
    reg.width = 1920;
    reg.height = 1080;
    reg.pitch = 7680;
    reg.bpp = 32;
    reg.resourceToRegister = 17;
    reg.pixelLayout = 2;
    reg.x = 1;
    reg.y = 2;
    reg.regionWidth = 640;
    reg.regionHeight = 480;
    const std::string rcText = "9,2,22,21,23,10000000,15000000,2,1,3,41,42,43,32,31,33,5,";

    const Case cases[] = {
        {"open", of(dump_QZ_ENC_OPEN_ENCODE_SESSION_PARAMS, open), "65793,1,0x10,65792"},
        {"init without config", of(dump_QZ_ENC_INITIALIZE_PARAMS, initRecord(nullptr, QZ_ENC_GUID_CODEC_H264)),
         "65793,1920,1080,60,1,0,"},
        {"init H.264", of(dump_QZ_ENC_INITIALIZE_PARAMS, initRecord(configRecord(), QZ_ENC_GUID_CODEC_H264)),
         "65793,1920,1080,60,1,0,7,150,42,2,1,1," + rcText + kH264Main + ",600,3," + kH264},
        {"init HEVC", of(dump_QZ_ENC_INITIALIZE_PARAMS, initRecord(configRecord(), QZ_ENC_GUID_CODEC_HEVC)),
         "65793,1920,1080,60,1,0,7,150,42,2,1," + rcText + kH264Main + ",600,3," + kHevc},
        {"bitstream buffer", of(dump_QZ_ENC_CREATE_BITSTREAM_BUFFER, bb), "65793,20971520,0xabc0"},
        {"picture, nothing", of(dump_QZ_ENC_PIC_PARAMS, picRecord(0, nullptr, 0)),
         "65793,640,480,0,1,3,0x1000,2,0x2000,[],[],0"},
        {"picture, regions and map", of(dump_QZ_ENC_PIC_PARAMS, picRecord(2, qpMap, 2)),
         "65793,640,480,0,1,3,0x1000,2,0x2000,[" + regionsUpTo(2) + "],[,30,31],2"},
        {"picture, a map size without a map", of(dump_QZ_ENC_PIC_PARAMS, picRecord(0, nullptr, 9)),
         "65793,640,480,0,1,3,0x1000,2,0x2000,[],[],9"},
        {"lock", of(dump_QZ_ENC_LOCK_BITSTREAM, lock), "65793,4,5,1234,3,0x1000,(nil)"},
        {"register", of(dump_QZ_ENC_REGISTER_RESOURCE, reg), "65792,2,1920,1080,7680,32,0x11,(nil),2,1,2,640,480"},
        {"watermark", of(dump_QZ_ENC_WATERMARK_PARAMS, watermarkRecord()),
         "65793,10,20,200,100,-1,0x3000,2,5,(nil),logo,1,2,-1,4,5,6,7"},
        {"status, no codec", of(dump_QZ_ENC_GET_STATUS_PARAMS, statusRecord(0)), "65793,0,"},
        {"status, two codecs", of(dump_QZ_ENC_GET_STATUS_PARAMS, statusRecord(2)),
         "65793,2,[[100,codec0],[101,codec1]]"},
        {"status, count past the array", of(dump_QZ_ENC_GET_STATUS_PARAMS, statusRecord(9)),
         "65793,9,[[100,codec0],[101,codec1],[102,codec2],[103,codec3],[104,codec4]]"},
    };
    for (const Case &c : cases) {
        char buf[4096];
        const int n = c.format(buf, sizeof buf);
        EXPECT_EQ(buf, c.expected) << c.name;
        EXPECT_EQ(n, static_cast<int>(c.expected.size())) << c.name;
    }
}

TEST(EncodeDumps, RegionCountIsBoundedByTheArray)
{
    QZ_ENC_PIC_PARAMS p = picRecord(1000, nullptr, 0);
    char buf[8192];
    dump_QZ_ENC_PIC_PARAMS(&p, buf, sizeof buf);
    EXPECT_EQ(buf, "65793,640,480,0,1,3,0x1000,2,0x2000,[" + regionsUpTo(32) + "],[],0");
}

TEST(EncodeDumps, TextStopsAtTheBuffersSize)
{
    QZ_ENC_WATERMARK_PARAMS w = watermarkRecord();
    strcpy(w.name, "the-logo-of-the-board-maker");
    char full[1024];
    dump_QZ_ENC_WATERMARK_PARAMS(&w, full, sizeof full);
    char buf[64];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(dump_QZ_ENC_WATERMARK_PARAMS(&w, buf, sizeof buf), 63);
    EXPECT_EQ(std::string(buf), std::string(full).substr(0, 63));

    // A later piece that does not fit is cut; nothing after it is added.
    QZ_ENC_PIC_PARAMS p = picRecord(32, qpMap, 2);
    char pic[80];
    dump_QZ_ENC_PIC_PARAMS(&p, pic, sizeof pic);
    EXPECT_EQ(strlen(pic), 79u);
    EXPECT_EQ(std::string(pic).find("[,30"), std::string::npos);
}

TEST(EncodeDumps, NamesStayInsideTheirFields)
{
    QZ_ENC_WATERMARK_PARAMS w = watermarkRecord();
    memset(w.name, 'n', sizeof w.name); // no terminator in the field
    char buf[1024];
    dump_QZ_ENC_WATERMARK_PARAMS(&w, buf, sizeof buf);
    EXPECT_NE(std::string(buf).find(",(nil)," + std::string(256, 'n') + ",1,2,-1,"), std::string::npos) << buf;

    QZ_ENC_GET_STATUS_PARAMS s = statusRecord(1);
    memset(s.codecs[0].name, 'c', sizeof s.codecs[0].name);
    dump_QZ_ENC_GET_STATUS_PARAMS(&s, buf, sizeof buf);
    EXPECT_EQ(buf, "65793,1,[[100," + std::string(128, 'c') + "]]");
}

TEST(EncodeDumps, NothingWithoutRecordBufferOrSpace)
{
    const QZ_ENC_LOCK_BITSTREAM lock{};
    char buf[16] = "untouched";
    EXPECT_EQ(dump_QZ_ENC_LOCK_BITSTREAM(nullptr, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(dump_QZ_ENC_LOCK_BITSTREAM(&lock, buf, 0), 0);
    EXPECT_EQ(dump_QZ_ENC_LOCK_BITSTREAM(&lock, buf, -4), 0);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(dump_QZ_ENC_LOCK_BITSTREAM(&lock, nullptr, 16), 0);
    EXPECT_EQ(dump_QZ_ENC_LOCK_BITSTREAM(&lock, buf, 1), 0);
    EXPECT_STREQ(buf, "");
}

} // namespace
