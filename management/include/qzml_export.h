/* The one marker of what libqz-ml exports; everything else is hidden. */
#ifndef QZML_EXPORT_H
#define QZML_EXPORT_H

#define QZML_EXPORT __attribute__((visibility("default")))

#endif
