// The fixed-width summary table printed without -q.
#pragma once

#include "qzml.h"

// Fills the first placeholder of tag ("<GPUNAME") in place, padded or cut to its width.
void replaceTag(char *templ, const char *tag, const char *format, ...) __attribute__((format(printf, 3, 4)));
int printSummary(qzmlDevice_t *handles);
void printSummaryHeader();
void printSummaryGpuRows(qzmlDevice_t device);
int printSummaryProcesses(qzmlDevice_t device);
