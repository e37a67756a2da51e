// Writes a kernel-like sysfs tree from a description.
#pragma once

#include "description.h"

#include <string>

namespace qzsim {

// root must be an empty or missing directory; throws DescriptionError or std::runtime_error.
void buildTree(const Description& desc, const std::string& root);

// Where a device lives in the tree, relative to its root.
std::string deviceDir(const Device& dev);

} // namespace qzsim
