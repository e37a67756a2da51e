/* Export marker of libqzfbc: the library is built with hidden visibility, and only what is
 * marked here is part of its plain C surface. */
#ifndef QZFBC_EXPORT_H
#define QZFBC_EXPORT_H

#define QZFBC_EXPORT __attribute__((visibility("default")))

#endif
