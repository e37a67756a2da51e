// Failure injection by call name (QZSIM_VA_FAIL), in the simulation's one rule grammar
// (../common/fault_rules.h):
//
//   QZSIM_VA_FAIL="vaCreateBuffer:ERROR_ALLOCATION_FAILED:1@3,vaEndPicture:ERROR_ENCODING_ERROR"
//
// OP is the libva call name as traced ("init" is the driver's initialisation); RESULT a VA status
// name without its VA_STATUS_ prefix, or a number.
#pragma once

#include <va/va.h>

#include "fault_rules.h"

#include <string>
#include <string_view>
#include <vector>

namespace qzsim::va {

class Injector {
public:
    bool parse(std::string_view rules, std::string &error);
    // Counts the call and returns the status it must fail with, or VA_STATUS_SUCCESS.
    VAStatus check(std::string_view call);

private:
    std::vector<FaultRule> rules_;
};

// VA status names without the VA_STATUS_ prefix, for injection and the trace.
const char *statusName(VAStatus s);

} // namespace qzsim::va
