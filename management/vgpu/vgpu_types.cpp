// vGPU types: the process-wide list of type records, the static description of a type read from a
// board's first virtual function, and the supported and creatable types of a board.
#include <dirent.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "handles.h"
#include "logging.h"
#include "qzml_internal.h"
#include "sysattr.h"
#include "vgpu_records.h"

namespace {

// Guards the type list: lookups and appends, so racing first queries make one record per id.
std::mutex typeListMutex;

constexpr unsigned int kSupportedTypes[] = {1, 2, 3, 4};
constexpr unsigned int kMaxVirtualFunctions = 32;
constexpr unsigned int kTextSize = 256;

std::string typesDirPath(const qzmlDeviceRecord_t *device, unsigned int vf)
{
    return qzml::sysPath(qzml::SysPath::VirtFnTypes, device->sysfsPath, std::to_string(vf));
}

qzml::Dir openTypesDir(const std::string &path)
{
    return qzml::Dir(opendir(path.c_str()));
}

// One attribute of a type directory into text; the code of the attribute access.
qzmlReturn_t readTypeAttr(const std::string &typeDir, const char *attr, char *text, unsigned int size)
{
    const std::string path = qzml::sysPath(qzml::SysPath::Child, typeDir, attr);
    return osGetSysAttr(path.c_str(), text, size);
}

bool parseTypeId(const char *description, unsigned int *id)
{
    // "id=" has to open the text, and %u stops at the first non-digit: "id=3, framebuffer=4096M"
    // gives 3.
    return sscanf(description, "id=%u", id) == 1;
}

// The pieces after the id: " framebuffer=..", " max_resolution=WxH", " max_instance=..", " num_heads=..".
void parseDescription(char *text, vgpuTypeInfo_t *info)
{
    char *save = nullptr;
    // strtok_r overwrites the commas, so text is used up here. The blank after a comma stays at
    // the front of the next piece, hence the leading blank in the names compared below. The first
    // piece, such as "id=3", matches none of them, and a field without a piece keeps its old
    // value.
    for (char *piece = strtok_r(text, ",", &save); piece; piece = strtok_r(nullptr, ",", &save)) {
        unsigned long long a = 0, b = 0;
        if (strncmp(piece, " framebuffer", 12) == 0) {
            if (sscanf(piece, "%*[^=]=%llu", &a) == 1)
                info->framebufferMiB = a;
        } else if (strncmp(piece, " max_resolution", 15) == 0) {
            // Both halves must parse: " max_resolution=1920x1080" stores 1920 and 1080, while
            // "1920" alone changes neither field.
            if (sscanf(piece, "%*[^=]=%llux%llu", &a, &b) == 2) {
                info->maxResolutionX = (uint32_t)a;
                info->maxResolutionY = (uint32_t)b;
            }
        } else if (strncmp(piece, " max_instance", 13) == 0) {
            if (sscanf(piece, "%*[^=]=%llu", &a) == 1)
                info->maxInstances = (uint32_t)a;
        } else if (strncmp(piece, " num_heads", 10) == 0) {
            if (sscanf(piece, "%*[^=]=%llu", &a) == 1)
                info->numHeads = (uint32_t)a;
        }
    }
}

// The caller holds typeListMutex. The list is circular, so the walk ends on coming back to the
// head; a null next means that the list has not been initialised by a first append.
vgpuTypeInfo_t *findType(unsigned int typeId)
{
    qzmlListLink_t *head = &globals.vgpuTypes;
    if (!head->next)
        return nullptr;
    for (qzmlListLink_t *l = head->next; l != head; l = l->next) {
        vgpuTypeInfo_t *t = qzml::listEntry<vgpuTypeInfo_t, &vgpuTypeInfo_t::link>(l);
        if (t->typeId == typeId)
            return t;
    }
    return nullptr;
}

// The caller holds typeListMutex. Duplicates are not checked here. Id 0 is refused with *info
// untouched, while a failed allocation sets *info to null.
qzmlReturn_t appendType(unsigned int typeId, vgpuTypeInfo_t **info)
{
    if (typeId == 0)
        return QZML_ERROR_INVALID_ARGUMENT;
    // The zeroed memory matters: staticInfo.fetched starts at 0, so the first static query of this
    // record reads the board.
    auto *t = static_cast<vgpuTypeInfo_t *>(calloc(1, sizeof(vgpuTypeInfo_t)));
    if (!t) {
        QZML_LOG(QZML_LVL_ERROR, "Failed to allocate memory for vgpu type info\n");
        *info = nullptr;
        return QZML_ERROR_UNKNOWN;
    }
    t->typeId = typeId;
    if (!globals.vgpuTypes.next)
        qzml::listInit(&globals.vgpuTypes);
    qzml::listAppend(&globals.vgpuTypes, &t->link);
    *info = t;
    return QZML_SUCCESS;
}

} // namespace

