#include "vgpu_list_file.h"

#include <strings.h>

#include "config_file.h"

qzmlReturn_t deleteVgpuListLine(const char *uuid, const char *busId)
{
    // Another qz-smi may change the file between the read and the save.
    const VgpuListLock lock;
    if (!lock.held())
        return QZML_ERROR_NOT_FOUND;
    vgpuConfigNode_t *list = nullptr;
    qzmlReturn_t rc = configReadVgpuFile(&list);
    if (rc != QZML_SUCCESS)
        return rc;
    // Matched by UUID, so another vGPU on the same virtual function keeps its line.
    for (vgpuConfigNode_t **link = &list; *link; link = &(*link)->next) {
        vgpuConfigNode_t *node = *link;
        if (strcasecmp(node->uuid, uuid) == 0 && strcasecmp(node->busId, busId) == 0) {
            *link = node->next;
            node->next = nullptr;
            configFreeVgpuList(node);
            rc = configSaveVgpuList(list);
            break;
        }
    }
    configFreeVgpuList(list);
    return rc;
}
