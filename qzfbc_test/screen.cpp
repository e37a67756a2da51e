// One output of qzfbc_test: capture and encoder set-up, the frame loop of its thread, tear-down.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "qz_unique_fd.h"
#include "qzfbc_test/helpers.h"
#include "qzfbc_test/settings.h"

namespace {

constexpr uint32_t recordVersion = 0x10101;
// Goes into the record of qzEncRegisterResource; the other records that carry a version here use
// recordVersion.
constexpr uint32_t registerVersion = 0x10100;
// 20 MiB, allocated once per output and reused for each encoded frame.
constexpr uint32_t bitstreamSize = 0x1400000;
// Attempts are one second apart, so a display that keeps changing holds init_capture for about 59
// seconds.
constexpr int sessionAttempts = 60;
// Counts the tries after the first, so one frame gets up to six encode calls.
constexpr int encodeRetries = 5;
constexpr uint32_t grabTimeoutMs = 8;
// An encoder that fails every frame, even after its resets, would keep the loop busy for ever.
constexpr int maxDroppedInARow = 16;

// Yields 0 while no full millisecond has passed, which avoids a division by zero on the first
// frame. Bits per millisecond equal kilobits per second, so bit rates need no further scaling.
double per_ms(double amount, uint64_t elapsedMs)
{
    return elapsedMs ? amount / (double)elapsedMs : 0.0;
}

// An interval of 30 reports frames 0, 30, 60 and so on; zero or a negative interval reports frame
// 0 alone.
bool due(uint64_t frame, int32_t interval)
{
    return interval > 0 ? frame % (uint64_t)interval == 0 : frame == 0;
}

// Asks the encoder for the number of codecs, then for the codecs themselves, and returns 0 if the
// wanted one is among them. A failed query and a missing codec both give -1.
int validateEncodeGUID(QZ_ENC_HANDLE encoder, const QZ_ENC_API_FUNCTION_LIST &enc, const QZ_ENC_GUID &codec)
{
    uint32_t count = 0;
    int status = enc.qzEncGetEncodeGUIDCount(encoder, &count);
    if (status != 0) {
        printf("Failed to query number of supported codecs, status = %d\n", status);
        return -1;
    }
    std::unique_ptr<QZ_ENC_GUID[]> guids(new (std::nothrow) QZ_ENC_GUID[count ? count : 1]());
    if (!guids) {
        printf("Failed to allocate GUID array, status = %d\n", status);
        return -1;
    }
    uint32_t found = 0;
    status = enc.qzEncGetEncodeGUIDs(encoder, guids.get(), count, &found);
    if (status != 0) {
        printf("Failed to query supported codecs, status = %d\n", status);
        return -1;
    }
    // The loop stops at the smaller of the number reported and the number allocated, so a larger
    // second answer cannot lead past the array.
    for (uint32_t i = 0; i < found && i < count; ++i)
        if (memcmp(&guids[i], &codec, sizeof codec) == 0)
            return 0;
    return -1;
}

// "<stem>_<index><ext>"; the extension starts at the last dot of the file name, not of a directory.
int output_path(_QZFBC_TEST_DATA *data)
{
    // For screen 1, "/tmp/a.b/out.h265" becomes "/tmp/a.b/out_1.h265". "/tmp/a.b/out" is refused,
    // because the search starts after the last slash and finds no dot there.
    const char *output = data->settings->output;
    const char *slash = strrchr(output, '/');
    const char *dot = strrchr(slash ? slash + 1 : output, '.');
    if (!dot) {
        printf("error input file name.\n");
        return -95;
    }
    char suffix[16];
    snprintf(suffix, sizeof suffix, "_%d%s", data->screen, dot);
    // The precision dot - output copies the directories and the stem without the extension, which
    // suffix brings back after the index.
    snprintf(data->outputPath, sizeof data->outputPath, "%.*s%s", (int)(dot - output), output, suffix);
    return 0;
}

// guid is an index into qzEncGuidTable, not the identifier itself.
struct ProfileWord {
    const char *word;
    int guid;
};

// The codecs need separate tables because "main" stands for a different profile in each. "auto"
// has no row here, so with HEVC it leaves the preset's profile in place.
constexpr ProfileWord hevcProfiles[] = {
    {"main", QZ_ENC_GUID_HEVC_PROFILE_MAIN},
    {"main10", QZ_ENC_GUID_HEVC_PROFILE_MAIN10},
    {"main444", QZ_ENC_GUID_HEVC_PROFILE_MAIN444},
};
constexpr ProfileWord h264Profiles[] = {
    {"auto", QZ_ENC_GUID_PROFILE_AUTO},          {"baseline", QZ_ENC_GUID_H264_PROFILE_BASELINE},
    {"main", QZ_ENC_GUID_H264_PROFILE_MAIN},     {"high", QZ_ENC_GUID_H264_PROFILE_HIGH},
    {"high10", QZ_ENC_GUID_H264_PROFILE_HIGH10},
};

// A word that is not in the table changes nothing, and profileId keeps the preset's value.
template <size_t N>
void pick_profile(QZ_ENC_CONFIG *config, const char *word, const ProfileWord (&table)[N])
{
    for (const ProfileWord &row : table)
        if (strcmp(word, row.word) == 0)
            config->profileId = qzEncGuidTable[row.guid];
}

// The options given on the command line override the preset's values.
void apply_options(_QZFBC_TEST_SETTINGS *s, QZ_ENC_CONFIG *config)
{
    // Each read passes the present value as the fallback, so config has to be filled from the
    // preset before this runs, and the encoder initialized after it.
    const qzfbcOptionList *o = s->options;
    QZ_ENC_RC_PARAMS &rc = config->rc;
    rc.rcMode = option_number(o, "rc", rc.rcMode);
    // The mode is kept in the settings as well, where _process_screen checks it to decide whether
    // a frame needs a QP map.
    s->rc = rc.rcMode;
    rc.targetBitrate = (uint32_t)option_number(o, "bitrate", (int)rc.targetBitrate);
    rc.peakBitrate = (uint32_t)option_number(o, "max-bitrate", (int)rc.peakBitrate);
    config->idrInterval = (uint32_t)option_number(o, "gop", (int)config->idrInterval);
    // Writes the same field as "gop" and falls back to what that left, so with "--gop 60
    // --idr-period 30" the result is 30.
    config->idrInterval = (uint32_t)option_number(o, "idr-period", (int)config->idrInterval);
    // intraPeriod sits at the same place in both codec blocks.
    config->codecConfig.h264.intraPeriod =
        (uint32_t)option_number(o, "intra-period", (int)config->codecConfig.h264.intraPeriod);
    config->ipPeriod = option_number(o, "ip-period", config->ipPeriod);
    rc.quality = (uint16_t)option_number(o, "quality", rc.quality);
    rc.qpLow[QZ_ENC_QP_I] = (uint32_t)option_number(o, "min-qp", (int)rc.qpLow[QZ_ENC_QP_I]);
    rc.qpHigh[QZ_ENC_QP_I] = (uint32_t)option_number(o, "max-qp", (int)rc.qpHigh[QZ_ENC_QP_I]);
    rc.qpStart[QZ_ENC_QP_I] = (uint32_t)option_number(o, "init-qp", (int)rc.qpStart[QZ_ENC_QP_I]);
    // One value serves all entries of fixedQp. The copy in constQp is also what init_qp_map fills
    // its map with.
    if (get_option(o, "const-qp")) {
        s->constQp = option_number(o, "const-qp", 0);
        for (uint32_t &qp : rc.fixedQp)
            qp = (uint32_t)s->constQp;
    }
    if (const char *v = get_option(o, "profile"))
        snprintf(s->profile, sizeof s->profile, "%s", v);

    if (s->codec == 1) {
        pick_profile(config, s->profile, hevcProfiles);
        config->codecConfig.hevc.level = (uint32_t)s->level;
    } else if (s->codec == 0) {
        pick_profile(config, s->profile, h264Profiles);
        config->codecConfig.h264.level = (uint32_t)s->level;
        config->codecConfig.h264.entropyCoding = strcmp(s->profile, "baseline") == 0 ? 2 : 1;
    }
}

// "[x,y,w,h,zorder,path,]" watermarks; one counts only when all six fields were read.
void parse_overlays(_QZFBC_TEST_SETTINGS *s)
{
    // Starting from zero keeps a repeated call from adding the same watermarks twice.
    s->overlayCount = 0;
    const char *text = get_option(s->options, "overlay");
    if (!text)
        return;
    printf("overlay: %s\n", text);
    // Any '[' starts a new attempt, so text between entries is skipped and a malformed entry does
    // not stop those after it.
    for (const char *p = strchr(text, '['); p; p = strchr(p + 1, '[')) {
        puts(p);
        if (s->overlayCount >= QZFBC_TEST_OVERLAY_MAX) {
            printf("overlay: more than %d watermarks, the rest is ignored\n", QZFBC_TEST_OVERLAY_MAX);
            break;
        }
        // The slot is filled before the entry is known to be complete. The count moves on only
        // after six fields; otherwise the slot is cleared and the next entry uses it again.
        QZFBC_TEST_OVERLAY &ov = s->overlays[s->overlayCount];
        // "[10,20,64,32,0,logo.rgba,]" gives six conversions. The path takes up to 127 characters
        // other than a comma, plus a NUL, so the field needs 128 bytes. The closing ",]" does not
        // affect the count.
        if (sscanf(p, "[%u,%u,%u,%u,%u,%127[^,],]", &ov.x, &ov.y, &ov.width, &ov.height, &ov.zorder, ov.path) == 6)
            ++s->overlayCount;
        else
            ov = {};
    }
}

// Maps the registration and checks that it still carries this very descriptor. True means the
// caller still has to close it; a failed mapping counts as false, as if the encoder had taken it.
bool still_registered(const QZ_ENC_API_FUNCTION_LIST &enc, QZ_ENC_HANDLE encoder, void *handle, int fd)
{
    QZ_ENC_MAP_INPUT_RESOURCE map{};
    map.version = recordVersion;
    map.resourceHandle = handle;
    return enc.qzEncMapInputResource(encoder, &map) == 0 && map.type == QZ_ENC_RESOURCE_TYPE_DMABUF &&
           map.mapped == (uint64_t)fd;
}

int init_qp_map(_QZFBC_TEST_SETTINGS *s, uint32_t width, uint32_t height)
{
    // Checking and building under one lock means that concurrent callers get a single map. The
    // size arguments matter just for the call that builds it.
    std::lock_guard<std::mutex> lock(s->qpMapLock);
    if (s->qpMap)
        return 0;
    const uint32_t block = s->codec != 0 ? 64 : 16;
    // One byte per block, with partial blocks rounded up. 1920x1080 gives 120 x 68 = 8160 bytes
    // with 16-pixel blocks and 30 x 17 = 510 with 64-pixel ones.
    const uint64_t size = (uint64_t)((width + block - 1) / block) * ((height + block - 1) / block);
    // A larger product would not fit the 32-bit qpMapSize, and an empty one would give the encoder
    // a map without entries.
    if (size == 0 || size > UINT32_MAX)
        return -1;
    s->qpMap = static_cast<uint8_t *>(malloc(size));
    if (!s->qpMap)
        return -1;
    memset(s->qpMap, s->constQp, size);
    s->qpMapSize = (uint32_t)size;
    return 0;
}

// One frame of raw input: from the preloaded bytes or the file, which rewinds at its end. The
// caller holds the input lock. False on a read error, or when a rewound file gives nothing (it
// shrank to empty while running), so that the loop ends instead of spinning.
bool read_input_frame(_QZFBC_TEST_SETTINGS *s, uint8_t *frame, uint64_t frameSize)
{
    // Clearing first means that a short read at the end of the file leaves zeros in the rest of
    // the frame, not bytes of the frame before.
    memset(frame, 0, frameSize);
    if (s->inputMemory) {
        // A tail shorter than a frame is skipped: with 10.5 frames loaded, the eleventh call
        // starts at offset 0 again. The memory must hold at least one whole frame, since the copy
        // after the wrap is not checked again.
        if (s->inputMemoryOffset + frameSize > s->inputMemorySize)
            s->inputMemoryOffset = 0;
        memcpy(frame, s->inputMemory + s->inputMemoryOffset, frameSize);
        s->inputMemoryOffset += frameSize;
        return true;
    }
    // rewound turns true after the first pass, which limits each call to one rewind.
    for (bool rewound = false;; rewound = true) {
        if (fread(frame, 1, frameSize, s->inputFile) != 0)
            return true;
        // This must come before rewind, which clears the stream's error flag and would make a read
        // error look like the end of the file.
        if (ferror(s->inputFile)) {
            printf("\nunable to read input file %s: %s\n", s->input, strerror(errno));
            return false;
        }
        if (rewound) {
            printf("\ninput file %s gives no frame after a rewind\n", s->input);
            return false;
        }
        printf("\rseek to 0");
        rewind(s->inputFile);
        fflush(s->inputFile);
    }
}

// One frame's stream into the output file, wrapping to its start at an IDR frame once it has grown
// to the truncate size. False when the file takes the bytes only partly or not at all (errno set).
bool write_output(_QZFBC_TEST_DATA *data, const QZ_ENC_LOCK_BITSTREAM &lock)
{
    const _QZFBC_TEST_SETTINGS *s = data->settings;
    // Waiting for an IDR frame lets a decoder start at the beginning of the file after a wrap. The
    // file is not shortened, so older bytes beyond the write position stay until they are
    // overwritten.
    if (s->truncateOutput > 0 && lock.frameKind == QZ_ENC_PIC_TYPE_IDR &&
        _get_file_size(data->outputPath) >= (uint64_t)s->truncateOutput) {
        if (fseek(data->outputFile, 0, SEEK_SET) != 0 || fflush(data->outputFile) != 0)
            return false;
        printf("\noutput file >= %d bytes, wrap around\n", s->truncateOutput);
    }
    if (lock.data && lock.size && fwrite(lock.data, 1, lock.size, data->outputFile) != lock.size)
        return false;
    // Flushing per frame brings a full disk to light at the frame that hit it, and keeps the size
    // on disk current for the truncate check.
    return fflush(data->outputFile) == 0;
}

// Watermark images are read on the first frame only; a file that fails stops the list.
void set_watermarks(_QZFBC_TEST_DATA *data)
{
    _QZFBC_TEST_SETTINGS *s = data->settings;
    for (int i = 0; i < s->overlayCount; ++i) {
        const QZFBC_TEST_OVERLAY &ov = s->overlays[i];
        FILE *f = fopen(ov.path, "rb");
        if (!f) {
            printf("Failed to open the %d watermark %d\n", i, s->overlayCount);
            return;
        }
        // Four bytes per pixel, so a 64x32 image needs exactly 8192 bytes; a shorter file is
        // rejected, and extra bytes are ignored.
        const uint64_t bytes = (uint64_t)ov.width * ov.height * 4u;
        // The side limit caps the allocation at 16384 x 16384 x 4 bytes, or 1 GiB. Asking for at
        // least one byte makes a null pointer mean failure even for an empty image.
        uint8_t *image =
            ov.width <= 16384 && ov.height <= 16384 ? static_cast<uint8_t *>(malloc(bytes ? bytes : 1)) : nullptr;
        const bool read = image && fread(image, 1, bytes, f) == bytes;
        fclose(f);
        if (!read) {
            free(image);
            printf("Failed to read Watermark data\n");
            return;
        }
        QZ_ENC_WATERMARK_PARAMS wm{};
        wm.version = recordVersion;
        wm.x = ov.x;
        wm.y = ov.y;
        wm.width = ov.width;
        wm.height = ov.height;
        wm.zorder = ov.zorder;
        wm.id = (uint32_t)i;
        wm.rgba = image;
        // A watermark the encoder refuses is reported and the loop goes on, unlike a file that
        // cannot be read.
        if (const int status = s->encodeList.qzEncSetWatermark(data->encoder, &wm); status != 0)
            printf("Failed to qzEncSetWatermark, status = %d\n", status);
        free(image);
    }
}

} // namespace

