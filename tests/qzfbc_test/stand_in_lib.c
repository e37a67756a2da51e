// Libraries that qzfbc_test loads in place of libqzfbc to meet its binding failures: built without
// the two entry symbols (QZFBC_STAND_IN_NO_ENTRIES), or with entries that refuse every list.
#include <stdint.h>

#ifdef QZFBC_STAND_IN_NO_ENTRIES
__attribute__((visibility("default"))) int qzfbc_stand_in_loaded = 1;
#else
__attribute__((visibility("default"))) int32_t qzFBCCreateInstance(void *list)
{
    (void)list;
    return -1;
}

__attribute__((visibility("default"))) int32_t qzEncodeAPICreateInstance(void *list)
{
    (void)list;
    return -21;
}
#endif
