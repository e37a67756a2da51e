/* A client of the encode API written in C, as clients that load the library at run time are:
 * the public header compiles as C, its layout holds here too, and the entries work through the
 * function list. usage: c_client LIBRARY */
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "qzenc_api.h"

static int failures;

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            printf("FAIL %s:%d: %s\n", __FILE__, __LINE__, #cond);                                                     \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

struct pin {
    const char *name;
    size_t actual, expected;
};

#define PIN(expr, value)                                                                                               \
    {                                                                                                                  \
#expr, (expr), (value)                                                                                         \
    }

static const struct pin pins[] = {
    PIN(sizeof(QZ_ENC_API_FUNCTION_LIST), 688),
    PIN(offsetof(QZ_ENC_API_FUNCTION_LIST, qzEncCreateHandle), 8),
    PIN(offsetof(QZ_ENC_API_FUNCTION_LIST, qzEncSetWatermark), 168),
    PIN(sizeof(QZ_ENC_OPEN_ENCODE_SESSION_PARAMS), 1560),
    PIN(offsetof(QZ_ENC_OPEN_ENCODE_SESSION_PARAMS, apiVersion), 16),
    PIN(sizeof(QZ_ENC_INITIALIZE_PARAMS), 1584),
    PIN(offsetof(QZ_ENC_INITIALIZE_PARAMS, config), 24),
    PIN(offsetof(QZ_ENC_INITIALIZE_PARAMS, codecId), 32),
    PIN(sizeof(QZ_ENC_CONFIG), 6760),
    PIN(offsetof(QZ_ENC_CONFIG, codecConfig.h264.entropyCoding), 16),
    PIN(offsetof(QZ_ENC_CONFIG, codecConfig.hevc.refCount), 16),
    PIN(offsetof(QZ_ENC_CONFIG, rc), 2056),
    PIN(offsetof(QZ_ENC_CONFIG, rc.quality), 2120),
    PIN(offsetof(QZ_ENC_CONFIG, profileId), 3664),
    PIN(offsetof(QZ_ENC_CONFIG, ipPeriod), 3684),
    PIN(sizeof(QZ_ENC_PRESET_CONFIG), 6768),
    PIN(offsetof(QZ_ENC_RECONFIGURE_PARAMS, resetEncoder), 1592),
    PIN(offsetof(QZ_ENC_RECONFIGURE_PARAMS, forceIDR), 1596),
    PIN(sizeof(QZ_ENC_PIC_PARAMS), 2376),
    PIN(offsetof(QZ_ENC_PIC_PARAMS, inputHandle), 40),
    PIN(offsetof(QZ_ENC_PIC_PARAMS, regions), 52),
    PIN(offsetof(QZ_ENC_PIC_PARAMS, regions[1].qp), 80),
    PIN(offsetof(QZ_ENC_PIC_PARAMS, qpMap), 824),
    PIN(offsetof(QZ_ENC_PIC_PARAMS, qpMapSize), 832),
    PIN(sizeof(QZ_ENC_LOCK_BITSTREAM), 1576),
    PIN(offsetof(QZ_ENC_LOCK_BITSTREAM, data), 32),
    PIN(sizeof(QZ_ENC_REGISTER_RESOURCE), 1600),
    PIN(offsetof(QZ_ENC_REGISTER_RESOURCE, resourceToRegister), 24),
    PIN(offsetof(QZ_ENC_REGISTER_RESOURCE, regionHeight), 56),
    PIN(sizeof(QZ_ENC_CREATE_BITSTREAM_BUFFER), 784),
    PIN(offsetof(QZ_ENC_MAP_INPUT_RESOURCE, mapped), 16),
    PIN(sizeof(QZ_ENC_WATERMARK_PARAMS), 696),
    PIN(offsetof(QZ_ENC_WATERMARK_PARAMS, name), 48),
    PIN(offsetof(QZ_ENC_WATERMARK_PARAMS, reserved2), 304),
    PIN(sizeof(QZ_ENC_GET_STATUS_PARAMS), 688),
    PIN(offsetof(QZ_ENC_GET_STATUS_PARAMS, codecs[1].name), 152),
    PIN(offsetof(QZ_ENC_RAW_INPUT_PARAMS, surface), 24),
    PIN(sizeof(QZ_ENC_GUID), 16),
};

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    for (size_t i = 0; i < sizeof pins / sizeof pins[0]; ++i)
        if (pins[i].actual != pins[i].expected) {
            printf("FAIL %s is %zu, not %zu\n", pins[i].name, pins[i].actual, pins[i].expected);
            ++failures;
        }

    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        printf("FAIL dlopen: %s\n", dlerror());
        return 1;
    }
    int32_t (*create)(QZ_ENC_API_FUNCTION_LIST *) = NULL;
    void *symbol = dlsym(lib, "qzEncodeAPICreateInstance");
    memcpy(&create, &symbol, sizeof create); /* ISO C has no cast from an object pointer */
    CHECK(create != NULL);
    if (!create)
        return 1;

    QZ_ENC_API_FUNCTION_LIST list;
    memset(&list, 0, sizeof list);
    list.version = 0x10102;
    CHECK(create(&list) == QZ_ENC_ERR_INVALID_VERSION);
    CHECK(list.qzEncCreateHandle == NULL);
    list.version = QZ_ENC_API_VERSION;
    CHECK(create(&list) == QZ_ENC_SUCCESS);
    CHECK(list.qzEncSetWatermark != NULL);

    QZ_ENC_HANDLE enc = NULL;
    CHECK(list.qzEncCreateHandle(&enc, NULL) == 0 && enc != NULL);
    QZ_ENC_OPEN_ENCODE_SESSION_PARAMS open;
    memset(&open, 0, sizeof open);
    open.version = QZ_ENC_API_VERSION;
    open.deviceType = 1;
    open.apiVersion = 0x10100;
    CHECK(list.qzEncOpenEncodeSession(enc, &open) == 0);

    uint32_t count = 0;
    QZ_ENC_GUID guids[2];
    CHECK(list.qzEncGetEncodeGUIDCount(enc, &count) == 0 && count == 2);
    CHECK(list.qzEncGetEncodeGUIDs(enc, guids, 2, &count) == 0 && count == 2);
    CHECK(memcmp(&guids[0], &qzEncGuidTable[QZ_ENC_GUID_CODEC_H264], sizeof guids[0]) == 0);
    CHECK(memcmp(&guids[1], &qzEncGuidTable[QZ_ENC_GUID_CODEC_HEVC], sizeof guids[1]) == 0);

    static QZ_ENC_PRESET_CONFIG preset;
    preset.version = preset.presetConfig.version = QZ_ENC_API_VERSION;
    CHECK(list.qzEncGetEncodePresetConfig(enc, qzEncGuidTable[QZ_ENC_GUID_CODEC_H264],
                                          qzEncGuidTable[QZ_ENC_GUID_PRESET_HIGH_RATE], &preset) == 0);
    CHECK(preset.presetConfig.rc.targetBitrate == 12000000 && preset.presetConfig.rc.peakBitrate == 20000000);
    CHECK(preset.presetConfig.rc.qpHigh[QZ_ENC_QP_I] == 30);
    CHECK(memcmp(&preset.presetConfig.profileId, &qzEncGuidTable[QZ_ENC_GUID_H264_PROFILE_MAIN], 16) == 0);
    CHECK(list.qzEncGetEncodePresetConfig(enc, qzEncGuidTable[QZ_ENC_GUID_CODEC_HEVC],
                                          qzEncGuidTable[QZ_ENC_GUID_PRESET_12], &preset) == QZ_ENC_ERR_UNSUPPORTED);

    /* The dumps are exported too. */
    int (*dump)(const QZ_ENC_OPEN_ENCODE_SESSION_PARAMS *, char *, int) = NULL;
    symbol = dlsym(lib, "dump_QZ_ENC_OPEN_ENCODE_SESSION_PARAMS");
    memcpy(&dump, &symbol, sizeof dump);
    CHECK(dump != NULL);
    if (dump) {
        char text[128];
        CHECK(dump(&open, text, sizeof text) > 0);
        CHECK(strcmp(text, "65793,1,(nil),65792") == 0);
    }

    CHECK(list.qzEncDestroyEncoder(enc) == 0);
    CHECK(list.qzEncDestroyHandle(enc, NULL) == 0);
    dlclose(lib);
    printf("%s: %d failures\n", argv[0], failures);
    return failures ? 1 : 0;
}
