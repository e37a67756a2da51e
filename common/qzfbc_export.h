// Export marker of libqzfbc: the library is built with hidden visibility, and only what is
// marked here is part of its plain C surface.
#pragma once

#define QZFBC_EXPORT __attribute__((visibility("default")))
