// One driver entry: counts the call for injection and writes its trace line with the status.
#pragma once

#include <unistd.h>

#include "driver.h"

namespace qzsim::va {

struct Call {
    Driver &d;
    std::unique_lock<std::recursive_mutex> held;
    TraceLine line;
    VAStatus injected;
    Call(VADriverContextP ctx, const char *name)
        : d(driverOf(ctx)), held(d.lock), line(d.trace, name), injected(d.injector.check(name))
    {
        if (injected != VA_STATUS_SUCCESS)
            line.str("injected", statusName(injected));
    }
    // The delayed completion (QZSIM_VA_SYNC_DELAY_US); other threads may use the driver meanwhile.
    void waitForCompletion()
    {
        if (!d.knobs.syncDelayUs || !*d.knobs.syncDelayUs)
            return;
        held.unlock();
        ::usleep(*d.knobs.syncDelayUs);
        held.lock();
    }
    VAStatus done(VAStatus s)
    {
        line.str("status", statusName(s));
        return s;
    }
};

} // namespace qzsim::va