// Bytes in one raw frame, or 0 for a size or format that is not supported. For 1920x1080, format 1
// gives 3110400 and formats 2 to 4 give 8294400.
uint64_t input_frame_size(int32_t format, int32_t width, int32_t height)
{
    if (width <= 0 || height <= 0)
        return 0;
    // Widening before the multiplication keeps large frames from overflowing 32 bits.
    const uint64_t pixels = (uint64_t)width * (uint64_t)height;
    switch (format) {
    case 1:
        return pixels * 3 / 2;
    case 2:
    case 3:
    case 4:
        return pixels * 4;
    default:
        return 0;
    }
}

// Connects to the capture library, picks the output numbered data->screen, opens a session on it
// and sets up the grab. A failure returns -1 and leaves what was made in data, where
// _deinit_screen finds and releases it.
int init_capture(_QZFBC_TEST_DATA *data)
{
    _QZFBC_TEST_SETTINGS *s = data->settings;
    const QZ_FBC_API_FUNCTION_LIST &fbc = s->captureList;

    QZ_FBC_CREATE_HANDLE_PARAMS create{};
    create.version = recordVersion;
    int status = fbc.qzFBCCreateHandle(&data->captureHandle, &create);
    if (status != 0) {
        // Null tells _deinit_screen that there is no handle to destroy.
        data->captureHandle = nullptr;
        printf("qzFBCCreateHandle fail %d\n", status);
        return -1;
    }

    auto info = std::make_unique<QZ_FBC_GET_STATUS_PARAMS>();
    info->version = recordVersion;
    if (fbc.qzFBCGetStatus(data->captureHandle, info.get()) != 0) {
        printf("qzFBCGetStatus fail\n");
        return -1;
    }
    if (info->captureReady == 0) {
        printf("It is not possible to create a capture session on this system.\n");
        return -1;
    }
    // Limits the reported number to the length of the outputs array, which bounds both the listing
    // and the check of the screen index.
    const uint32_t outputs = info->outputNum < QZ_FBC_OUTPUT_MAX ? info->outputNum : QZ_FBC_OUTPUT_MAX;
    for (uint32_t i = 0; i < outputs; ++i) {
        const QZ_FBC_OUTPUT &out = info->outputs[i];
        printf("output id %u\n", out.outputId);
        // The precision stops at the end of the array, so a name that fills it without a NUL still
        // prints correctly.
        printf("output name %.*s\n", (int)sizeof out.name, out.name);
        printf("output region in screen: %u,%u %ux%u\n", out.x, out.y, out.width, out.height);
    }
    // The cast turns a negative screen into a huge number, so one comparison rejects both ends.
    // With 2 outputs, 0 and 1 pass.
    if ((uint32_t)data->screen >= outputs) {
        printf("screen %d is not an output of this display (%u outputs)\n", data->screen, outputs);
        return -1;
    }
    const QZ_FBC_OUTPUT &out = info->outputs[data->screen];
    // Coordinates are relative to the output, so the region starts at 0,0 and covers all of it.
    data->region = {0, 0, (int32_t)out.width, (int32_t)out.height};
    data->screenWidth = (int32_t)out.width;
    data->screenHeight = (int32_t)out.height;

    QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS session{};
    session.version = recordVersion;
    session.captureType = s->capType;
    session.outputSelection = QZ_FBC_OUTPUT_SELECT_BY_ID;
    session.outputId = out.outputId;
    session.cropX = data->region.x;
    session.cropY = data->region.y;
    session.cropWidth = data->region.width;
    session.cropHeight = data->region.height;
    session.flags = 1;
    session.fps = (uint32_t)s->fps;
    // Set before the attempt, so _deinit_screen also asks for the session to be destroyed when its
    // creation failed.
    data->sessionMade = true;
    for (int attempt = 1;; ++attempt) {
        status = fbc.qzFBCCreateCaptureSession(data->captureHandle, &session);
        // Only a changed display is worth another try; success and other errors leave at once.
        // Leaving on the last attempt also skips a pointless sleep.
        if (status != QZ_FBC_ERR_DISPLAY_CHANGED || attempt == sessionAttempts)
            break;
        sleep(1);
    }
    if (status != 0) {
        printf("qzFBCCreateCaptureSession fail, status=%d\n", status);
        return -1;
    }

    // Cleared first, so that a set-up without a diff map cannot leave _process_screen reading an
    // earlier one.
    s->diffMap = nullptr;
    s->diffMapColumns = s->diffMapRows = 0;
    QZ_FBC_SETUP_PARAMS setup{};
    setup.version = recordVersion;
    if (s->capType == QZ_FBC_CAPTURE_TO_DRM) {
        printf("QZ_FBC_CAPTURE_TO_DRM\n");
        setup.withDiffMap = QZ_FBC_DIFFMAP_NONE;
        setup.diffMapScalingFactor = 0x0010000a;
    } else if ((s->capType & (QZ_FBC_CAPTURE_TO_SYS | QZ_FBC_CAPTURE_TO_GL)) == 0) {
        printf("not support the capture type:0x%x\n", (unsigned)s->capType);
        return -1;
    } else {
        setup.withDiffMap = QZ_FBC_DIFFMAP_BOX_SIZE;
        setup.diffMapScalingFactor = 16;
    }
    status = fbc.qzFBCSetUp(data->captureHandle, &setup);
    if (status != 0) {
        printf("qzFBCSetUp fail %d\n", status);
        return -1;
    }
    if (setup.diffMap) {
        s->diffMap = setup.diffMap;
        s->diffMapColumns = setup.diffMapColumns;
        s->diffMapRows = setup.diffMapRows;
    }
    return 0;
}

