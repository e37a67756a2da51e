// The CSV query: the selected fields in the user's order, one line per GPU, repeated at an interval.
#include "query.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <new>

#include "options.h"
#include "qz_handles.h"
#include "output.h"
#include "quit.h"
#include "query_fields.h"
#include "report_writer.h"
#include "selection.h"
#include "text.h"
#include "zkos.h"

namespace {

// Names are compared over at most this many characters.
constexpr size_t kNameLength = 64;
constexpr uint32_t kSleepSliceMs = 1000;

// The row pointer refers into a field table, which has to outlive the selection. An empty value
// doubles as the mark that the field is still pending.
struct SelectedField {
    const FieldRow *row;
    std::optional<std::string> value; // only between a getter and the flush of its line
};

// csv starts out false so that reporting_parseFormat can tell whether the mandatory word was
// given; the other two flags can only be switched off there.
struct Reporting {
    std::list<SelectedField> fields; // the same row may stand here more than once
    bool units = true;
    bool header = true;
    bool csv = false;
};

// Shared by parsing, getters and output. A getter is handed just a device handle, and its result
// travels back through reporting_setValue into this object.
Reporting reporting;

const QuerySwitch kGpuQuery{"--query-gpu=", "--help-query-gpu", "Information about GPU.", queryGpuFields, kGpuFields};

[[noreturn]] void outOfMemory(int status)
{
    quit(status, "Out of memory\n\n");
}

// Beyond the cut at 64 characters this is an exact, case-sensitive comparison; a shorter prefix of
// a name does not match.
bool sameName(std::string_view a, std::string_view b)
{
    return a.substr(0, std::min(a.size(), kNameLength)) == b.substr(0, std::min(b.size(), kNameLength));
}

// Calls f with each non-empty item of a comma-separated list.
template <class F>
void forEachItem(std::string_view list, F f)
{
    // For "name,,uuid" f gets "name", the empty item is skipped, and then "uuid" is taken whole
    // because find reports no comma. Both min calls keep the last item within bounds. Spaces are
    // not trimmed, so " uuid" keeps its blank.
    while (!list.empty()) {
        const size_t comma = std::min(list.find(','), list.size());
        if (comma > 0)
            f(list.substr(0, comma));
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
}

// The first match in table order wins. An alias yields its row, so everything later works with the
// row's main name.
const FieldRow *findRow(std::string_view entry, std::span<const FieldRow> table)
{
    for (const FieldRow &row : table) {
        if (sameName(entry, row.name))
            return &row;
        for (const char *alias : row.aliases)
            if (alias && sameName(entry, alias))
                return &row;
    }
    return nullptr;
}

// Compares whole names without the 64-character cut, since callers pass names of rows, not user
// text. One hit is enough even for a field selected twice, because reporting_setValue fills all
// copies alike.
SelectedField *firstSelected(std::string_view name)
{
    for (SelectedField &f : reporting.fields)
        if (f.row->name == name)
            return &f;
    return nullptr;
}

// The first selected row, in table order, that only groups the help.
const FieldRow *selectedSectionRow(std::span<const FieldRow> table)
{
    for (const FieldRow &row : table)
        if (!row.getter && firstSelected(row.name))
            return &row;
    return nullptr;
}

void printHelp(const QuerySwitch &query)
{
    smiPrintf("List of valid properties to query for the switch \"%s\":\n\n", query.querySwitch);
    for (const FieldRow &row : query.fields) {
        // A row without a getter is a section heading, not a field that can be queried.
        if (!row.getter) {
            smiPrintf("Section about %s properties", row.name);
        } else {
            smiPrintf("\"%s\"", row.name);
            for (const char *alias : row.aliases)
                if (alias)
                    smiPrintf(" or \"%s\"", alias);
        }
        smiPrintf("\n");
        if (row.help)
            smiPrintf("%s\n", row.help);
        smiPrintf("\n");
    }
}

// Sleeps in slices so that a quit signal ends the wait within one slice.
void waitInterval(int intervalMs)
{
    zkosTimer timer{};
    zkosResetTimer(&timer);
    while (!quitFlag) {
        // Elapsed time is read afresh on each pass, so an overlong sleep shortens the next one. An
        // interval of 2500 ms sleeps about 1000, 1000 and 500 ms. Timing starts after the query,
        // which makes the full period the interval plus the query's own duration.
        const int64_t elapsed = (int64_t)zkosGetTimer(&timer);
        if (elapsed >= intervalMs)
            return;
        zkosSleep((uint32_t)std::min<int64_t>(kSleepSliceMs, intervalMs - elapsed));
    }
}

} // namespace

void reporting_clearFields()
{
    reporting.fields.clear();
}

// Replaces any earlier selection and keeps the user's order and repetitions, which decide the
// columns. An unknown name ends the process; a list holding only commas selects nothing.
void reporting_parseFields(std::string_view list, std::span<const FieldRow> table)
{
    reporting_clearFields();
    forEachItem(list, [table](std::string_view entry) {
        const FieldRow *row = findRow(entry, table);
        if (!row) {
            const std::string shown = displayText(entry);
            quit(2, "Field \"%.*s\" is not a valid field to query.\n\n", (int)utf8Head(shown, 63), shown.c_str());
        }
        try {
            reporting.fields.push_back({row, std::nullopt});
        } catch (const std::bad_alloc &) {
            outOfMemory(QZML_ERROR_MEMORY);
        }
    });
}

void reporting_parseFormat(std::string_view format)
{
    forEachItem(format, [](std::string_view word) {
        if (word == "csv")
            reporting.csv = true;
        else if (word == "noheader")
            reporting.header = false;
        else if (word == "nounits")
            reporting.units = false;
        else
            quit(2, "Format modifier is not recognized.\n");
    });
    // Tested after the whole list, so "noheader,csv" is as good as "csv,noheader".
    if (!reporting.csv)
        quit(2, "Format modifier --format=csv is mandatory.\n");
}

// The header always names the row, with its unit, whatever the user wrote or "nounits" says.
void reporting_printHeader()
{
    if (!reporting.header)
        return;
    // Titles pass through the same value slots as the data, which gives them the same separators
    // and order. The flush then empties the slots; if they stayed filled, no field would be
    // pending and the first GPU's getters would be skipped.
    for (SelectedField &f : reporting.fields) {
        f.value = f.row->unit ? strprintf("%s [%s]", f.row->name, f.row->unit) : strprintf("%s", f.row->name);
        if (!f.value)
            outOfMemory(QZML_ERROR_UNKNOWN);
    }
    reporting_flushValues();
}

// Stores one result for all selected copies of a field. With the unit W, a formatted "45" becomes
// "45 W", or stays "45" under nounits. With any other return code the variable arguments are not
// read, and the error text in brackets is stored without a unit.
void reporting_setValue(qzmlReturn_t rc, std::string_view name, const char *format, ...)
{
    SelectedField *first = firstSelected(name);
    // A name the user did not select is ignored, so a getter may report more fields than were
    // asked for.
    if (!first)
        return;
    std::optional<std::string> value;
    if (rc == QZML_SUCCESS) {
        va_list args;
        va_start(args, format);
        value = vstrprintf(format, args);
        va_end(args);
        // One value never splits its line or reaches the terminal raw.
        if (value)
            value = displayText(*value);
        if (value && reporting.units && first->row->unit)
            value = strprintf("%s %s", value->c_str(), first->row->unit);
    } else {
        value = strprintf("[%s]", qzmlErrorString(rc));
    }
    if (!value)
        outOfMemory(QZML_ERROR_UNKNOWN);
    try {
        for (SelectedField &f : reporting.fields)
            if (f.row->name == name)
                f.value = value;
    } catch (const std::bad_alloc &) {
        outOfMemory(QZML_ERROR_UNKNOWN);
    }
}

// False for a field that is not selected as well as for one already filled.
bool reporting_isFieldPending(std::string_view name)
{
    const SelectedField *f = firstSelected(name);
    return f && !f->value;
}

// Each selected field must have a value by now. Where asserts are compiled out, a missing one
// prints as an empty column, so the later columns keep their places.
void reporting_flushValuesKeepOld()
{
    std::string line;
    try {
        const char *separator = "";
        for (const SelectedField &f : reporting.fields) {
            assert(f.value && "field->value != NULL");
            line += separator;
            line += f.value.value_or("");
            separator = ", ";
        }
        line += '\n';
    } catch (const std::bad_alloc &) {
        outOfMemory(QZML_ERROR_UNKNOWN);
    }
    // The line goes in as an argument, not as the format, so a percent sign in a value is printed
    // literally.
    writeLog("%s", line.c_str());
}

// Makes all selected fields pending again, ready for the next GPU.
void reporting_freeValues()
{
    for (SelectedField &f : reporting.fields)
        f.value.reset();
}

void reporting_flushValues()
{
    reporting_flushValuesKeepOld();
    reporting_freeValues();
}

// Runs the getters in table order while the line is printed in the user's order. The handle list
// ends with a null handle.
int queryGpuFields(qzmlDevice_t *handles)
{
    for (qzmlDevice_t *h = handles; *h; ++h) {
        for (const FieldRow &row : kGpuFields) {
            // Tested just before each getter, so a field that an earlier getter filled along with
            // its own is not queried again.
            if (!reporting_isFieldPending(row.name))
                continue;
            // Only a selected section row gets here, as it has a name but nothing that could fill
            // it.
            if (!row.getter)
                quit(2, "%s : not a valid field to query.\n\n", row.name);
            row.getter(*h);
        }
        reporting_flushValues();
    }
    return 0;
}

// Nothing calls this yet.
int querySupportedClocks(qzmlDevice_t *handles)
{
    for (qzmlDevice_t *h = handles; *h; ++h) {
        const bool graphicsPending = reporting_isFieldPending("graphics");
        const bool memoryPending = reporting_isFieldPending("memory");
        for (const FieldRow &row : kSupportedClockFields)
            if (row.getter && reporting_isFieldPending(row.name))
                row.getter(*h);
        if (!graphicsPending && !memoryPending) {
            reporting_flushValues();
        } else if (graphicsPending) {
            reporting_setValue(QZML_ERROR_UNKNOWN, "graphics", "%s", "");
            reporting_setValue(QZML_ERROR_UNKNOWN, "memory", "%s", "");
            reporting_flushValues();
        } else {
            reporting_freeValues();
        }
    }
    return 0;
}

// Returns when no field list was given, leaving the command line to the caller; otherwise it ends
// in quit. The scan only gathers values, and the checks that follow run before any output is
// opened.
void runQuerySwitch(int argc, char **argv, bool noLoop)
{
    if (argc < 2)
        return;
    const QuerySwitch &query = kGpuQuery;
    const char *ids = nullptr, *format = nullptr, *file = nullptr, *fieldList = nullptr;
    // Empty means a single pass, which keeps a missing loop switch apart from an explicit 0.
    std::optional<int> intervalMs;
    bool unknown = false;
    for (int i = 1; i < argc; ++i) {
        const char *v;
        if ((v = getArgValue(argc, argv, &i, "-i", "--id=", nullptr))) {
            ids = v;
        } else if ((v = getArgValue(argc, argv, &i, "-l", "--loop=", "5"))) {
            intervalMs = loopSecondsToMs(v, "-l", "--loop=");
        } else if ((v = getArgValue(argc, argv, &i, "-lms", "--loop-ms=", "100"))) {
            intervalMs = parseArgValue(v, "-lms", "--loop-ms=");
        } else if ((v = getArgValue(argc, argv, &i, nullptr, "--format=", nullptr))) {
            format = v;
        } else if ((v = getArgValue(argc, argv, &i, "-f", "--filename=", nullptr))) {
            file = v;
        } else if ((v = getArgValue(argc, argv, &i, nullptr, query.querySwitch, nullptr))) {
            if (fieldList)
                quit(2, "Only one --query-* switch can be used at a time.\n");
            fieldList = v;
        } else if (getArgValue(argc, argv, &i, nullptr, query.helpSwitch, nullptr)) {
            // Acts as soon as the switch is reached, so help is printed even when an earlier
            // argument was unknown or the format is missing.
            printHelp(query);
            quit(0, nullptr);
        } else if (!fieldList) {
            // An unrecognised argument is noted only while no field list has been seen. It matters
            // only if a list follows, because without one the function returns.
            unknown = true;
        }
    }
    if (!fieldList)
        return;

    if (unknown)
        quit(2, "%s", kInvalidCombination);
    if (!format)
        quit(2, "\"--format=\" switch is missing. Please run 'qz-smi -h' for help.\n\n");
    reporting_parseFields(fieldList, query.fields);
    reporting_parseFormat(format);
    // A negative interval would repeat without any pause.
    if (intervalMs && *intervalMs <= 0)
        quit(2, "%s", kLoopZero);
    // Needed only for repetition, where the handler lets a signal end the loop through quitFlag.
    if (intervalMs && installControlHandler() != 0)
        quit(QZML_ERROR_UNKNOWN, "Failed to install control handler\n\n");

    // The output is opened (and a file truncated) only once nothing can refuse the command.
    qzmlDevice_t *list = nullptr;
    getDeviceList(ids, nullptr, &list);
    qz::Malloced<qzmlDevice_t> handles(list);
    // With noLoop no getter runs, so a section row does no harm and its title can be printed like
    // any other.
    const FieldRow *section = noLoop ? nullptr : selectedSectionRow(query.fields);
    const bool toStdout = !file || strcmp(file, "-") == 0;
    // Refused here for a file, before createLog can truncate it; on stdout the header is printed
    // first and the same refusal follows.
    if (section && !toStdout)
        quit(2, "%s : not a valid field to query.\n\n", section->name);
    if (!createLog(file))
        quit(QZML_ERROR_UNKNOWN, "Failed to create log file %s\n\n", file ? file : "");
    reporting_printHeader();
    if (section) // the header on stdout destroys nothing
        quit(2, "%s : not a valid field to query.\n\n", section->name);

    int status = 0;
    // noLoop stops after the header. A quit signal that has already arrived also prevents the
    // first pass.
    if (!noLoop && !quitFlag) {
        do {
            // A handler error becomes the exit status, while failed output on stdout ends the loop
            // with the status still 0.
            if ((status = query.handler(handles.get())) != 0 || stdoutOutputFailed(file))
                break;
            if (!intervalMs) {
                quitFlag = 1;
                break;
            }
            waitInterval(*intervalMs);
        } while (!quitFlag);
    }
    // Released by hand because quit does not return, so the wrapper's destructor cannot be relied
    // on.
    handles.reset();
    quit(status, nullptr);
}
