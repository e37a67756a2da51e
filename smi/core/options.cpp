// Option lookup shared by every parser of the tool.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "options.h"
#include "output.h"
#include "quit.h"
#include "util.h"

namespace {

struct ValueWord {
    const char *word;
    int value;
};

constexpr ValueWord kValueWords[] = {
    {"DISABLED", 0},     {"ENABLED", 1},          {"VOLATILE", 0},    {"AGGREGATE", 1},
    {"DEFAULT", 0},      {"EXCLUSIVE_THREAD", 1}, {"PROHIBITED", 2},  {"EXCLUSIVE_PROCESS", 3},
    {"WDDM", 0},         {"TCC", 1},              {"GREEN", 0},       {"AMBER", 1},
    {"ALL_ON", 0},       {"COMPUTE", 1},          {"LOW_DP", 2},      {"RESTRICTED", 1},
    {"UNRESTRICTED", 0}, {"RESTORE_DEFAULT", 0},  {"OVERRIDE", 1},
};

// A long name ending in "=" marks an option with a value; an option with only a short name is
// taken to have one too.
bool takesValue(const char *longName)
{
    return !longName || std::string_view(longName).ends_with('=');
}

[[noreturn]] void missingValue(const char *name)
{
    quit(2, "Missing value for %s argument. Please run 'qz-smi -h' for help.\n\n", name);
}

[[noreturn]] void badValue(const char *value, const char *shortName, const char *longName)
{
    quit(2, "Provided [%s | %s] value is not a valid or is out of range: %s. Please run 'qz-smi -h' for help.\n\n",
         shortName ? shortName : "", longName ? longName : "", value);
}

} // namespace

// Tries the short name as a whole word, then the long name as a prefix. A short option's value is
// the next word, and *index moves onto it so that the caller's loop steps past it; "--loop=5"
// carries its value in the same word and leaves *index alone.
const char *getArgValue(int argc, char **argv, int *index, const char *shortName, const char *longName,
                        const char *defaultValue)
{
    const char *arg = argv[*index];
    if (shortName && strcmp(arg, shortName) == 0) {
        if (!takesValue(longName))
            return "";
        if (*index + 1 < argc && argv[*index + 1][0] != '-')
            return argv[++*index];
        // The default serves only the short form; a long name with nothing after "=" ends the
        // program.
        if (defaultValue)
            return defaultValue;
        missingValue(shortName);
    }
    if (!longName)
        return nullptr;
    const size_t length = strlen(longName);
    if (strncmp(arg, longName, length) != 0)
        return nullptr;
    if (takesValue(longName)) {
        if (arg[length] == '\0')
            missingValue(longName);
        return arg + length;
    }
    // A flag must match to its last character, or "--queryall" would pass for "--query".
    return arg[length] == '\0' ? "" : nullptr;
}

int parseArgValue(const char *value, const char *shortName, const char *longName)
{
    if (isInt32String(value))
        return (int)strtol(value, nullptr, 0);
    for (const ValueWord &w : kValueWords) {
        if (strcmp(value, w.word) != 0)
            continue;
        if (w.value == 1 && strcmp(w.word, "EXCLUSIVE_THREAD") == 0)
            smiPrintf("Warning: EXCLUSIVE_THREAD mode is deprecated and will be removed in future releases.\n");
        return w.value;
    }
    badValue(value, shortName, longName);
}

// Gives -1 when the word is another option, 1 for a flag, otherwise the parsed value.
int getArgNumber(int argc, char **argv, int *index, const char *shortName, const char *longName,
                 const char *defaultValue)
{
    const char *value = getArgValue(argc, argv, index, shortName, longName, defaultValue);
    if (!value)
        return -1;
    if (*value == '\0')
        return 1;
    return parseArgValue(value, shortName, longName);
}

int loopSecondsToMs(const char *value, const char *shortName, const char *longName)
{
    // The product is formed in 64 bits so the range check sees it whole: 2147483 seconds fit as
    // 2147483000 ms, 2147484 do not.
    const int64_t ms = (int64_t)parseArgValue(value, shortName, longName) * 1000;
    if (ms < INT32_MIN || ms > INT32_MAX)
        badValue(value, shortName, longName);
    return (int)ms;
}

// With no default passed on, an option lacking its value ends the program here too.
bool isFlag(int argc, char **argv, int *i, const char *shortName, const char *longName)
{
    return getArgValue(argc, argv, i, shortName, longName, nullptr) != nullptr;
}
