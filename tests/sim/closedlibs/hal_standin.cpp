// Stand-in for vuduzi_rizad.so: qzo_HAL_GetConfigItem returns QZSIM_HAL_STATUS (0 when unset)
// and, on 0, an item whose value is QZSIM_HAL_CLOCK (or no value pointer for "none"); every
// call and whether PutConfigItem got back an item of ours is recorded.
#include "closed_libs.h"
#include "standin_record.h"

#include <type_traits>

#include <cstdint>
#include <mutex>
#include <set>

namespace {

struct OwnedItem {
    QzoHalConfigItem item;
    uint16_t value;
};

std::mutex gLock;
std::set<QzoHalConfigItem *> gOut; // handed out, not yet put back

} // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t qzo_HAL_GetConfigItem(uint32_t itemNumber, QzoHalConfigItem **item)
{
    static_assert(std::is_same_v<decltype(&qzo_HAL_GetConfigItem), qzo_HAL_GetConfigItem_fn>);
    using qzsim::standin::envNumber;
    qzsim::standin::record("qzo_HAL_GetConfigItem item=%u", itemNumber);
    const auto status = static_cast<int32_t>(envNumber("QZSIM_HAL_STATUS").value_or(0));
    if (status != 0 || !item)
        return status != 0 ? status : -1;
    auto *owned = new OwnedItem{};
    owned->value = static_cast<uint16_t>(envNumber("QZSIM_HAL_CLOCK").value_or(0));
    owned->item.id = itemNumber;
    owned->item.value = qzsim::standin::envIs("QZSIM_HAL_CLOCK", "none") ? nullptr : &owned->value;
    std::lock_guard lock(gLock);
    gOut.insert(&owned->item);
    *item = &owned->item;
    return 0;
}

__attribute__((visibility("default"))) void qzo_HAL_PutConfigItem(QzoHalConfigItem *item)
{
    static_assert(std::is_same_v<decltype(&qzo_HAL_PutConfigItem), qzo_HAL_PutConfigItem_fn>);
    std::lock_guard lock(gLock);
    const bool ours = gOut.erase(item) == 1;
    qzsim::standin::record("qzo_HAL_PutConfigItem %s", ours ? "ours" : "foreign");
    if (ours)
        delete reinterpret_cast<OwnedItem *>(item);
}

} // extern "C"
