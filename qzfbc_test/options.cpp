/*
 * Turns the command line into a heap-allocated linked list of name/value pairs and answers lookups
 * on it. One static table of rows drives both the help text and the array given to
 * getopt_long_only, so the two cannot drift apart. create_options allocates the list and
 * parse_options fills it in the order getopt reports the options; get_option and option_number
 * then search it from the front. Returned values point into the list's nodes, so they are valid
 * until free_options runs.
 */
#include "qzfbc_test/options.h"

#include <getopt.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace {

// An id has to be unique, as option_name_by_id stops at the first match. Id 0 marks the one option
// without a value, and 63 must stay unused because getopt_long_only returns '?' for a bad option.
struct OptionRow {
    const char *name;
    int id;
    const char *help;
};

// Table order is the order of the help text; the id is what getopt_long_only returns.
constexpr OptionRow qzfbcOptionRows[] = {
    {"help", 0, "print help messages"},
    {"wait-dbg", 1, "waiting for debuger for some time in seconds and attach gdb/windbg to qzfbc_test proccess"},
    {"screen", 4, "index of the desktop(QZFBC_GET_STATUS_PARAMS.outputs[]) to be captured"},
    {"device", 29, "index of the codec devices(QZ_ENC_GET_STATUS_PARAMS.codecs[]) to be used"},
    {"input", 5,
     "full path of input RGB/YUV file. this is for performance test, qzfbc_test would read in RGB/YUV frames from "
     "the file and encode them, there would be no capturing happen in this condition"},
    {"memory-input", 27,
     "pre-load the whole RGB/YUV file into memory before encoding. it is primarily for performance test"},
    {"print-interval", 28, "statistic print interval, in frames"},
    {"width", 23, "frame's width of the input file"},
    {"height", 24, "frame's height of the input file"},
    {"format", 25, "format of the input file, 1/NV12, 2/BGRA"},
    {"output", 6, "path to output bitstream file"},
    {"truncate-output", 20, "max size of output file, wrap around if max size is hit"},
    {"frames", 21, "the count of frames to be proccessed before this demo exit, 0/never exit"},
    {"run-count", 22, "restart proccessing frames without exiting this proccess. specify the count of restarting"},
    {"vblank", 37, "wait on damage/vblank or not"},
    {"cap-type", 32, "capture mode, 0/to sys(linux&win), 1/to drm(linux), 2/d3d(win)"},
    {"skip-enc", 26, "skip encoding if doing a capture performance test"},
    {"codec", 2, "0/h264, 1/hevc"},
    {"fps", 3, "desired fps. the actual frame rate may be lower than this desired fps"},
    {"overlay", 30, "water overlay, do not use for now"},
    {"profile", 33, "encoding profile, 'auto','baseline','main','high','main444' "},
    {"level", 34, "encoding level"},
    {"idr-list", 35, "a list of frame indexes on which we encode as an IDR, eg, 0,10,25,"},
    {"reset-list", 36, "a list of frame indexes on which we reset encoder, eg, 0,10,25,"},
    {"rc", 7, "rate control mode, 0/CQP, 1/CBR, 2/VBR, 3/CVBR, 4/QVBR, 5/QPMAP"},
    {"bitrate", 8, "[500000, 15000000] for 60fps"},
    {"max-bitrate", 9, "[500000, 15000000] for 60fps, must >= 'bitrate'"},
    {"quality", 14, "a value indicates overrall encoded picture quality"},
    {"min-qp", 15, "min qp"},
    {"max-qp", 16, "max qp"},
    {"init-qp", 17, "initial qp"},
    {"const-qp", 18, "const qp, if rc=0"},
    {"gop", 10, "GOP length"},
    {"idr-period", 11,
     "IDR frames interval, in frames. for now, 'gop' and 'idr-period' produce exactly the same effect, only use one "
     "of them"},
    {"intra-period", 12, "intra frames(eg, I frame) interval, in frames"},
    {"ip-period", 13,
     "interval between intra and P frames, 1: No B frames, >1: B frames would be inserted in between intra frames(I) "
     "and P frames"},
    {"repeat-headers", 31, "repeat headers(sps/pps/vps/...) before IDR frames"},
    {"roi", 19,
     "region of intrest, specify a list of regions with target QPs, eg, [0,0,200,200:15][200,200,50,200:50]"},
};
constexpr size_t qzfbcOptionCount = std::size(qzfbcOptionRows);