// Opens the output file and brings the encoder up step by step: handle, session, codec check,
// preset, options, initialization, stream buffer. Each step needs those before it. An error
// returns at once, with the finished steps recorded in data for _deinit_screen.
int _init_encode(_QZFBC_TEST_DATA *data)
{
    _QZFBC_TEST_SETTINGS *s = data->settings;
    const QZ_ENC_API_FUNCTION_LIST &enc = s->encodeList;

    if (int rc = output_path(data); rc != 0)
        return rc;
    printf("opening output file %s\n", data->outputPath);
    // A missing output file is not an error here: frames are still encoded and measured, and
    // _process_screen skips the writing.
    data->outputFile = fopen(data->outputPath, "wb");
    if (!data->outputFile)
        printf("no output file\n");

    int status = enc.qzEncCreateHandle(&data->encoder, nullptr);
    if (status != 0) {
        data->encoder = nullptr;
        printf("Failed to qzEncCreateHandle, status = %d\n", status);
        return -1;
    }
    QZ_ENC_GET_STATUS_PARAMS encStatus{};
    encStatus.version = recordVersion;
    status = enc.qzEncGetStatus(data->encoder, &encStatus);
    if (status != 0) {
        printf("Failed to qzEncGetStatus, status = %d\n", status);
        return -1;
    }
    QZ_ENC_OPEN_ENCODE_SESSION_PARAMS open{};
    open.version = recordVersion;
    open.deviceType = 1;
    // The field is a pointer, but it carries the device index as a number, not an address.
    open.device = reinterpret_cast<void *>((intptr_t)s->device);
    open.apiVersion = 0x10100;
    status = enc.qzEncOpenEncodeSession(data->encoder, &open);
    if (status != 0) {
        printf("Failed to open an encoder session, status = %d\n", status);
        return -1;
    }
    // Recorded only after success, because _deinit_screen destroys the encoder just for a session
    // that was opened.
    data->encodeOpened = true;

    data->codecId = qzEncGuidTable[s->codec != 0 ? QZ_ENC_GUID_CODEC_HEVC : QZ_ENC_GUID_CODEC_H264];
    if (validateEncodeGUID(data->encoder, enc, data->codecId) != 0) {
        printf("validateEncodeGUID fail\n");
        return -1;
    }

    auto preset = std::make_unique<QZ_ENC_PRESET_CONFIG>();
    preset->version = recordVersion;
    // The nested configuration is a record with a version of its own, so both levels are stamped.
    preset->presetConfig.version = recordVersion;
    status = enc.qzEncGetEncodePresetConfig(data->encoder, data->codecId, qzEncGuidTable[QZ_ENC_GUID_PRESET_DEFAULT],
                                            preset.get());
    if (status != 0) {
        printf("Failed to obtain preset settings, status = %d\n", status);
        return -1;
    }
    apply_options(s, &preset->presetConfig);
    parse_overlays(s);
    // The configuration has to outlive this function: init.config and the later reconfigure in
    // _process_screen point at this copy, while preset is freed on return.
    data->encodeConfig = *preset;
    s->repeatHeaders = option_number(s->options, "repeat-headers", 0);

    QZ_ENC_INITIALIZE_PARAMS init{};
    init.version = recordVersion;
    // An open input file selects file mode, where the encoded picture has the size of the crop;
    // otherwise it has that of the captured region.
    init.width = (uint32_t)(s->inputFile ? s->cropWidth : data->region.width);
    init.height = (uint32_t)(s->inputFile ? s->cropHeight : data->region.height);
    init.fpsNumerator = (uint32_t)s->fps;
    init.fpsDenominator = 1;
    init.asyncOutput = 0;
    init.config = &data->encodeConfig.presetConfig;
    init.codecId = data->codecId;
    status = enc.qzEncInitializeEncoder(data->encoder, &init);
    if (status != 0) {
        printf("Failed to initialize the encode session, status = %d\n", status);
        return -1;
    }

    QZ_ENC_CREATE_BITSTREAM_BUFFER buffer{};
    buffer.version = recordVersion;
    buffer.size = bitstreamSize;
    status = enc.qzEncCreateBitstreamBuffer(data->encoder, &buffer);
    if (status != 0) {
        printf("Failed to create a bitstream buffer, status = %d", status);
        return -1;
    }
    data->bitstream = buffer.buffer;
    return 0;
}

