// Entry of the dmon (mode 0) and pmon (mode 1) sub-commands.
#include "output.h"
#include "monitor_status.h"
#include "quit.h"
#include "handler.h"
#include "qzml.h"
#include "report_writer.h"
#include "smi_options.h"

extern "C" int qzsmiSystemMon(int mode, int argc, char **argv)
{
    SMI_TRACE("DEBUG", "[func %s] Entering qzsmiSystemMon with mode : %d\n", __func__, mode);
    SmiOptions *o = mode == kModePmon ? smiOptionsCreate(argc, argv, kPmonOptions, 7, printPmonUsage, printPmonHelp)
                                      : smiOptionsCreate(argc, argv, kDmonOptions, 7, printDmonUsage, printDmonHelp);
    if (!o) {
        // The one end without quit: main then returns, so the status must not claim success.
        smiPrintf("Failed to allocate the monitoring options\n");
        return kMonFailed;
    }
    if (installControlHandler() != 0)
        quit(QZML_ERROR_UNKNOWN, "Failed to install the control handler\n\n");
    if (!createLog(nullptr))
        quit(QZML_ERROR_UNKNOWN, "Failed to redirect output\n");
    const int rc = smiParseMonitorOptions(o, 6, mode);
    if (rc != 0) {
        smiOptionsDestroy(o);
        if (rc == kMonDone)
            quit(0, nullptr);
        SMI_TRACE("ERROR", "[func %s] Failed to process command line\n", __func__);
        quit(QZML_ERROR_UNKNOWN, "Failed to process command line \n\n");
    }
    MonitorHandler *h = monitorHandlerInit(o);
    if (!h) {
        SMI_TRACE("ERROR", "[func %s] Failed to Initialize Monitor Handler\n", __func__);
        smiOptionsDestroy(o);
        quit(QZML_ERROR_UNKNOWN, nullptr);
    }
    if (monitorHandlerRun(h) != 0) {
        SMI_TRACE("ERROR", "[func %s] Failed to Run Monitor Handler\n", __func__);
        monitorHandlerDestroy(h);
        smiOptionsDestroy(o);
        quit(QZML_ERROR_UNKNOWN, nullptr);
    }
    monitorHandlerDestroy(h);
    smiOptionsDestroy(o);
    SMI_TRACE("DEBUG", "[func %s] Returning from qzsmiSystemMon : SUCCESS\n", __func__);
    quit(0, nullptr);
}