// The same rows in getopt_long_only's form; every option but help takes a value.
struct OptionTable {
    // The extra row is the all-zero terminator by which getopt_long_only finds the end of the
    // array.
    option rows[qzfbcOptionCount + 1];
    constexpr OptionTable() : rows{}
    {
        // The null flag pointer makes getopt_long_only return the row's id instead of storing it
        // somewhere.
        for (size_t i = 0; i < qzfbcOptionCount; ++i)
            rows[i] = {qzfbcOptionRows[i].name, qzfbcOptionRows[i].id == 0 ? no_argument : required_argument, nullptr,
                       qzfbcOptionRows[i].id};
        rows[qzfbcOptionCount] = {nullptr, 0, nullptr, 0};
    }
};
const OptionTable qzfbcOptionTable;

// Appends to the NUL-terminated text in buffer, cutting what does not fit.
void appendf(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
void appendf(char *buffer, size_t size, const char *format, ...)
{
    // With size 0, the size - 1 below would wrap round to the largest size_t.
    if (size == 0)
        return;
    // The bound keeps used at size - 1 or less, so vsnprintf has room for at least the NUL. With
    // size 16 and 10 characters present, 6 bytes remain: 5 more characters and the NUL.
    const size_t used = strnlen(buffer, size - 1);
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer + used, size - used, format, ap);
    va_end(ap);
}

// Adds at the tail through list->last, so no walk is needed and order is kept. Names are cut at 63
// characters and values at 127; repeated options get a node each. If the allocation fails, the
// list stays as it was.
void append_option(qzfbcOptionList *list, const char *name, const char *value)
{
    auto *node = static_cast<qzfbcOptionNode *>(calloc(1, sizeof(qzfbcOptionNode)));
    if (!node)
        return;
    snprintf(node->name, sizeof node->name, "%s", name);
    snprintf(node->value, sizeof node->value, "%s", value);
    if (list->last)
        list->last->next = node;
    else
        list->first = node;
    list->last = node;
    ++list->count;
}

} // namespace

const char *option_name_by_id(int id)
{
    for (const OptionRow &row : qzfbcOptionRows)
        if (row.id == id)
            return row.name;
    return nullptr;
}

void print_option_help(char *buffer, size_t size)
{
    for (const OptionRow &row : qzfbcOptionRows)
        appendf(buffer, size, "--%-20s  %s\n", row.name, row.help);
}

void print_given_options(const qzfbcOptionList *list, char *buffer, size_t size)
{
    for (const qzfbcOptionNode *node = list->first; node; node = node->next)
        appendf(buffer, size, "--%s: %s\n", node->name, node->value);
}

// Returns 0 once at least one value was stored, -1 after the help text or with an empty list. The
// list stays the caller's in both cases and may already hold nodes when -1 comes back.
int parse_options(int argc, char **argv, qzfbcOptionList *list)
{
    // optind is getopt's global position; setting it back lets a later call scan from the first
    // argument again.
    optind = 1;
    for (;;) {
        // A single dash works too, so "-fps 30" equals "--fps 30".
        const int id = getopt_long_only(argc, argv, "", qzfbcOptionTable.rows, nullptr);
        if (id == -1)
            break;
        if (id == 0) {
            static char help[16384];
            help[0] = '\0';
            print_option_help(help, sizeof help);
            printf("\noptions:\n%s", help);
            return -1;
        }
        // The table's full name is stored, even when the user typed an unambiguous abbreviation
        // such as "--scr".
        const char *name = option_name_by_id(id);
        if (!optarg || !name)
            continue; // getopt_long_only has told the user already
        append_option(list, name, optarg);
    }
    if (list->count == 0) {
        printf("\nno options, try 'qzfbc_test --help' for detailed params descriptions\n");
        return -1;
    }
    return 0;
}

qzfbcOptionList *create_options(int argc, char **argv)
{
    auto *list = static_cast<qzfbcOptionList *>(calloc(1, sizeof(qzfbcOptionList)));
    if (!list)
        return nullptr;
    // Nodes may have been added before the failure, so the whole list is freed, not just its head.
    if (parse_options(argc, argv, list) != 0) {
        free_options(list);
        return nullptr;
    }
    return list;
}

// Compares only the key's own length, so "min" would find "min-qp". Full names are unambiguous as
// long as no option name begins with another. The first one given wins: "--fps 30 --fps 60" yields
// "30".
const char *get_option(const qzfbcOptionList *list, const char *key)
{
    const size_t n = strlen(key);
    for (const qzfbcOptionNode *node = list->first; node; node = node->next)
        if (strncmp(node->name, key, n) == 0)
            return node->value;
    return nullptr;
}

void free_options(qzfbcOptionList *list)
{
    if (!list)
        return;
    for (qzfbcOptionNode *node = list->first; node;) {
        // The link has to be read before its node is freed.
        qzfbcOptionNode *next = node->next;
        free(node);
        node = next;
    }
    free(list);
}

// Text without leading digits gives 0, not the fallback; "30fps" gives 30.
int option_number(const qzfbcOptionList *list, const char *key, int fallback)
{
    const char *value = get_option(list, key);
    return value ? atoi(value) : fallback;
}
