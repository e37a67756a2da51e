/*
 * Answers questions about a sub-command's options by scanning its argument vector afresh on each
 * call, so nothing is cached and the lookups may come in any order. A row id doubles as the index
 * into the table, and the table and argv are borrowed, so both must outlive the parser object. The
 * getters return 0 alike for an absent option and for one without a usable value;
 * smiOptionCheckOrder walks the line and reports unknown words and missing required values.
 */
#include "option_parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool matchesRow(const CmdLineOption &row, const char *arg)
{
    return (row.shortName && strcmp(arg, row.shortName) == 0) || (row.longName && strcmp(arg, row.longName) == 0);
}

const CmdLineOption *rowMatching(const SmiOptionParser *p, const char *arg)
{
    for (int r = 0; r < p->rowCount; ++r)
        if (matchesRow(p->table[r], arg))
            return &p->table[r];
    return nullptr;
}

// "-x..." is an option-like word and never a value; a lone "-" is a value.
bool looksLikeOption(const char *arg)
{
    return arg[0] == '-' && arg[1] != '\0';
}

} // namespace

extern "C" {

int smiOptionParserCreate(int argc, char **argv, const CmdLineOption *table, int rowCount, SmiOptionParser **parser)
{
    auto *p = static_cast<SmiOptionParser *>(calloc(1, sizeof(SmiOptionParser)));
    if (!p)
        return -1;
    *p = SmiOptionParser{argc, argv, table, rowCount, 0};
    *parser = p;
    return 0;
}

int smiOptionParserDestroy(SmiOptionParser *parser)
{
    free(parser);
    return 0;
}

// The first occurrence wins. 0 can stand for absent because the scan starts at element 1.
int smiOptionFind(const SmiOptionParser *p, uint64_t id)
{
    if (!p || p->argc < 2 || id >= (uint64_t)p->rowCount)
        return 0;
    for (int i = 1; i < p->argc; ++i)
        if (matchesRow(p->table[id], p->argv[i]))
            return i;
    return 0;
}

int smiOptionIsPresent(const SmiOptionParser *p, uint64_t id)
{
    return smiOptionFind(p, id) != 0 ? 1 : 0;
}

int smiOptionGetString(const SmiOptionParser *p, uint64_t id, const char **value)
{
    const int at = smiOptionFind(p, id);
    if (at == 0 || at + 1 >= p->argc || looksLikeOption(p->argv[at + 1]))
        return 0;
    *value = p->argv[at + 1];
    return 1;
}

// Base 0 lets the prefix choose the radix: "0x10" gives 16 and "010" gives 8.
int smiOptionGetUll(const SmiOptionParser *p, uint64_t id, unsigned long long *value)
{
    const char *text = nullptr;
    if (!smiOptionGetString(p, id, &text))
        return 0;
    *value = strtoull(text, nullptr, 0);
    return 1;
}

// previousKind remembers whether the next plain word may be a value, and one word uses it up. With
// a required-value option -i, "-i 0 1" takes 0 as the value and reports 1 as unknown, while "-i"
// at the end returns 2.
int smiOptionCheckOrder(const SmiOptionParser *p, const char **unknown, const char **missing)
{
    uint64_t previousKind = kOptionNoValue;
    const char *previous = nullptr;
    for (int i = 1; i < p->argc; ++i) {
        const char *arg = p->argv[i];
        if (const CmdLineOption *row = rowMatching(p, arg)) {
            if (previousKind == kOptionRequiredValue) {
                *missing = previous;
                return 2;
            }
            if (row->kind == kOptionRequiredValue && i == p->argc - 1) {
                *missing = arg;
                return 2;
            }
            previousKind = row->kind;
            previous = arg;
            continue;
        }
        if (previousKind == kOptionOptionalValue || previousKind == kOptionRequiredValue) {
            previousKind = kOptionNoValue;
            continue;
        }
        if (unknown)
            *unknown = arg;
        return 1;
    }
    return 0;
}

int smiOptionPrintHelp(const SmiOptionParser *p, int)
{
    for (int r = 0; r < p->rowCount; ++r)
        printf("    [%s | %s]: %s\n", p->table[r].shortName, p->table[r].longName, p->table[r].help);
    return 0;
}
}