extern "C" {

// Scans the type directories of virtual function 0 for one whose description carries typeId and
// fills info from it. info is written only after a match. A name that cannot be read is no error:
// the result is still QZML_SUCCESS, with info->name unchanged.
qzmlReturn_t vgpuTypeGetStaticInfo(qzmlDevice_t device, unsigned int typeId, vgpuTypeInfo_t *info)
{
    const std::string path = typesDirPath(device, 0);
    qzml::Dir dir = openTypesDir(path);
    if (!dir)
        return QZML_ERROR_NOT_SUPPORTED;
    bool matched = false;
    while (dirent *de = readdir(dir.get())) {
        // "." and ".." hold no description; a name that does not fit typeDir could name another type
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0 || strlen(de->d_name) >= sizeof info->typeDir)
            continue;
        const std::string typeDir = qzml::sysPath(qzml::SysPath::Child, path, de->d_name);
        char text[kTextSize];
        unsigned int id = 0;
        if (readTypeAttr(typeDir, "description", text, sizeof text) != QZML_SUCCESS || !parseTypeId(text, &id) ||
            id != typeId)
            continue;
        info->deviceIndex = device->index;
        snprintf(info->typeDir, sizeof info->typeDir, "%s", de->d_name);
        parseDescription(text, info);
        char name[kTextSize];
        if (readTypeAttr(typeDir, "name", name, sizeof name) == QZML_SUCCESS) {
            // Only the first word of the name is kept. word starts zeroed, so copying the whole
            // array also clears what follows the word in info->name.
            char word[sizeof info->name] = "";
            if (sscanf(name, "%63s", word) == 1)
                memcpy(info->name, word, sizeof info->name);
            return QZML_SUCCESS;
        }
        matched = true; // a later entry with the same id may still give the name
    }
    return matched ? QZML_SUCCESS : QZML_ERROR_NOT_FOUND;
}

// Asks the boards in index order until one describes the type, and keeps that answer in the
// record. If only the second of two boards knows the type, i = 0 fails and clears fetched, i = 1
// succeeds and leaves it set, and a later call returns the stored result at i = 0. When none
// succeeds, the last board's code is returned.
qzmlReturn_t vgpuTypeGetStaticInfoCached(unsigned int typeId, vgpuTypeInfo_t *info)
{
    if (globals.deviceCount == 0)
        return QZML_ERROR_INVALID_ARGUMENT;
    qzmlReturn_t rc = QZML_ERROR_NOT_FOUND;
    for (uint32_t i = 0; i < globals.deviceCount && i < QZML_MAX_DEVICES; ++i) {
        qzmlFetchOnce_t &cache = info->staticInfo;
        if (!qzml::atomicLoad(&cache.fetched)) {
            qzml::SpinGuard guard(&cache.lock);
            // Checked again under the lock, because another thread may have done the read while
            // this one waited. The guard ends with this block, before the same lock is taken again
            // further down.
            if (!qzml::atomicLoad(&cache.fetched)) {
                cache.result = vgpuTypeGetStaticInfo(&globals.devices[i], typeId, info);
                qzml::atomicStore(&cache.fetched, 1);
            }
        }
        rc = cache.result;
        if (rc == QZML_SUCCESS)
            return rc;
        // the next board may describe the type; the next call tries them all again
        qzml::SpinGuard guard(&cache.lock);
        qzml::atomicStore(&cache.fetched, 0);
    }
    return rc;
}

