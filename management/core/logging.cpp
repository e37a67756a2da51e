// Debug log: started and stopped with the library, written by the library
// and by qz-smi. Start and stop are serialised by a spin lock; writes are not.
#include "logging_private.h"
#include "fetch_once.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>

extern "C" {
// Starts at the most detailed level, so messages logged before loggingInit has read the
// environment still reach a callback if one is set.
int loggingDebugLevel = QZML_LVL_DEBUG;
zkosTimer loggingTimer = {0, 0};
// Receives each finished message as text, whether or not a log file is open; null means no
// receiver.
loggingCallback_t logging_callback = nullptr;
}

namespace {

// lock covers the other fields during start and stop. startedOnce is not reset by loggingShutdown,
// so the one-time steps of loggingInit run once in the life of the process.
struct LoggingState {
    uint32_t lock;
    uint32_t refCount;
    FILE *stream;
    uint32_t startedOnce;
};

LoggingState loggingState = {0, 0, nullptr, 0};

constexpr uint32_t kLockTimeoutMs = 10;

// Falls back to the bare number when no text can be had, so error 2 would read "2".
std::string errnoText(int errnum)
{
    char text[1024];
    if (GetErrnoMessage(errnum, text, sizeof text) != 0)
        return std::to_string(errnum);
    return text;
}

// The word must match exactly, case included. An unset variable and an unknown word both turn
// logging off.
int levelFromEnv(const char *levelVar)
{
    char value[16];
    if (zkosGetEnv(levelVar, value, sizeof value) != 0)
        return QZML_LVL_DISABLED;
    for (int level = QZML_LVL_DISABLED; level <= QZML_LVL_DEBUG; ++level)
        if (std::string_view(value) == loggingLevelWord(level))
            return level;
    return QZML_LVL_DISABLED;
}

bool appendFromEnv(const char *appendVar)
{
    char value[16];
    if (zkosGetEnv(appendVar, value, sizeof value) != 0)
        return false;
    const std::string_view text(value);
    if (text == "1")
        return true;
    // Any value other than "0" or "1" draws a warning and then counts as not appending.
    if (text != "0")
        printf("WARNING: Wrong value of %s\n", appendVar);
    return false;
}

// Opens, measures and locks the log file; null when any step fails (the
// warning is already printed). Truncation waits for the lock so a second
// process cannot wipe a log that is in use.
FILE *openLogFile(const char *fileVar, const char *path, bool append, bool firstStart,
                  uint64_t *size)
{
    // Mode "a" creates a missing file but does not cut an existing one, so the old content is
    // intact until the lock is held.
    FILE *file = fopen(path, "a");
    if (!file) {
        printf("WARNING: Failed to open log file %s='%s'. errno = %s\n", fileVar, path,
               errnoText(errno).c_str());
        return nullptr;
    }
    // The size is wanted only to advance the keystream, which happens on the first start alone;
    // later starts leave it at 0.
    if (append && firstStart) {
        struct stat info{};
        if (stat(path, &info) != 0) {
            printf("WARNING: Failed to stat log file errno = %s\n", errnoText(errno).c_str());
            fclose(file);
            return nullptr;
        }
        *size = static_cast<uint64_t>(info.st_size);
    }
    if (zkosLockFile(file, kLockTimeoutMs) != 0) {
        printf("WARNING: Failed to acquire log file lock. File is in use by a different "
               "instance\n");
        fclose(file);
        return nullptr;
    }
    // Only the first start empties the file. A restart after a full shutdown in the same process
    // adds to its own earlier log.
    if (!append && firstStart && ftruncate(fileno(file), 0) != 0) {
        // The old content stays; the log still works.
    }
    return file;
}

} // namespace

