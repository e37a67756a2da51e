// Library lifecycle (reference-counted init and shutdown) and the API call frame.
#include "api_frame.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "logging_private.h"
#include "vgpu_records.h"
#include "zkos_private.h"

extern "C" {
// Zeroed at the first init and the last shutdown. The reference count and owner pid in it change
// under apiLock.
qzmlGlobals_t globals;

// Calls counted by countCall. The first qzmlInit of a process is itself call 1, so a fail-nth
// setting of 1 makes that init fail.
uint32_t testingCallNb;
uint32_t testingFailNthCall;
// A percentage: 0 fails no call, 100 fails each one.
uint32_t testingFailRandomRate;
uint32_t testingFailNthWithErrorCode = QZML_ERROR_UNKNOWN;
// Calls now between apiEnter and apiExit; the last shutdown waits for this to reach 0.
uint32_t apiCallers;
uint32_t apiLock;
}

namespace {

// Serialises init and shutdown. It is taken before apiLock, and keeping that order avoids a
// deadlock between the two.
uint32_t initLock;

// Indexed by the return code, so the order must follow the numeric values. Codes above 20 fall
// through to "Unknown Error".
constexpr const char *kErrorTexts[] = {
    "Success",
    "Uninitialized",
    "Invalid Argument",
    "N/A",
    "Insufficient Permissions",
    "Already Initialized",
    "N/A",
    "Insufficient Size",
    "Insufficient External Power",
    "Driver Not Loaded",
    "Timeout",
    "Interrupt Request Issue",
    "QZML Shared Library Not Found",
    "Function Not Found",
    "Corrupted cardStore",
    "GPU is lost",
    "GPU requires reset",
    "GPU access blocked by the operating system",
    "Driver/library version mismatch",
    "In use by another client",
    "Insufficient Memory",
};

bool initialisedHere(uint32_t pid)
{
    // The pid comparison makes a forked child count as uninitialised although it inherits a
    // nonzero initCount.
    return globals.initCount != 0 && globals.initPid != 0 && globals.initPid == pid;
}

struct Injection {
    bool chosen;
    qzmlReturn_t code; // what the call returns when chosen; 0 lets it go on
};

// Counts one call and decides whether it is to fail; the caller holds apiLock.
Injection countCall()
{
    ++testingCallNb;
    bool chosen = testingCallNb == testingFailNthCall;
    // rand() % 100 gives 0 to 99, so a rate of 30 picks the values 0 to 29. No number is drawn
    // when the nth-call rule has already chosen the call, which matters when replaying a seed.
    if (!chosen)
        chosen = (uint32_t)(rand() % 100) < testingFailRandomRate;
    if (!chosen)
        return {false, QZML_SUCCESS};
    QZML_LOG(QZML_LVL_INFO, "Faking that this nth(%d) call failed and returning error code\n", (int)testingCallNb);
    return {true, testingFailNthWithErrorCode};
}

// A switch counts as set only when its text fits the 16-byte buffer.
bool readSwitch(const char *name, long &value)
{
    char buf[16];
    if (zkosGetEnv(name, buf, sizeof buf) != 0)
        return false;
    value = strtol(buf, nullptr, 10);
    return true;
}

// Each setting is put back to its default before its variable is read, so a value from an earlier
// init does not linger.
void readTestSwitches()
{
    long v = 0;
    testingFailNthCall = 0;
    if (readSwitch("__QZML_TESTING_FAIL_NTH", v)) {
        testingFailNthCall = (uint32_t)v;
        QZML_LOG(QZML_LVL_INFO, "qzmlInit() : Fail Nth Call enabled and set to %d\n", (int)testingFailNthCall);
    }
    testingFailRandomRate = 0;
    if (readSwitch("__QZML_TESTING_FAIL_RANDOM", v)) {
        testingFailRandomRate = (uint32_t)v;
        long seed = 0;
        // Without a given seed the time is used. The seed is logged, so a random run can be
        // repeated by setting it explicitly.
        unsigned int s = readSwitch("__QZML_TESTING_FAIL_RANDOM_SEED", seed) ? (unsigned int)seed : (unsigned int)time(nullptr);
        srand(s);
        QZML_LOG(QZML_LVL_INFO, "qzmlInit() : Fail Random Call enabled and set to %d with seed %d\n",
                 (int)testingFailRandomRate, (int)s);
    }
    testingFailNthWithErrorCode = QZML_ERROR_UNKNOWN;
    if (readSwitch("__QZML_TESTING_FAIL_NTH_ERROR", v))
        testingFailNthWithErrorCode = (uint32_t)v;
    QZML_LOG(QZML_LVL_INFO, "qzmlInit() : Fail Nth Call set to error code %d %s\n", (int)testingFailNthWithErrorCode,
             qzmlErrorString(testingFailNthWithErrorCode));
}

void releaseBoth()
{
    qzml::spinUnlock(&apiLock);
    qzml::spinUnlock(&initLock);
}

void freeVgpuTypes()
{
    qzmlListLink_t *head = &globals.vgpuTypes;
    // The head is still zeroed if the list was never initialised, and walking it would follow a
    // null pointer.
    if (!head->next)
        return;
    while (!qzml::listEmpty(head)) {
        qzmlListLink_t *link = head->next;
        // The link lies inside the record it belongs to, so it must leave the list before the
        // record is freed.
        qzml::listUnlink(link);
        free(qzml::listEntry<vgpuTypeInfo_t, &vgpuTypeInfo_t::link>(link));
    }
}

} // namespace

