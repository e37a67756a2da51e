// The one marker of what libqz-ml exports; everything else is hidden.
#pragma once

#define QZML_EXPORT __attribute__((visibility("default")))