qzmlReturn_t vgpuGetTypeInfo(unsigned int typeId, vgpuTypeInfo_t **info)
{
    std::lock_guard lock(typeListMutex);
    vgpuTypeInfo_t *t = findType(typeId);
    if (!t)
        return QZML_ERROR_INVALID_ARGUMENT;
    *info = t;
    return QZML_SUCCESS;
}

// Nothing calls this yet.
qzmlReturn_t vgpuAllocateTypeInfoNode(unsigned int typeId, vgpuTypeInfo_t **info)
{
    std::lock_guard lock(typeListMutex);
    return appendType(typeId, info);
}

// Works through the helpers because vgpuGetTypeInfo and vgpuAllocateTypeInfoNode lock the same
// non-recursive mutex and would deadlock here.
qzmlReturn_t vgpuGetOrAllocateTypeInfo(unsigned int typeId, vgpuTypeInfo_t **info)
{
    std::lock_guard lock(typeListMutex);
    if (vgpuTypeInfo_t *t = findType(typeId)) {
        *info = t;
        return QZML_SUCCESS;
    }
    return appendType(typeId, info);
}

// The answer does not depend on the board. typeIds needs room for all of kSupportedTypes; *count
// is output only and does not limit the copy.
qzmlReturn_t deviceGetSupportedVgpus(qzmlDevice_t, unsigned int *count, unsigned int *typeIds)
{
    for (unsigned int i = 0; i < sizeof kSupportedTypes / sizeof kSupportedTypes[0]; ++i)
        typeIds[i] = kSupportedTypes[i];
    *count = sizeof kSupportedTypes / sizeof kSupportedTypes[0];
    return QZML_SUCCESS;
}

// The first virtual function that offers a type with free instances decides the answer; lists are
// not merged. If function 0 has only zero counts and function 1 offers types 2 and 3, the result
// is those two. typeIds needs room for VGPU_MAX_INSTANCES ids.
qzmlReturn_t deviceGetCreatableVgpus(qzmlDevice_t device, unsigned int *count, unsigned int *typeIds)
{
    for (unsigned int vf = 0; vf < kMaxVirtualFunctions; ++vf) {
        const std::string path = typesDirPath(device, vf);
        qzml::Dir dir = openTypesDir(path);
        if (!dir)
            return QZML_ERROR_NOT_SUPPORTED;
        unsigned int found = 0;
        while (dirent *de = readdir(dir.get())) {
            if (strlen(de->d_name) < 3)
                continue;
            const std::string typeDir = qzml::sysPath(qzml::SysPath::Child, path, de->d_name);
            char text[kTextSize];
            qzmlReturn_t rc = readTypeAttr(typeDir, "available_instances", text, sizeof text);
            // A missing attribute ends the scan of this virtual function, but ids found before it
            // still count; other errors skip just this entry.
            if (rc == QZML_ERROR_NOT_FOUND)
                break;
            unsigned long long available = 0;
            // The digit check comes first because strtoull would accept a minus sign and turn "-1"
            // into a huge count.
            if (rc != QZML_SUCCESS || !isdigit((unsigned char)text[0]) || (available = strtoull(text, nullptr, 0)) == 0)
                continue;
            rc = readTypeAttr(typeDir, "description", text, sizeof text);
            if (rc == QZML_ERROR_NOT_FOUND)
                break;
            unsigned int id = 0;
            if (rc != QZML_SUCCESS || !parseTypeId(text, &id))
                continue;
            if (found < VGPU_MAX_INSTANCES)
                typeIds[found++] = id;
        }
        if (found != 0) {
            *count = found;
            return QZML_SUCCESS;
        }
    }
    *count = 0;
    return QZML_SUCCESS;
}

} // extern "C"
