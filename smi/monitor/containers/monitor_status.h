// Status codes of the monitoring engine, its containers and its front: 0 or one of these.
#pragma once

enum MonitorStatus : int {
    kMonOk = 0,
    kMonFailed = -1,        // general failure, a missing argument
    kMonMissing = -2,       // a missing argument or value, or no memory for one
    kMonWrongKind = -3,     // a time series of another kind; equal time stamps
    kMonNoElement = -4,     // no element under the key or cursor
    kMonDone = -5,          // the store is done, or a structure is damaged
    kMonNothingStored = -6, // nothing stored under the key, or in the range
    kMonLibraryFailed = -7, // a library call failed
    kMonBadState = -8,      // bad state or size
};