extern "C" {

void loggingInit(const char *levelVar, const char *appendVar, const char *fileVar)
{
    if (!levelVar || !appendVar || !fileVar) {
        printf("loggingInit null parameter\n");
        return;
    }
    qzml::SpinGuard guard(&loggingState.lock);
    // Only the caller that finds the count at 0 opens the log; later ones are merely counted.
    // Three starts therefore need three calls of loggingShutdown before the file is closed.
    if (loggingState.refCount++ > 0)
        return;

    const bool firstStart = loggingState.startedOnce == 0;
    loggingDebugLevel = levelFromEnv(levelVar);
    const bool append = appendFromEnv(appendVar);

    uint64_t fileSize = 0;
    char path[1024];
    if (zkosGetEnv(fileVar, path, sizeof path) != 0) {
        if (append && !logging_callback)
            printf("WARNING: %s has no effect with no %s\n", appendVar, fileVar);
    } else if (std::string_view(path) == "stderr") {
        loggingState.stream = stderr;
    } else {
        loggingState.stream = openLogFile(fileVar, path, append, firstStart, &fileSize);
    }

    // The order matters: simpleEncryptionInit sets the generator to its start values, so advancing
    // it by the file size has to come after. With nothing to append to, the advance is by 0 steps.
    if (firstStart) {
        zkosResetTimer(&loggingTimer);
        simpleEncryptionInit();
        simpleEncryptionProgressSeed(fileSize);
        if (loggingDebugLevel != QZML_LVL_DISABLED)
            loggingPrintf("QZML LOG\n\nBuild branch : master\nBuild date   : 20241118\n"
                          "Build CL     : Undefined\nBuild Type   : Local build\n");
    }
    // This dated line appears at each real start, the banner above only once. loggingPrintf does
    // not take the spin lock itself, so it can be called while the guard holds it.
    if (loggingDebugLevel != QZML_LVL_DISABLED) {
        zkosLocalTime now{};
        zkosGetLocalTime(&now);
        loggingPrintf("QZML Log %d/%d/%d %02d:%02d:%02d.%03d\n", now.month, now.day, now.year,
                      now.hour, now.minute, now.second, now.millisecond);
    }
    loggingState.startedOnce = 1;
}

void loggingShutdown(void)
{
    qzml::SpinGuard guard(&loggingState.lock);
    // A shutdown without a start leaves the count at 0 instead of wrapping round. From 2 it drops
    // to 1 and returns; from 1 it reaches 0 and the log is closed.
    if (loggingState.refCount == 0 || --loggingState.refCount > 0)
        return;
    FILE *stream = loggingState.stream;
    // Cleared before the file is closed, so a write that begins afterwards finds no stream.
    loggingState.stream = nullptr;
    // stderr belongs to the process and was never locked here, so it is neither unlocked nor
    // closed.
    if (stream && stream != stderr) {
        zkosUnlockFile(stream);
        fclose(stream);
    }
}

// Returns 0 when the message was written or logging is off, and 1 when there is no stream, even if
// the callback has received the message.
int loggingVPrintf(const char *format, va_list args)
{
    if (loggingDebugLevel == QZML_LVL_DISABLED)
        return 0;
    if (logging_callback) {
        // Each pass over the arguments uses up a va_list, so measuring and formatting work on
        // copies and args stays fresh for vfprintf below.
        va_list copy;
        va_copy(copy, args);
        const int length = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (length >= 0) {
            std::string line(static_cast<size_t>(length), '\0');
            va_copy(copy, args);
            // The size passed includes the zero, which lands on the string's own terminator: for
            // "abc" the length is 3 and vsnprintf is given 4.
            vsnprintf(line.data(), line.size() + 1, format, copy);
            va_end(copy);
            logging_callback(line.c_str());
        }
    }
    FILE *stream = loggingState.stream;
    if (!stream)
        return 1;
    vfprintf(stream, format, args);
    // Flushing after each message hands it to the system at once, so it is not lost in the buffer
    // if the process dies.
    fflush(stream);
    return 0;
}

int loggingPrintf(const char *format, ...)
{
    if (loggingDebugLevel == QZML_LVL_DISABLED)
        return 0;
    va_list args;
    va_start(args, format);
    const int result = loggingVPrintf(format, args);
    va_end(args);
    return result;
}

// Logging that is switched off counts as success; a missing stream becomes QZML_ERROR_UNKNOWN.
qzmlReturn_t qzmlTraceLogVPrintf(const char *format, va_list args)
{
    return loggingVPrintf(format, args) != 0 ? QZML_ERROR_UNKNOWN : QZML_SUCCESS;
}

qzmlReturn_t qzmlTraceLogPrintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const qzmlReturn_t result = qzmlTraceLogVPrintf(format, args);
    va_end(args);
    return result;
}

int GetErrnoMessage(int errnum, char *buf, unsigned int len)
{
    char scratch[1024];
    // This is the GNU form of strerror_r, which may return a constant text and leave scratch
    // unused, so only the returned pointer is read.
    const char *text = strerror_r(errnum, scratch, sizeof scratch);
    const size_t needed = strlen(text) + 1;
    // needed includes the zero, so a text of 7 characters wants a len of 8. If it does not fit,
    // buf is left untouched and not given a shortened text.
    if (!buf || needed > len)
        return 1;
    memcpy(buf, text, needed);
    return 0;
}

} // extern "C"
