// The callbacks the plug-in stores in the host's context, and what each call checks first.
#pragma once

#include "kgc_context.h"

#include <cstdint>

// Every callback returns 0, or -1 for a NULL (or released) context, a NULL output or a text
// size of 0; number callbacks set their output to 0 before anything else.
template <typename T>
const KgcBoardInfo *kgcNumberCall(KgcHostContext *host, T *out)
{
    const KgcBoardInfo *board = kgcBoard(host);
    if (!board || !out)
        return nullptr;
    *out = T{};
    return board;
}

inline const KgcBoardInfo *kgcTextCall(KgcHostContext *host, uint32_t size, const char *text)
{
    const KgcBoardInfo *board = kgcBoard(host);
    return board && text && size >= 1 ? board : nullptr;
}

inline bool kgcIsKrt410(uint32_t chipType)
{
    return chipType == kKgcChipKrt410A || chipType == kKgcChipKrt410B;
}

// Identity (kgc_identity.cpp).
int32_t kgc_get_vendor(KgcHostContext *host, uint32_t size, char *text);
int32_t kgc_get_model(KgcHostContext *host, uint32_t size, char *text);
int32_t kgc_get_chip_name(KgcHostContext *host, uint32_t size, char *text);
int32_t kgc_get_bus_id(KgcHostContext *host, uint32_t size, char *text);
int32_t kgc_get_pci_ids(KgcHostContext *host, uint32_t *ids);
int32_t kgc_get_pcie_cur_speed(KgcHostContext *host, float *out);
int32_t kgc_get_pcie_cur_width(KgcHostContext *host, uint32_t *out);
int32_t kgc_get_pcie_max_speed(KgcHostContext *host, float *out);
int32_t kgc_get_pcie_max_width(KgcHostContext *host, uint32_t *out);
int32_t kgc_get_firmware_version(KgcHostContext *host, uint32_t size, char *text);
int32_t kgc_get_odm_maker(KgcHostContext *host, uint32_t size, char *text);
int32_t kgc_get_board_rating(KgcHostContext *host, float *out);
int32_t kgc_get_board_number(KgcHostContext *host, uint32_t *out); // in no slot
int32_t kgc_get_auto_text(KgcHostContext *host, uint32_t size, char *text);
int32_t kgc_get_auto_text_any_context(KgcHostContext *host, uint32_t size, char *text);
int32_t kgc_stub(KgcHostContext *host, void *a, void *b);
int32_t kgc_stub(KgcHostContext *host, void *a);

// Clocks (kgc_clocks.cpp).
int32_t kgc_get_core_clock(KgcHostContext *host, uint32_t *out);
int32_t kgc_get_mem_clock(KgcHostContext *host, uint32_t *out);
int32_t kgc_get_max_core_clock(KgcHostContext *host, uint32_t *out);
int32_t kgc_get_max_mem_clock(KgcHostContext *host, uint32_t *out);

// Sensors and memory (kgc_sensors.cpp, kgc_memory.cpp).
int32_t kgc_get_temperature(KgcHostContext *host, float *out);
int32_t kgc_get_fan_speed(KgcHostContext *host, uint32_t *out);
int32_t kgc_get_3d_usage(KgcHostContext *host, float *out);
int32_t kgc_get_decoder_usage(KgcHostContext *host, float *out);
int32_t kgc_get_mem_type(KgcHostContext *host, uint32_t size, char *text, uint32_t *width);
int32_t kgc_get_mem_size(KgcHostContext *host, uint32_t *out);
int32_t kgc_get_mem_usage(KgcHostContext *host, float *out);
int32_t kgc_get_mem_used(KgcHostContext *host, uint32_t *out);

int32_t kgc_release(KgcHostContext *host);
