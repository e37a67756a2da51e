// The plug-in's exported descriptor and init entry, and the release callback.
#include "kgc_callbacks.h"
#include "kgc_detect.h"

#include <cstdlib>

namespace {

// One line per slot, in slot order; the slots at 272, 288 and 296 stay the host's.
void storeCallbacks(KgcHostContext *c)
{
    c->getVendor = kgc_get_vendor;
    c->getModel = kgc_get_model;
    c->getChipName = kgc_get_chip_name;
    c->getCoreClock = kgc_get_core_clock;
    c->getMemClock = kgc_get_mem_clock;
    c->getMaxCoreClock = kgc_get_max_core_clock;
    c->getMaxMemClock = kgc_get_max_mem_clock;
    c->getPcieCurSpeed = kgc_get_pcie_cur_speed;
    c->getPcieCurWidth = kgc_get_pcie_cur_width;
    c->getPcieMaxSpeed = kgc_get_pcie_max_speed;
    c->getPcieMaxWidth = kgc_get_pcie_max_width;
    c->getBusId = kgc_get_bus_id;
    c->getPciIds = kgc_get_pci_ids;
    c->getTemperature = kgc_get_temperature;
    c->getFanSpeed = kgc_get_fan_speed;
    c->stub3 = kgc_stub;
    c->getMemType = kgc_get_mem_type;
    c->getMemSize = kgc_get_mem_size;
    c->get3dUsage = kgc_get_3d_usage;
    c->getDecoderUsage = kgc_get_decoder_usage;
    c->getMemUsage = kgc_get_mem_usage;
    c->getMemUsed = kgc_get_mem_used;
    c->getAutoText = kgc_get_auto_text;
    c->getFirmwareVersion = kgc_get_firmware_version;
    c->getOdmMaker = kgc_get_odm_maker;
    c->getBoardRating = kgc_get_board_rating;
    c->getAutoTextAnyContext = kgc_get_auto_text_any_context;
    c->getAutoTextAnyContext2 = kgc_get_auto_text_any_context;
    c->stub2 = kgc_stub;
}

} // namespace

// Frees the record and clears its slot, so a second release or a late callback finds nothing.
int32_t kgc_release(KgcHostContext *host)
{
    if (!host)
        return -1;
    std::free(host->board);
    host->board = nullptr;
    return 0;
}

extern "C" {

int32_t qzgpu_kgc_init(KgcHostContext *host)
{
    if (!host)
        return -1;
    auto *board = static_cast<KgcBoardInfo *>(std::calloc(1, sizeof(KgcBoardInfo)));
    if (!board)
        return -1;
    board->cardIndex = 0;
    host->board = board;
    host->release = kgc_release;
    if (const int32_t rc = kgc_detect_board(host->device, board); rc != 0)
        return rc;
    storeCallbacks(host);
    return 0;
}

const KgcDescriptor tavrel_ctx = {"tavrel", 0, 1, 0, qzgpu_kgc_init};

} // extern "C"