// Takes each frame through grab or read, registration, encoding, writing and unregistration, one
// at a time. The loop ends at the frame limit, or at an error that sets data->failed; a limit of 0
// runs until an error. The counter rises for finished frames only, so a dropped frame uses up none
// of the limit.
void _process_screen(_QZFBC_TEST_DATA *data)
{
    _QZFBC_TEST_SETTINGS *s = data->settings;
    const QZ_FBC_API_FUNCTION_LIST &fbc = s->captureList;
    const QZ_ENC_API_FUNCTION_LIST &enc = s->encodeList;
    const bool inputMode = s->inputFile != nullptr;
    const uint64_t frameSize = inputMode ? input_frame_size(s->format, s->width, s->height) : 0;
    std::unique_ptr<uint8_t[]> input;
    if (inputMode) {
        input.reset(new (std::nothrow) uint8_t[frameSize]);
        if (!input) {
            printf("unable to allocate an input frame of %llu bytes\n", (unsigned long long)frameSize);
            data->failed = true;
            return;
        }
    }

    uint64_t counter = 0, totalBytes = 0;
    int droppedInARow = 0;
    // The starting pause is one frame's time in whole milliseconds, 16 for 60 fps; the end of the
    // loop adjusts it.
    int32_t delay = s->fps > 0 ? 1000 / s->fps : 0;
    double rate = 0;
    // Raised by the reset list or by a failed encode, and acted on once the next frame has been
    // fetched.
    bool resetPending = false;
    // Position in idrList. It moves forward only, so the list must be in ascending order.
    int32_t idrNext = 0;
    uint64_t threadStart = 0, frameStart = 0, grabEnd = 0, encodeStart = 0, encodeEnd = 0, lockEnd = 0;
    _get_time_us(&threadStart);
    if (inputMode)
        printf("to process %u frames, input file size %dx%d, crop %d,%d,%dx%d\n", s->frames, s->inputWidth,
               s->inputHeight, s->cropX, s->cropY, s->cropWidth, s->cropHeight);
    else
        printf("to process %u frames, desktop %d size %dx%d, crop %d,%d,%dx%d\n", s->frames, data->screen,
               data->screenWidth, data->screenHeight, data->region.x, data->region.y, data->region.width,
               data->region.height);

    // Every exit of the loop but the last frame's is an error of this output.
    auto fail = [data]() { data->failed = true; };
    while (s->frames == 0 || counter < s->frames) {
        _get_time_us(&frameStart);
        QZ_FBC_FRAME_INFO frameInfo{};
        QZ_FBC_GRAB_FRAME_PARAMS grab{};
        grab.version = recordVersion;
        // A grabbed descriptor stays the program's until the encoder has taken it.
        qz::UniqueFd grabbed;
        int32_t resourceKind;
        uint64_t surfaceRecord = 0;

        if (inputMode) {
            // The lock covers the read and the hand-over to the encoder. It keeps the file
            // position or memory offset, which lives in the settings, moving in whole frames.
            std::lock_guard<std::mutex> lock(s->inputLock);
            if (!read_input_frame(s, input.get(), frameSize)) {
                fail();
                break;
            }
            resourceKind = QZ_ENC_RESOURCE_TYPE_VA_SURFACE;
            if (!s->skipEnc) {
                QZ_ENC_RAW_INPUT_PARAMS raw{};
                raw.format = s->format;
                raw.data = input.get();
                raw.width = (uint32_t)s->width;
                raw.height = (uint32_t)s->height;
                if (const int status = enc.qzEncReadRawInput(data->encoder, &raw); status != 0) {
                    printf("Failed to qzEncReadRawInput, status = %d\n", status);
                    fail();
                    break;
                }
                // The surface pointer travels as an integer, since resourceToRegister holds either
                // a surface or a descriptor number.
                surfaceRecord = (uint64_t)(uintptr_t)raw.surface;
            }
        } else {
            grab.grabFlags = s->vblank == 0 ? QZ_FBC_GRAB_FLAGS_NOWAIT : 0;
            grab.frameInfo = &frameInfo;
            grab.waitTimeoutMs = grabTimeoutMs;
            resourceKind = QZ_ENC_RESOURCE_TYPE_DMABUF;
            if (s->capType == QZ_FBC_CAPTURE_TO_SYS) {
                if (fbc.qzFBCToSysGrabFrame(data->captureHandle, &grab) != 0) {
                    printf("qzFBCToSysGrabFrame fail\n");
                    fail();
                    break;
                }
            } else {
                const int status = fbc.qzFBCGrabFrame(data->captureHandle, &grab);
                // Nothing arrived in time, so the loop grabs again with the counter unchanged.
                if (status == QZ_FBC_ERR_TIMEOUT || status == QZ_FBC_ERR_CANCELLED)
                    continue;
                if (status != 0) {
                    printf("qzFBCToDrmGrabFrame fail\n");
                    fail();
                    break;
                }
            }
            grabbed.reset((int)grab.dmaBufFd);
        }
        _get_time_us(&grabEnd);

        // The settings hold the address of a pointer, so the map's buffer is looked up anew for
        // each frame and may be null.
        if (s->diffMap && *s->diffMap) {
            printf("********************diffmap********************\n");
            for (uint32_t row = 0; row < s->diffMapRows; ++row) {
                for (uint32_t col = 0; col < s->diffMapColumns; ++col)
                    printf("%d", (*s->diffMap)[row * s->diffMapColumns + col]);
                printf("\n");
            }
            printf("***********************************************\n");
        }

        // Measures capture alone: the frame is counted and the rest of the loop, including the
        // pause, is passed over.
        if (s->skipEnc) {
            const uint64_t capMs = _time_diff_ms(frameStart, grabEnd);
            const uint64_t elapsed = _time_diff_ms(threadStart, grabEnd);
            // counter has not been raised for this frame yet, so the first report shows 0 fps.
            rate = per_ms((double)counter * 1000.0, elapsed);
            if (due(counter, s->printInterval))
                printf("screen: %d, frames: %lu, fps: %.2f, cap: %lu ms\n", data->screen, (unsigned long)counter, rate,
                       (unsigned long)capMs);
            ++counter;
            continue;
        }

        // Frame 0 is left out because the encoder has just been initialized. Sign extension turns
        // a negative entry into a number the counter will not reach.
        for (int32_t i = 0; i < s->resetCount; ++i)
            if (counter != 0 && (uint64_t)(int64_t)s->resetList[i] == counter)
                resetPending = true;
        if (resetPending) {
            // Repeats the size, rate and configuration given in _init_encode, so only the
            // encoder's state changes. The forced IDR lets decoding resume without the frames
            // before the reset.
            QZ_ENC_RECONFIGURE_PARAMS reconf{};
            reconf.version = recordVersion;
            reconf.initParams.version = recordVersion;
            reconf.initParams.width = (uint32_t)(inputMode ? s->cropWidth : data->region.width);
            reconf.initParams.height = (uint32_t)(inputMode ? s->cropHeight : data->region.height);
            reconf.initParams.fpsNumerator = (uint32_t)s->fps;
            reconf.initParams.fpsDenominator = 1;
            reconf.initParams.asyncOutput = 0;
            reconf.initParams.config = &data->encodeConfig.presetConfig;
            reconf.initParams.codecId = data->codecId;
            reconf.resetEncoder = 1;
            reconf.forceIDR = 1;
            if (const int status = enc.qzEncReconfigureEncoder(data->encoder, &reconf); status != 0) {
                printf("Failed to reconfigure the encode session, status = %d\n", status);
                fail();
                break;
            }
            resetPending = false;
            printf("reconfig encoder success\n");
        }

        // A registration lasts for one frame; the end of the pass and the drop path both give it
        // back.
        QZ_ENC_REGISTER_RESOURCE reg{};
        reg.version = registerVersion;
        reg.resourceKind = resourceKind;
        if (inputMode) {
            reg.resourceToRegister = surfaceRecord;
            reg.pixelLayout = s->format;
            reg.width = (uint32_t)s->width;
            reg.height = (uint32_t)s->height;
            reg.x = (uint32_t)s->cropX;
            reg.y = (uint32_t)s->cropY;
            reg.regionWidth = (uint32_t)s->cropWidth;
            reg.regionHeight = (uint32_t)s->cropHeight;
        } else {
            reg.resourceToRegister = grab.dmaBufFd;
            reg.pixelLayout = QZ_ENC_PIXEL_LAYOUT_XRGB32;
            reg.width = frameInfo.width;
            reg.height = frameInfo.height;
            reg.pitch = frameInfo.pitch;
            reg.bpp = frameInfo.bpp;
            reg.x = frameInfo.x + (uint32_t)data->region.x;
            reg.y = frameInfo.y + (uint32_t)data->region.y;
            reg.regionWidth = (uint32_t)data->region.width;
            reg.regionHeight = (uint32_t)data->region.height;
        }
        if (const int status = enc.qzEncRegisterResource(data->encoder, &reg); status != 0) {
            printf("Failed to qzEncRegisterResource, status = %d\n", status);
            fail();
            break;
        }

        // The counter stays at 0 until a frame is finished, so a dropped first frame leads to the
        // watermarks being set again.
        if (counter == 0 && s->overlayCount > 0)
            set_watermarks(data);

        QZ_ENC_PIC_PARAMS pic{};
        pic.version = recordVersion;
        pic.width = (uint32_t)(inputMode ? s->inputWidth : data->screenWidth);
        pic.height = (uint32_t)(inputMode ? s->inputHeight : data->screenHeight);
        pic.inputHandle = reg.resourceHandle;
        pic.pixelLayout = reg.pixelLayout;
        pic.streamBuffer = data->bitstream;
        if (s->repeatHeaders)
            pic.picFlags |= QZ_ENC_PIC_FLAG_OUTPUT_SPSPPS;
        // A loop, not a single test, so that an index listed twice is used up in one go; otherwise
        // the second copy would block the entries after it.
        while (idrNext < s->idrCount && (uint64_t)(int64_t)s->idrList[idrNext] == counter) {
            pic.frameKind = QZ_ENC_PIC_TYPE_IDR;
            ++idrNext;
        }
        if (s->roiCount > 0) {
            // Regions beyond the size of the record's array are ignored.
            const int32_t n = s->roiCount < QZ_ENC_ROI_REGION_NUM_MAX ? s->roiCount : QZ_ENC_ROI_REGION_NUM_MAX;
            pic.num = (uint32_t)n;
            for (int32_t i = 0; i < n; ++i) {
                QZ_ENC_ROI_REGION &r = pic.regions[i];
                r.enable = 1;
                r.qp = s->roiQp[i];
                r.x = s->roiRects[i].x;
                r.y = s->roiRects[i].y;
                r.width = s->roiRects[i].width;
                r.height = s->roiRects[i].height;
            }
        }
        // If the map cannot be built, the frame is still encoded, just without one.
        if (s->rc == QZ_ENC_RC_QPMAP && init_qp_map(s, pic.width, pic.height) == 0) {
            pic.qpMap = s->qpMap;
            pic.qpMapSize = s->qpMapSize;
        }

        _get_time_us(&encodeStart);
        int status = enc.qzEncEncodePicture(data->encoder, &pic);
        for (int retry = 0; status != 0 && retry < encodeRetries; ++retry) {
            status = enc.qzEncEncodePicture(data->encoder, &pic);
            if (status == 0)
                printf("retry to encode frame successfully, count = %d\n", retry);
        }
        if (status != 0) {
            printf("Failed to encode frame, status = %d\n", status);
            // The reset before the next encode also forces an IDR frame, which makes up for an
            // entry of idrList used up by the dropped frame.
            resetPending = true;
            // The frame is dropped: its registration goes, and its descriptor unless the encoder
            // had already taken it (the record no longer holds it then).
            if (grabbed && !still_registered(enc, data->encoder, reg.resourceHandle, grabbed.get()))
                grabbed.release();
            enc.qzEncUnregisterResource(data->encoder, reg.resourceHandle);
            // Any encoded frame sets this count back to 0, so only an unbroken run of 16 drops
            // ends the loop.
            if (++droppedInARow >= maxDroppedInARow) {
                printf("Failed to encode %d frames in a row, giving up\n", droppedInARow);
                fail();
                break;
            }
            continue;
        }
        droppedInARow = 0;
        // The encoder has taken the descriptor, so it is let go without closing; closing it here
        // as well would hit a number that is no longer the program's.
        grabbed.release();
        _get_time_us(&encodeEnd);

        QZ_ENC_LOCK_BITSTREAM lock{};
        lock.version = recordVersion;
        lock.streamBuffer = data->bitstream;
        status = enc.qzEncLockBitstream(data->encoder, &lock);
        if (status != 0) {
            printf("Failed to lock bitstream buffer, status = %d\n", status);
            fail();
            break;
        }

        totalBytes += lock.size;
        _get_time_us(&lockEnd);
        const uint64_t capMs = _time_diff_ms(frameStart, grabEnd);
        const uint64_t encMs = _time_diff_ms(encodeStart, encodeEnd);
        const uint64_t elapsed = _time_diff_ms(threadStart, lockEnd);
        rate = per_ms((double)counter * 1000.0, elapsed);
        // 1,250,000 bytes in 10,000 ms are 10,000,000 bits, or 1000 kbps.
        const double kbps = per_ms((double)totalBytes * 8.0, elapsed);
        if (due(counter, s->printInterval))
            printf("screen: %d, frames: %lu, fps: %.2f, bitrate: %.2f kbps, cap: %lu ms, enc: %lu ms\n", data->screen,
                   (unsigned long)counter, rate, kbps, (unsigned long)capMs, (unsigned long)encMs);

        if (data->outputFile && !write_output(data, lock)) {
            printf("unable to write output file %s: %s\n", data->outputPath, strerror(errno));
            // Leaving the loop skips the normal release below, so the stream buffer and the
            // registration are given back here.
            enc.qzEncUnlockBitstream(data->encoder, data->bitstream);
            enc.qzEncUnregisterResource(data->encoder, reg.resourceHandle);
            fail();
            break;
        }

        // lock.data is used up to this point, so the unlock has to follow the write. It also has
        // to precede the next frame, which encodes into the same buffer.
        status = enc.qzEncUnlockBitstream(data->encoder, data->bitstream);
        if (status != 0) {
            printf("Failed to unlock bitstream buffer, status = %d\n", status);
            fail();
            break;
        }
        status = enc.qzEncUnregisterResource(data->encoder, reg.resourceHandle);
        if (status != 0) {
            printf("Failed to unregister the resource, status = %d\n", status);
            fail();
            break;
        }

        ++counter;
        // When not waiting for vblank, the pause steers towards the wanted rate in steps of 5 ms.
        // From 16 ms a slow run goes to 11, 6, 1 and then 0; a fast one goes to 21. As rate is the
        // average of the whole run, brief stalls change it little.
        if (!s->vblank && s->fps > 0) {
            delay += rate < (double)s->fps ? -5 : 5;
            if (delay < 1)
                delay = 0;
            _sleep_ms((uint32_t)delay);
        }
    }
    printf("captured %ld frames\n", (long)counter);
}

