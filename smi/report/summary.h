// The fixed-width summary table printed without -q.
#pragma once

#include "qzml.h"

int printSummary(qzmlDevice_t *handles);
void printSummaryHeader();
void printSummaryGpuRows(qzmlDevice_t device);
int printSummaryProcesses(qzmlDevice_t device);
