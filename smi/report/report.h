// The long report of -q, in text or XML.
#pragma once

#include "qzml.h"

// handles must end with a null entry, as no count is passed.
int printDeviceQuery(bool xml, bool embedDtd, qzmlDevice_t *handles, const char *displayList);
// The attribute has the compiler check the arguments against the format, which is parameter 6,
// with its values starting at 7. Keep both numbers in step with the parameter list.
void writeReportField(bool xml, qzmlReturn_t rc, int level, const char *xmlName, const char *label, const char *format,
                      ...) __attribute__((format(printf, 6, 7)));
int printDtd(int unit);
void printSamples(qzmlDevice_t device, unsigned int sampleType);
void printProcesses(bool xml, qzmlDevice_t device);
int processesHeader(bool xml, qzmlReturn_t rc, const char *format, ...) __attribute__((format(printf, 3, 4)));
const char *vgpuModeString(uint32_t mode);
int displayFlagSelected(const char *displayList, const char *name);
int parseDisplayFlags(const char *displayList, const char *allowed);
