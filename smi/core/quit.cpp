// The one exit of qz-smi: message, cleanup, library shut-down and the exit-status filter.
#include <csignal>
#include <cstdarg>
#include <initializer_list>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "output.h"
#include "quit.h"
#include "qzml.h"
#include "report_writer.h"
#include "return_codes.h"
#include "text.h"

namespace {

constexpr int kPassedCodes[] = {0, 2, 3, 4, 6, 8, 9, 11, 12, 13, 14, 15, 17, 19};

[[noreturn]] void exitFiltered(int code)
{
    for (int passed : kPassedCodes)
        if (code == passed)
            exit(code);
    if (code != QZML_ERROR_UNKNOWN)
        smiPrintf("Unkown exitCode %d\n", code);
    exit(255);
}

// On stderr as well when stdout itself cannot take it.
void showOnStdout(const char *text)
{
    fputs(text, stdout);
    if (fflush(stdout) != 0 || ferror(stdout))
        fputs(text, stderr);
}

} // namespace

void quit(int exitCode, const char *format, ...)
{
    if (format) {
        va_list args;
        va_start(args, format);
        std::string message = vstrprintf(format, args).value_or(format);
        va_end(args);
        // A message always ends its line, so the next one never runs into it.
        if (!message.ends_with('\n'))
            message += '\n';
        fputs(message.c_str(), stdout);
        traceLogPrint("ERROR quit", "%s", message.c_str());
    }
    // Both the report output and what the tool printed itself must have been written.
    const bool cleaned = cleanup() != 0;
    const bool printed = fflush(stdout) == 0 && !ferror(stdout);
    if (!cleaned || !printed) {
        showOnStdout("Failed to properly clean up on exit\n\n");
        SMI_TRACE("ERROR", "[func %s] Failed to properly clean up on exit\n\n\n", "quit");
        const qzmlReturn_t rc = qzmlShutdown();
        if (rc > 1)
            smiPrintf("Failed to properly shut down QZML: %s\n\n", codeText(rc));
        exit(255);
    }
    const qzmlReturn_t rc = qzmlShutdown();
    if (rc > 1) {
        smiPrintf("Failed to properly shut down QZML: %s\n\n", codeText(rc));
        exit(255);
    }
    exitFiltered(exitCode);
}

volatile sig_atomic_t quitFlag = 0;

void onQuitSignal(int)
{
    quitFlag = 1;
}

int installControlHandler()
{
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
        if (signal(sig, onQuitSignal) == SIG_ERR)
            return 1;
    return 0;
}

void initLibrary()
{
    qzmlInitWithFlags(0); // a failed start shows in the first API call
}
