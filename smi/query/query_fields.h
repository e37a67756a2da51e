// Field tables of the CSV query and the reporting machine their getters fill.
#pragma once

#include <array>
#include <cstdarg>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qzml.h"

// Fills every selected field that its one library query provides.
using FieldGetter = void (*)(qzmlDevice_t device);

struct FieldRow {
    const char *name;
    std::array<const char *, 5> aliases; // unused slots null
    const char *unit;                    // null: no unit
    FieldGetter getter;                  // null: a section row that only groups the help
    const char *help;
};

struct QuerySwitch {
    const char *querySwitch;
    const char *helpSwitch;
    const char *description;
    int (*handler)(qzmlDevice_t *handles);
    std::span<const FieldRow> fields;
};

extern const std::span<const FieldRow> kGpuFields;
extern const std::span<const FieldRow> kSupportedClockFields;

void reporting_parseFields(std::string_view list, std::span<const FieldRow> table);
void reporting_parseFormat(std::string_view format);
void reporting_printHeader();
void reporting_setValue(qzmlReturn_t rc, std::string_view name, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
bool reporting_isFieldPending(std::string_view name);
void reporting_flushValuesKeepOld();
void reporting_freeValues();
void reporting_flushValues();
void reporting_clearFields();
