/*
 * Asks the maker's closed libraries for the maximum core clock of krt310 and krt410 boards. Each
 * query opens its library, looks up the entries it needs and reads one value. A failure at any
 * step returns false and leaves *mhz untouched, so the caller can choose a fallback. Nothing is
 * kept between calls.
 */
#include "kgc_closed_libs.h"

#include "closed_libs.h"
#include "kgc_handles.h"

#include <fcntl.h>

#include <cstdio>

namespace {

kgc::Library openClosedLibrary(const char *name)
{
    char path[128];
    std::snprintf(path, sizeof path, QZ_CLOSED_LIB_DIR_FORMAT "%s", QZ_CLOSED_LIB_TRIPLET, name);
    return kgc::Library(::dlopen(path, RTLD_LAZY | RTLD_LOCAL));
}

template <typename Fn>
Fn entry(const kgc::Library &lib, const char *name)
{
    return reinterpret_cast<Fn>(::dlsym(lib.get(), name));
}

} // namespace

bool kgcKrt310MaxCoreClock(uint32_t *mhz)
{
    kgc::Library lib = openClosedLibrary(QZ_KRT310_LIB_NAME);
    if (!lib)
        return false;
    auto getParam = entry<krt310DevGetDevParam_fn>(lib, "krt310DevGetDevParam");
    if (!getParam)
        return false;
    // node is declared after lib and so is destroyed before it.
    kgc::Fd node(::open(QZ_KRT310_NODE, O_RDWR | O_CLOEXEC));
    if (!node)
        return false;
    const int32_t value = getParam(node.get(), QZ_KRT310_PARAM_MAX_CORE_CLOCK);
    if (value < 0)
        return false;
    *mhz = static_cast<uint32_t>(value);
    return true;
}

bool kgcHalMaxCoreClock(uint32_t *mhz)
{
    kgc::Library lib = openClosedLibrary(QZ_HAL_LIB_NAME);
    if (!lib)
        return false;
    auto get = entry<qzo_HAL_GetConfigItem_fn>(lib, "qzo_HAL_GetConfigItem");
    auto put = entry<qzo_HAL_PutConfigItem_fn>(lib, "qzo_HAL_PutConfigItem");
    if (!get || !put)
        return false;
    QzoHalConfigItem *item = nullptr;
    if (get(QZ_HAL_ITEM_MAX_CORE_CLOCK, &item) != 0)
        return false;
    bool ok = false;
    // The item belongs to the library, so its value is copied before put gives it back. An item
    // without a value is given back too.
    if (item && item->value) {
        *mhz = *static_cast<const uint16_t *>(item->value);
        ok = true;
    }
    if (item)
        put(item);
    return ok;
}