// Releases whatever the two init functions managed to create, checking each handle first. Handles
// are set to null afterwards, so a second call finds nothing to do. Failures are printed and the
// tear-down goes on; the result is 0 either way.
int _deinit_screen(_QZFBC_TEST_DATA *data)
{
    _QZFBC_TEST_SETTINGS *s = data->settings;
    if (!s->inputFile && data->captureHandle) {
        const QZ_FBC_API_FUNCTION_LIST &fbc = s->captureList;
        // The session belongs to the handle, so it goes first.
        if (data->sessionMade) {
            uint8_t none[64] = {};
            if (const int status = fbc.qzFBCDestroyCaptureSession(data->captureHandle, none); status != 0)
                printf("Failed to qzFBCDestroyCaptureSession, status = %d\n", status);
        }
        QZ_FBC_CREATE_HANDLE_PARAMS params{};
        if (const int status = fbc.qzFBCDestroyHandle(data->captureHandle, &params); status != 0)
            printf("Failed to qzFBCDestroyHandle, status = %d\n", status);
        data->captureHandle = nullptr;
    }
    if (!s->skipEnc && data->encoder) {
        const QZ_ENC_API_FUNCTION_LIST &enc = s->encodeList;
        // The order is the reverse of _init_encode: stream buffer, encoder, then the handle
        // through which both are destroyed.
        if (data->bitstream) {
            if (const int status = enc.qzEncDestroyBitstreamBuffer(data->encoder, data->bitstream); status != 0)
                printf("Failed to destroy buffer, status = %d\n", status);
            data->bitstream = nullptr;
        }
        if (data->encodeOpened)
            if (const int status = enc.qzEncDestroyEncoder(data->encoder); status != 0)
                printf("Failed to qzEncDestroyEncoder, status = %d\n", status);
        if (const int status = enc.qzEncDestroyHandle(data->encoder, nullptr); status != 0)
            printf("Failed to qzEncDestroyHandle, status = %d\n", status);
        data->encoder = nullptr;
    }
    // Stands outside the encoder's block, because the file is opened before the encoder handle and
    // may exist without one.
    if (data->outputFile)
        fclose(data->outputFile);
    data->outputFile = nullptr;
    return 0;
}