extern "C" {

const char *qzmlErrorString(qzmlReturn_t result)
{
    if (result < sizeof kErrorTexts / sizeof kErrorTexts[0])
        return kErrorTexts[result];
    return "Unknown Error";
}

int IS_VALID_PID(unsigned int pid) { return pid > 2 && pid != 999999; }

// Opens an API call. Only a successful return must be matched by apiExit, because the failing
// paths leave apiCallers untouched.
qzmlReturn_t apiEnter(void)
{
    const uint32_t pid = (uint32_t)zkosProcessId();
    qzml::spinLock(&apiLock);
    if (!initialisedHere(pid)) {
        qzml::spinUnlock(&apiLock);
        return QZML_ERROR_UNINITIALIZED;
    }
    const Injection inj = countCall();
    if (inj.chosen && inj.code != QZML_SUCCESS) {
        qzml::spinUnlock(&apiLock);
        return inj.code;
    }
    if (testingFailNthCall != 0)
        QZML_LOG(QZML_LVL_DEBUG, "Call nb #%d\n", (int)testingCallNb);
    // Counted while apiLock is held: a shutdown either finds this call in apiCallers and waits for
    // it, or has already dropped initCount to 0 and the call was refused above.
    __atomic_add_fetch(&apiCallers, 1, __ATOMIC_ACQ_REL);
    qzml::spinUnlock(&apiLock);
    return QZML_SUCCESS;
}

void apiExit(void)
{
    // Needs apiLock, which is why qzmlShutdown releases it while waiting for callers to leave.
    qzml::SpinGuard guard(&apiLock);
    __atomic_sub_fetch(&apiCallers, 1, __ATOMIC_ACQ_REL);
}

qzmlReturn_t isFullySupportedPlatform(qzmlDevice_t, unsigned int *supported)
{
    if (supported)
        *supported = 1;
    return QZML_SUCCESS;
}

qzmlReturn_t tsapiShutdown(void)
{
    FreeVgpuDevices();
    globals.deviceCount = 0;
    return QZML_SUCCESS;
}

qzmlReturn_t qzmlInit(void)
{
    QZML_LOG(QZML_LVL_INFO, "Calling qzmlInit to initialize\n");
    return qzmlInitWithFlags(0);
}

// The flags are ignored. The first init in a process sets everything up, while later ones only add
// a reference that needs its own qzmlShutdown.
qzmlReturn_t qzmlInitWithFlags(unsigned int)
{
    qzml::spinLock(&initLock);
    qzml::spinLock(&apiLock);
    const uint32_t pid = (uint32_t)zkosProcessId();

    if (initialisedHere(pid)) {
        QZML_LOG(QZML_LVL_DEBUG, "Entering %s(void) ()\n", __func__);
        // A repeated init counts as an API call and can be made to fail, in which case no
        // reference is added.
        const Injection inj = countCall();
        if (inj.chosen && inj.code != QZML_SUCCESS) {
            QZML_LOG(QZML_LVL_DEBUG, "Returning %d (%s)\n", (int)inj.code, qzmlErrorString(inj.code));
            releaseBoth();
            return inj.code;
        }
        ++globals.initCount;
        QZML_LOG(QZML_LVL_INFO, "qzmlInit() : already initialized.  New ref count=%d\n", (int)globals.initCount);
        QZML_LOG(QZML_LVL_DEBUG, "Returning %d (%s)\n", 0, qzmlErrorString(0));
        releaseBoth();
        return QZML_SUCCESS;
    }

    if (globals.initPid != pid)
        globals.initCount = 0; // a forked child never sees its parent's devices

    zkosInit();
    loggingInit("__QZML_DBG_LVL", "__QZML_DBG_APPEND", "__QZML_DBG_FILE");
    QZML_LOG(QZML_LVL_DEBUG, "Entering %s(void) ()\n", __func__);

    // This also clears the pid, so initPid is set afterwards.
    memset(&globals, 0, sizeof globals);
    globals.initPid = pid;
    readTestSwitches();
    QZML_LOG(QZML_LVL_INFO, "qzmlInit() : first initialization\n");

    // Failing here leaves initCount at 0, so the next qzmlInit starts again from the beginning.
    const Injection inj = countCall();
    if (inj.chosen && inj.code != QZML_SUCCESS) {
        loggingShutdown();
        releaseBoth();
        return inj.code;
    }

    globals.deviceCount = 0;
    const qzmlReturn_t rc = deviceManagerInit();
    if (rc != QZML_SUCCESS) {
        QZML_LOG(QZML_LVL_ERROR, "result is %s (%d) after dmalInit()\n", qzmlErrorString(rc), (int)rc);
        loggingShutdown();
        releaseBoth();
        return rc;
    }

    // The memset above left null links, and an empty list needs a proper head before anything is
    // added or walked.
    qzml::listInit(&globals.vgpuTypes);
    // Set only once the devices are ready, since a nonzero count is what lets apiEnter admit
    // calls.
    globals.initCount = 1;
    releaseBoth();
    return QZML_SUCCESS;
}

qzmlReturn_t qzmlShutdown(void)
{
    QZML_LOG(QZML_LVL_DEBUG, "Entering %s(void) ()\n", __func__);
    qzml::spinLock(&initLock);
    qzml::spinLock(&apiLock);

    // A surplus shutdown is logged as an error but still reports success.
    if (globals.initCount == 0) {
        QZML_LOG(QZML_LVL_ERROR, "qzmlShutdown() : nothing to shutdown\n");
        releaseBoth();
        QZML_LOG(QZML_LVL_DEBUG, "Returning %d (%s)\n", 0, qzmlErrorString(0));
        return QZML_SUCCESS;
    }
    // Only the call that drops the last reference goes on to tear down.
    if (--globals.initCount > 0) {
        QZML_LOG(QZML_LVL_INFO, "qzmlShutdown() : references still exist, delay shutdown.  New ref count=%d\n",
                 (int)globals.initCount);
        releaseBoth();
        QZML_LOG(QZML_LVL_DEBUG, "Returning %d (%s)\n", 0, qzmlErrorString(0));
        return QZML_SUCCESS;
    }

    QZML_LOG(QZML_LVL_INFO, "qzmlShutdown() : perform real shutdown\n");
    // Running calls need apiLock to leave, so holding it through the wait would deadlock. initLock
    // stays held, which keeps a new init out until the teardown is finished.
    qzml::spinUnlock(&apiLock);
    // new calls already fail in apiEnter: the count is 0
    while (qzml::atomicLoad(&apiCallers) != 0) {
    }
    // The last caller lowers the count inside apiLock, so taking the lock again also waits until
    // it has let go.
    qzml::spinLock(&apiLock);
    tsapiShutdown();
    // Logged ahead of the return because logging closes on the next step.
    QZML_LOG(QZML_LVL_DEBUG, "Returning %d (%s)\n", 0, qzmlErrorString(0));
    loggingShutdown();
    // Must precede the memset, which would wipe the list head and leak the records.
    freeVgpuTypes();
    memset(&globals, 0, sizeof globals);
    releaseBoth();
    return QZML_SUCCESS;
}

} // extern "C"

qzmlReturn_t qzml::platformCheck(const ApiSite &site, qzmlDevice_t device, const char *worker)
{
    unsigned int supported = 0;
    const qzmlReturn_t rc = isFullySupportedPlatform(device, &supported);
    // These two codes reach the caller unchanged; other failures are reported as unknown.
    if (rc == QZML_ERROR_INVALID_ARGUMENT || rc == QZML_ERROR_GPU_IS_LOST)
        return rc;
    if (rc != QZML_SUCCESS)
        return QZML_ERROR_UNKNOWN;
    if (!supported) {
        // Logged under the API call's own file and line with the worker's name, so the message
        // points to the caller rather than to this helper.
        QZML_LOG_AT(QZML_LVL_INFO, site.file, worker, site.line, "Not supported\n");
        return QZML_ERROR_NOT_SUPPORTED;
    }
    return QZML_SUCCESS;
}
