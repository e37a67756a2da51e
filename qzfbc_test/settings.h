// What qzfbc_test's threads share (one record owned by main) and what each output owns.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <vector>

#include "qzenc_api.h"
#include "qzfbc_api.h"
#include "qzfbc_test/options.h"

constexpr int QZFBC_TEST_OVERLAY_MAX = 8;
constexpr int QZFBC_TEST_ID_LIST_MAX = 16;
constexpr int QZFBC_TEST_ROI_MAX = 64;

struct QZFBC_TEST_OVERLAY {
    uint32_t x, y, width, height, zorder;
    char path[128];
};

struct QZFBC_TEST_ROI_RECT {
    uint32_t x, y, width, height;
};

struct _QZFBC_TEST_SETTINGS {
    void *libraryHandle;
    int32_t fps;
    int32_t printInterval;
    qzfbcOptionList *options;
    uint32_t frames;
    int32_t runCount;
    int32_t vblank;
    char output[64];
    int32_t truncateOutput;
    FILE *inputFile;
    uint8_t *inputMemory;
    uint64_t inputMemoryOffset;
    uint64_t inputMemorySize;
    char input[128];
    int32_t width, height, format;
    int32_t cropX, cropY, cropWidth, cropHeight, inputWidth, inputHeight;
    char profile[64];
    int32_t level;
    int32_t overlayCount;
    QZFBC_TEST_OVERLAY overlays[QZFBC_TEST_OVERLAY_MAX];
    int32_t skipEnc;
    int32_t roiCount;
    int32_t idrList[QZFBC_TEST_ID_LIST_MAX];
    int32_t idrCount;
    int32_t resetList[QZFBC_TEST_ID_LIST_MAX];
    int32_t resetCount;
    QZFBC_TEST_ROI_RECT roiRects[QZFBC_TEST_ROI_MAX];
    int32_t roiQp[QZFBC_TEST_ROI_MAX];
    union {
        QZ_FBC_API_FUNCTION_LIST captureList;
        uint8_t captureListReserved[624];
    };
    int32_t capType;
    int32_t monitor;
    std::vector<int32_t> screens;
    uint8_t **diffMap; // the session's pointer to its change map
    uint32_t diffMapColumns, diffMapRows;
    int32_t rc;
    uint8_t *qpMap;
    uint32_t qpMapSize;
    int32_t constQp;
    int32_t device;
    union {
        QZ_ENC_API_FUNCTION_LIST encodeList;
        uint8_t encodeListReserved[688];
    };
    int32_t codec;
    int32_t repeatHeaders;

    // Outputs reading one input file take their frames in turn; the first frame that needs the
    // shared QP map makes it.
    std::mutex inputLock;
    std::mutex qpMapLock;
};

struct _QZFBC_TEST_DATA {
    _QZFBC_TEST_SETTINGS *settings;
    FILE *outputFile;
    char outputPath[128];
    QZFBC_SESSION_HANDLE *captureHandle;
    int32_t screen;
    struct {
        int32_t x, y, width, height;
    } region;
    int32_t screenWidth, screenHeight;
    QZ_ENC_HANDLE encoder;
    void *bitstream;
    QZ_ENC_PRESET_CONFIG encodeConfig;
    QZ_ENC_GUID codecId;
    bool sessionMade;  // the capture session was asked for (a failed one is cleared too)
    bool encodeOpened; // the encode session was opened (the encoder can be destroyed)
    bool failed;       // the output's thread ended on an error
};

// Bytes of one raw input frame; 0 for a format without a known size.
uint64_t input_frame_size(int32_t format, int32_t width, int32_t height);

int init_capture(_QZFBC_TEST_DATA *data);
int _init_encode(_QZFBC_TEST_DATA *data);
void _process_screen(_QZFBC_TEST_DATA *data);
int _deinit_screen(_QZFBC_TEST_DATA *data);
