// Exported interface of the GPU-information plug-in libqzgpu_kgc.
//
// A host dlopen()s the plug-in, reads the descriptor `tavrel_ctx`, places the board's
// libpciaccess `struct pci_device *` at offset 48 of a context block it owns (at least 328
// bytes) and calls the descriptor's init entry with that block. The plug-in then fills the
// callback slots of the block; the host ends with the release slot at offset 64.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QZGPU_KGC_EXPORT __attribute__((visibility("default")))

typedef struct KgcHostContext KgcHostContext;

typedef struct KgcDescriptor {
    const char *name;                      // "tavrel"
    uint32_t word8;                        // 0
    uint32_t word12;                       // 1
    uint64_t word16;                       // 0
    int32_t (*init)(KgcHostContext *host); // qzgpu_kgc_init
} KgcDescriptor;

QZGPU_KGC_EXPORT extern const KgcDescriptor tavrel_ctx;

// 0 when every callback slot was filled; -1 for a NULL context, no memory, a board that is not
// one of ours or no known kernel driver (then only the record and release slots are filled).
QZGPU_KGC_EXPORT int32_t qzgpu_kgc_init(KgcHostContext *host);

#ifdef __cplusplus
}
#endif
