// The owning file descriptor of base/qz_unique_fd.h under the simulation's namespace.
#pragma once

#include "qz_unique_fd.h"

namespace qzsim {
using qz::UniqueFd;
}
