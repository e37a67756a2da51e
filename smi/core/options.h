// Option lookup of qz-smi's own command line.
#pragma once

// The option's value, "" for a flag, or nullptr when argv[*index] is not this option.
const char *getArgValue(int argc, char **argv, int *index, const char *shortName, const char *longName,
                        const char *defaultValue);
// Ends the program when the value is not a number that fits.
int parseArgValue(const char *value, const char *shortName, const char *longName);
int getArgNumber(int argc, char **argv, int *index, const char *shortName, const char *longName,
                 const char *defaultValue);
// Seconds of -l/--loop= as milliseconds; ends the program when they do not fit 32 bits.
int loopSecondsToMs(const char *value, const char *shortName, const char *longName);
// Whether argv[*i] is this flag (or option; its value is skipped).
bool isFlag(int argc, char **argv, int *i, const char *shortName, const char *longName);
