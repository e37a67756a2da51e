// Session start, initialisation, reconfiguration and tear-down of the encoder.
#include <unistd.h>

#include <cstdlib>

#include "codec/encode_entries.h"
#include "codec/identifiers.h"
#include "codec/rate_control.h"
#include "codec/statistics.h"
#include "codec/watermark.h"
#include "qzgpu_detect.h"

namespace qzenc {

namespace {

void freeResources(QZ_ENC_ENCODER &enc)
{
    for (int i = 0; i < enc.resourceCount; ++i) {
        delete enc.resources[i];
        enc.resources[i] = nullptr;
    }
    enc.resourceCount = 0;
}

// Profile, codec and (at initialisation) the level byte of the configuration's profile; an
// unknown profile sets nothing and the codec falls back to its default.
void applyProfile(QZ_ENC_ENCODER &enc, const QZ_ENC_CONFIG &config, bool withLevel)
{
    const ProfileMapping *m = findProfile(config.profileId);
    if (!m)
        return;
    enc.codec.profile = m->profile;
    enc.profileCodec = m->codec;
    if (withLevel)
        enc.codec.level = (m->codec == 0 ? config.codecConfig.h264.level : config.codecConfig.hevc.level) & 0xff;
}

void logSettings(const QZ_ENC_ENCODER &enc, const char *end)
{
    const qzgpuCodecContext &c = enc.codec;
    qzfbc_log(LOG_INFO, "codecType %d rc: %d peak_bitrate %d bitrate %d, qp[0][1][2] %d %d %d%s", enc.codecKind,
              static_cast<int>(c.rcMode), static_cast<int>(c.peakBitrate), static_cast<int>(c.bitrate), c.qpI, c.qpP,
              c.qpB, end);
}

// libva's display initialisation and termination write process-wide state of its own: encoders
// of several threads set their codecs up and end them one at a time.
std::mutex vaLifecycle;

void endCodec(QZ_ENC_ENCODER &enc)
{
    if (!enc.table)
        return;
    std::lock_guard<std::mutex> guard(vaLifecycle);
    qzgpuEncodeEnd(&enc.codec, enc.table);
    enc.table = nullptr;
}

// Sets the codec up for the encoder's codec kind; a failure leaves nothing set up.
int setupCodec(QZ_ENC_ENCODER &enc)
{
    std::lock_guard<std::mutex> guard(vaLifecycle);
    const qzgpuEncoder *table = nullptr;
    if (qzgpuSetupVa(&enc.codec, enc.codecKind, &table) != 0 || !table) {
        qzfbc_log(LOG_ERR, "qzgpuSetupVa failed");
        return QZ_ENC_ERR_DEVICE;
    }
    enc.table = table;
    // A codec whose buffers could not be made would fail every frame: refuse it here.
    if (qzgpuSetupEncode(&enc.codec, table) != 0) {
        qzfbc_log(LOG_ERR, "qzgpuSetupEncode failed");
        qzgpuEncodeEnd(&enc.codec, table);
        enc.table = nullptr;
        return QZ_ENC_ERR_DEVICE;
    }
    return QZ_ENC_SUCCESS;
}

} // namespace

void endEncoder(QZ_ENC_ENCODER &enc)
{
    releaseWatermarks(enc);
    if (enc.rawSurface.surfaceId != VA_INVALID_SURFACE && enc.codec.vaDpy)
        vaDestroySurfaces(enc.codec.vaDpy, &enc.rawSurface.surfaceId, 1);
    enc.rawSurface.surfaceId = VA_INVALID_SURFACE;
    endCodec(enc);
    if (enc.screen)
        krt410d_screen_close(enc.screen);
    enc.screen = nullptr;
    if (enc.codec.drmFd >= 0)
        close(enc.codec.drmFd);
    closeWindow(enc.window);
    closeStreamDump(enc);
    // A later initialisation starts from a fresh context (descriptor -1, every VA id invalid).
    qzgpuInitCodecContext(&enc.codec);
    for (uint64_t &claim : enc.slotClaim)
        claim = 0;
}

int32_t openEncodeSession(QZ_ENC_HANDLE handle, QZ_ENC_OPEN_ENCODE_SESSION_PARAMS *params)
{
    QZ_ENC_ENCODER *enc = encoderOf(handle);
    if (!enc || !params)
        return QZ_ENC_ERR_INVALID_PARAM;
    std::lock_guard<std::mutex> guard(enc->mutex);
    // Opening again over a live encoder releases what it held first.
    endEncoder(*enc);
    freeResources(*enc);

    enc->dumpParams = envInt("QZFBC_DUMP_PARAMS", 0);
    dumpRecord(*enc, "QZ_ENC_OPEN_ENCODE_SESSION_PARAMS", params, dump_QZ_ENC_OPEN_ENCODE_SESSION_PARAMS);
    enc->dumpEs = envInt("QZFBC_DUMP_ES", 0);
    int window = envInt("QZFBC_FR_WINDOW", 0);
    if (window < 0) {
        qzfbc_log(LOG_ERR, "invalid window size: %d, reset to 0", window);
        window = 0;
    }
    enc->window.capacity = window;
    enc->codec.pocType = envInt("QZFBC_AVC_POC_TYPE", 0) & 3;

    enc->deviceType = params->deviceType;
    enc->apiVersion = params->apiVersion;
    enc->lastResourceType = QZ_ENC_RESOURCE_TYPE_DMABUF;
    enc->table = nullptr;
    enc->frameRate = 60;
    enc->overlayType = 0;

    enc->rcOverride = false;
    if (const char *rc = getenv("QZFBC_RC")) {
        enc->rcOverrideParams = parseRcOverride(rc);
        enc->rcOverride = true;
    }
    enc->overlayType = envInt("QZFBC_WATERMARK_OVERLAY_TYPE", 0);
    enc->gopOverride = false;
    if (const char *gop = getenv("QZFBC_GOP")) {
        enc->gop = parseGopOverride(gop);
        enc->gopOverride = true;
    }
    enc->statistic = envInt("QZFBC_STATISTIC", 0);
    enc->statisticInterval = envInt("QZFBC_FPSI", 300);
    enc->avgEncodeTime = 0;
    qzfbc_log(LOG_INFO, "QzEncOpenEncodeSession deviceType %d", enc->deviceType);
    return QZ_ENC_SUCCESS;
}

int32_t initializeEncoder(QZ_ENC_HANDLE handle, QZ_ENC_INITIALIZE_PARAMS *params)
{
    QZ_ENC_ENCODER *enc = encoderOf(handle);
    if (!enc || !params || !params->config)
        return QZ_ENC_ERR_INVALID_PARAM;
    std::lock_guard<std::mutex> guard(enc->mutex);
    dumpRecord(*enc, "QZ_ENC_INITIALIZE_PARAMS", params, dump_QZ_ENC_INITIALIZE_PARAMS);
    // A second initialisation replaces the first.
    const int32_t pocType = enc->codec.pocType;
    endEncoder(*enc);
    qzgpuCodecContext &codec = enc->codec;
    codec.pocType = pocType;
    enc->profileCodec = 0; // as fresh as the context: an unmapped profile means H.264

    char name[128] = "", node[128] = "";
    if (qzgpu_detect_open(&codec.drmFd, name, node, sizeof node) != 0) {
        qzfbc_log(LOG_ERR, "enc open node failed: %s, name: %s, fd: %d", node, name, codec.drmFd);
        codec.drmFd = -1;
        return QZ_ENC_ERR_DEVICE;
    }
    qzfbc_log(LOG_INFO, "enc open node: %s, name: %s, fd: %d", node, name, codec.drmFd);

    QZ_ENC_CONFIG &config = *params->config;
    codec.width = params->width;
    codec.height = params->height;
    applyProfile(*enc, config, true);
    enc->frameRate = static_cast<int32_t>(frameRateOf(params->fpsNumerator, params->fpsDenominator));
    const QZ_ENC_RC_PARAMS &rc = enc->rcOverride ? enc->rcOverrideParams : config.rc;
    if (enc->gopOverride) {
        config.idrInterval = static_cast<uint32_t>(enc->gop.gopLength);
        config.codecConfig.h264.intraPeriod = static_cast<uint32_t>(enc->gop.intraPeriod);
        config.ipPeriod = enc->gop.ipPeriod;
        if (enc->profileCodec == 0)
            config.codecConfig.h264.refCount = static_cast<uint32_t>(enc->gop.refs);
        else
            config.codecConfig.hevc.refCount = static_cast<uint32_t>(enc->gop.refs);
        qzfbc_log(LOG_INFO, "overwrite gop params");
    }
    codec.frameRate = static_cast<uint32_t>(enc->frameRate);
    applyRateControl(codec, rc);
    // Every configured count yields one reference frame in this design.
    codec.refCount = 1;
    codec.intraPeriod = config.codecConfig.h264.intraPeriod; // at the same offset in both blocks
    codec.idrInterval = config.idrInterval;
    codec.ipPeriod = config.ipPeriod;
    codec.forceIdr = 0;
    if (enc->profileCodec == 0)
        codec.entropy = config.codecConfig.h264.entropyCoding;
    codec.quality = config.rc.quality;
    codec.asyncOutput = static_cast<int32_t>(params->asyncOutput);
    enc->codecKind = isGuid(params->codecId, QZ_ENC_GUID_CODEC_H264) ? QZGPU_CODEC_H264 : QZGPU_CODEC_HEVC;
    logSettings(*enc, "\n");

    int ret = setupCodec(*enc);
    if (ret == QZ_ENC_SUCCESS && !openWindow(enc->window)) {
        qzfbc_log(LOG_ERR, "alloc slidint window oom");
        ret = QZ_ENC_ERR_OUT_OF_MEMORY;
    }
    if (ret == QZ_ENC_SUCCESS && enc->dumpEs)
        openStreamDump(*enc);
    if (ret == QZ_ENC_SUCCESS && krt410d_screen_init(&enc->screen, codec.drmFd) != 0) {
        qzfbc_log(LOG_ERR, "krt410d_screen_init fail");
        enc->screen = nullptr;
        ret = QZ_ENC_ERR_2D_SERVICE;
    }
    if (ret != QZ_ENC_SUCCESS)
        endEncoder(*enc);
    return ret;
}

int32_t reconfigureEncoder(QZ_ENC_HANDLE handle, QZ_ENC_RECONFIGURE_PARAMS *params)
{
    QZ_ENC_ENCODER *enc = encoderOf(handle);
    if (!enc || !params) {
        qzfbc_log(LOG_ERR, "encoder or pReInitEncodeParams is NULL");
        return QZ_ENC_ERR_INVALID_PARAM;
    }
    std::lock_guard<std::mutex> guard(enc->mutex);
    qzgpuCodecContext &codec = enc->codec;
    const QZ_ENC_INITIALIZE_PARAMS &init = params->initParams;
    const QZ_ENC_CONFIG *config = init.config;
    int ret = QZ_ENC_SUCCESS;
    if (params->resetEncoder) {
        codec.width = init.width;
        codec.height = init.height;
        if (config) {
            applyProfile(*enc, *config, false);
            if (!enc->rcOverride)
                applyRateControl(codec, config->rc);
            if (!enc->gopOverride)
                codec.intraPeriod = config->codecConfig.h264.intraPeriod;
            codec.idrInterval = config->idrInterval;
            codec.ipPeriod = config->ipPeriod;
        }
        // What lives on the old VA display and the client still counts on moves to the new one: a
        // frame uploaded but not yet encoded, and the subpicture watermark.
        std::vector<uint8_t> upload;
        if (enc->table) {
            upload = takeRawUpload(*enc);
            suspendSubpicture(*enc);
            endCodec(*enc);
            // The slots' claims belong to the codec that just ended.
            for (uint64_t &claim : enc->slotClaim)
                claim = 0;
        }
        // The table stays the one codecId chose at initialisation.
        if (codec.drmFd >= 0)
            ret = setupCodec(*enc);
        else
            ret = QZ_ENC_ERR_DEVICE;
        if (ret == QZ_ENC_SUCCESS) {
            restoreRawUpload(*enc, upload);
            resumeSubpicture(*enc);
        }
    }
    if (config) {
        applyRateControl(codec, config->rc);
        codec.rateChanged = 1;
    }
    enc->frameRate = static_cast<int32_t>(frameRateOf(init.fpsNumerator, init.fpsDenominator));
    codec.frameRate = static_cast<uint32_t>(enc->frameRate);
    codec.forceIdr = static_cast<int32_t>(params->forceIDR);
    codec.asyncOutput = static_cast<int32_t>(init.asyncOutput);
    logSettings(*enc, "");
    if (ret != QZ_ENC_SUCCESS)
        return ret;
    qzfbc_log(LOG_INFO, "qzEncReconfigureEncoder success. forceIDR:%d, resetEncoder:%d",
              static_cast<int>(params->forceIDR), static_cast<int>(params->resetEncoder));
    return QZ_ENC_SUCCESS;
}

int32_t destroyEncoder(QZ_ENC_HANDLE handle)
{
    QZ_ENC_ENCODER *enc = encoderOf(handle);
    if (!enc)
        return QZ_ENC_ERR_INVALID_PARAM;
    std::lock_guard<std::mutex> guard(enc->mutex);
    freeResources(*enc);
    endEncoder(*enc);
    return QZ_ENC_SUCCESS;
}

} // namespace qzenc
