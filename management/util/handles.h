// The library's owning handles: the shared ones and those of libsysfs.
#pragma once

#include <sysfs/libsysfs.h>

#include <memory>

#include "qz_handles.h"

namespace qzml {

using qz::Dir;
using qz::File;
using qz::Malloced;
using qz::UniqueFd;

struct SysfsAttrCloser {
    void operator()(sysfs_attribute *a) const { sysfs_close_attribute(a); }
};
using SysfsAttr = std::unique_ptr<sysfs_attribute, SysfsAttrCloser>;

struct SysfsBusCloser {
    void operator()(sysfs_bus *b) const { sysfs_close_bus(b); }
};
using SysfsBus = std::unique_ptr<sysfs_bus, SysfsBusCloser>;

} // namespace qzml
