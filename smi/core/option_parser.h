// Option engine of the sub-commands: one table of CmdLineOption rows per sub-command, looked up
// against the sub-command's own argument vector (element 0 is the sub-command word).
#pragma once

#include <cstdint>

extern "C" {

enum : uint64_t { kOptionNoValue = 0, kOptionOptionalValue = 1, kOptionRequiredValue = 2 };

struct CmdLineOption {
    uint64_t id; // the row's position in its table
    const char *shortName;
    const char *longName;
    const char *help;
    const char *separator;
    uint64_t kind;
};

struct SmiOptionParser {
    int32_t argc;
    char **argv;
    const CmdLineOption *table;
    int32_t rowCount;
    uint32_t reserved;
};

int smiOptionParserCreate(int argc, char **argv, const CmdLineOption *table, int rowCount, SmiOptionParser **parser);
int smiOptionParserDestroy(SmiOptionParser *parser);
int smiOptionFind(const SmiOptionParser *parser, uint64_t id);
int smiOptionIsPresent(const SmiOptionParser *parser, uint64_t id);
int smiOptionGetString(const SmiOptionParser *parser, uint64_t id, const char **value);
int smiOptionGetUll(const SmiOptionParser *parser, uint64_t id, unsigned long long *value);
// 0 well formed; 1 with the first unknown argument; 2 with the option whose value is missing.
int smiOptionCheckOrder(const SmiOptionParser *parser, const char **unknown, const char **missing);
int smiOptionPrintHelp(const SmiOptionParser *parser, int layout);
}
