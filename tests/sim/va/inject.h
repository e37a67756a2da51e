// Failure injection by call name and call number (QZSIM_VA_FAIL).
//
//   QZSIM_VA_FAIL="vaCreateBuffer:3,vaEndPicture:*=ERROR_ENCODING_ERROR"
//
// Each rule is NAME:N (the N-th call of NAME, counted from 1) or NAME:* (every call), with an
// optional =STATUS (a VA_STATUS_ name without its prefix, or a number; default
// ERROR_OPERATION_FAILED). NAME is the libva call name; "init" is the driver's initialisation.
#pragma once

#include <va/va.h>

#include <map>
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
    struct Rule {
        std::string call;
        unsigned nth; // 0: every call
        VAStatus status;
    };
    std::vector<Rule> rules_;
    std::map<std::string, unsigned, std::less<>> counts_;
};

// VA status names without the VA_STATUS_ prefix, for injection and the trace.
const char *statusName(VAStatus s);

} // namespace qzsim::va
