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

using SysfsAttr = std::unique_ptr<sysfs_attribute, qz::Releaser<sysfs_close_attribute>>;
using SysfsBus = std::unique_ptr<sysfs_bus, qz::Releaser<sysfs_close_bus>>;

} // namespace qzml
