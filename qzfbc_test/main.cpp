// qzfbc_test: captures display outputs (or reads raw frames from a file) and encodes them with
// libqzfbc, loaded at run time, one thread per output.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "qzfbc_test/helpers.h"
#include "qzfbc_test/options.h"
#include "qzfbc_test/settings.h"

namespace {

constexpr size_t helpBufferSize = 10u << 20;

// "[x,y,w,h:qp]" regions; one counts only when all five numbers were read.
void parse_roi(_QZFBC_TEST_SETTINGS *s, const char *text)
{
    printf("roi: %s\n", text);
    for (const char *p = strchr(text, '['); p; p = strchr(p + 1, '[')) {
        puts(p);
        if (s->roiCount >= QZFBC_TEST_ROI_MAX) {
            printf("roi: more than %d regions, the rest is ignored\n", QZFBC_TEST_ROI_MAX);
            break;
        }
        QZFBC_TEST_ROI_RECT r{};
        unsigned qp = 0;
        if (sscanf(p, "[%u,%u,%u,%u:%u]", &r.x, &r.y, &r.width, &r.height, &qp) != 5)
            continue;
        s->roiRects[s->roiCount] = r;
        s->roiQp[s->roiCount] = (int32_t)qp;
        ++s->roiCount;
    }
    if (s->roiCount > QZ_ENC_ROI_REGION_NUM_MAX)
        printf("roi: only the first %d regions reach the encoder\n", QZ_ENC_ROI_REGION_NUM_MAX);
}

// "0,10,25," into list; stops at the first piece that is not a number or when no comma follows.
void parse_frame_list(const char *option, const char *item, const char *text, int32_t *list, int32_t *count)
{
    printf("%s: %s\n", option, text);
    for (const char *p = text;;) {
        int value = 0, used = 0;
        if (sscanf(p, "%d%n", &value, &used) != 1)
            break;
        if (*count >= QZFBC_TEST_ID_LIST_MAX) {
            printf("%s: more than %d entries, the rest is ignored\n", option, QZFBC_TEST_ID_LIST_MAX);
            break;
        }
        list[(*count)++] = value;
        printf("%s: %d\n", item, value);
        p += used;
        if (*p != ',')
            break;
        ++p;
    }
}

// Decimal indexes split at commas; empty, negative and non-numeric pieces are skipped.
int parse_screens(_QZFBC_TEST_SETTINGS *s, const char *text)
{
    for (const char *p = text; *p;) {
        const char *end = strchr(p, ',');
        const size_t len = end ? (size_t)(end - p) : strlen(p);
        char piece[128];
        snprintf(piece, sizeof piece, "%.*s", (int)len, p);
        char *stop = nullptr;
        errno = 0;
        const long index = strtol(piece, &stop, 10);
        if (stop != piece && errno == 0 && index >= 0 && index <= INT32_MAX) {
            // Two threads on one output would write one file.
            if (std::find(s->screens.begin(), s->screens.end(), (int32_t)index) != s->screens.end()) {
                printf("screen %ld is given twice\n", index);
                return -95;
            }
            s->screens.push_back((int32_t)index);
        }
        p += len;
        if (*p == ',')
            ++p;
    }
    if (s->screens.empty()) {
        printf("error parse input screen params.\n");
        return -95;
    }
    printf("parse valid screen nums = [");
    for (int32_t index : s->screens)
        printf("%d ", index);
    printf("]\n");
    return 0;
}

// Refuses raw input that the frame loop could not read: no frame size, an empty file, or a
// preloaded file shorter than one frame.
int check_input(const _QZFBC_TEST_SETTINGS *s, uint64_t fileSize)
{
    const uint64_t frame = input_frame_size(s->format, s->width, s->height);
    if (frame == 0) {
        printf("input format %d with %dx%d frames has no frame size\n", s->format, s->width, s->height);
        return -1;
    }
    if (fileSize == 0) {
        printf("input file %s is empty\n", s->input);
        return -1;
    }
    if (s->inputMemory && s->inputMemorySize < frame) {
        printf("input file %s holds less than one frame (%llu of %llu bytes)\n", s->input,
               (unsigned long long)s->inputMemorySize, (unsigned long long)frame);
        return -1;
    }
    return 0;
}

int open_input(_QZFBC_TEST_SETTINGS *s, uint64_t *fileSize)
{
    printf("opening input file %s\n", s->input);
    s->inputFile = fopen(s->input, "rb");
    if (!s->inputFile) {
        printf("no input file\n");
        return 0;
    }
    // Only a regular file has a size to preload and an end the frame loop can rewind from.
    struct stat st {};
    if (fstat(fileno(s->inputFile), &st) != 0 || !S_ISREG(st.st_mode)) {
        printf("input file %s is not a regular file\n", s->input);
        return -1;
    }
    const long size = fseek(s->inputFile, 0, SEEK_END) == 0 ? ftell(s->inputFile) : -1;
    rewind(s->inputFile);
    if (size < 0) {
        printf("unable to find the size of input file %s: %s\n", s->input, strerror(errno));
        return -1;
    }
    *fileSize = (uint64_t)size;
    if (option_number(s->options, "memory-input", 0) == 0 || size == 0)
        return 0;
    s->inputMemory = static_cast<uint8_t *>(malloc((size_t)size));
    if (!s->inputMemory || fread(s->inputMemory, 1, (size_t)size, s->inputFile) != (size_t)size) {
        printf("unable to preload input file %s\n", s->input);
        return -1;
    }
    s->inputMemorySize = (uint64_t)size;
    s->inputMemoryOffset = 0;
    rewind(s->inputFile);
    return 0;
}

int _init_options(_QZFBC_TEST_SETTINGS *s)
{
    const qzfbcOptionList *opts = s->options;
    {
        std::unique_ptr<char[]> text(new (std::nothrow) char[helpBufferSize]());
        if (!text)
            return -1;
        print_option_help(text.get(), helpBufferSize);
        printf("all options:\n%s", text.get());
        text[0] = '\0';
        print_given_options(opts, text.get(), helpBufferSize);
        printf("options: \n%s", text.get());
    }

    for (int left = option_number(opts, "wait-dbg", 0); left > 0; --left) {
        sleep(1);
        printf("waiting for debuger attaching %d\n", left - 1);
    }

    s->frames = (uint32_t)option_number(opts, "frames", 100000);
    s->runCount = option_number(opts, "run-count", 1);
    s->vblank = option_number(opts, "vblank", 0);
    s->fps = option_number(opts, "fps", 60);
    s->printInterval = option_number(opts, "print-interval", 60);
    if (const char *v = get_option(opts, "output"))
        snprintf(s->output, sizeof s->output, "%s", v);
    if (const char *v = get_option(opts, "input"))
        snprintf(s->input, sizeof s->input, "%s", v);
    s->truncateOutput = option_number(opts, "truncate-output", 0);

    uint64_t fileSize = 0;
    if (open_input(s, &fileSize) != 0)
        return -1;

    s->width = option_number(opts, "width", 0);
    s->height = option_number(opts, "height", 0);
    s->format = option_number(opts, "format", 0);
    if (s->inputFile) {
        s->cropX = s->cropY = 0;
        s->cropWidth = s->inputWidth = s->width;
        s->cropHeight = s->inputHeight = s->height;
        if (check_input(s, fileSize) != 0)
            return -1;
    }

    s->skipEnc = option_number(opts, "skip-enc", 0);

    if (const char *v = get_option(opts, "roi"))
        parse_roi(s, v);
    if (const char *v = get_option(opts, "idr-list"))
        parse_frame_list("idr-list", "idr", v, s->idrList, &s->idrCount);
    if (const char *v = get_option(opts, "reset-list"))
        parse_frame_list("reset-list", "reset", v, s->resetList, &s->resetCount);
    if (const char *v = get_option(opts, "screen"))
        if (int rc = parse_screens(s, v); rc != 0)
            return rc;

    char path[128] = "qzfbc.dll";
    _getEnv("QZFBC_PATH", path, sizeof path);
    printf("qzfbc path %s\n", path);
    s->libraryHandle = _load_library(path);
    if (!s->libraryHandle) {
        printf("unable to open '%s'\n", path);
        return -1;
    }
    return 0;
}

int _init_capture_utils(_QZFBC_TEST_SETTINGS *s)
{
    s->capType = option_number(s->options, "cap-type", 1);
    printf("cap-type 0x%x\n", (unsigned)s->capType);
    char monitor[32];
    if (_getEnv("QZFBC_MONITOR", monitor, sizeof monitor))
        sscanf(monitor, "%d", &s->monitor);
    auto create = reinterpret_cast<PQZFBCCREATEINSTANCE>(_get_symbol(s->libraryHandle, "qzFBCCreateInstance"));
    if (!create) {
        printf("Unable to resolve symbol 'QzFBCCreateInstance'\n");
        return -1;
    }
    s->captureList.version = 0x10100;
    if (const int status = create(&s->captureList); status != 0) {
        printf("Unable to create QzFBC instance (status: %d)\n", status);
        return -1;
    }
    return 0;
}

int _init_encode_utils(_QZFBC_TEST_SETTINGS *s)
{
    s->codec = option_number(s->options, "codec", 0);
    s->device = option_number(s->options, "device", 0);
    s->level = option_number(s->options, "level", 0);
    using CreateInstance = int32_t (*)(QZ_ENC_API_FUNCTION_LIST *);
    auto create = reinterpret_cast<CreateInstance>(_get_symbol(s->libraryHandle, "qzEncodeAPICreateInstance"));
    if (!create) {
        printf("Unable to resolve symbol 'qzEncodeAPICreateInstance'\n");
        return -1;
    }
    s->encodeList.version = 0x10101;
    if (const int status = create(&s->encodeList); status != 0) {
        printf("Unable to create VeRarodeZOD instance (status: %d)\n", status);
        return -1;
    }
    return 0;
}

// What was set up is torn down before the library goes, also after a failed start-up: the
// library's threads must not outlive its code.
int teardown(std::vector<_QZFBC_TEST_DATA> &outputs, int status)
{
    for (_QZFBC_TEST_DATA &data : outputs)
        _deinit_screen(&data);
    return status;
}

// Start-up through tear-down; 1 when the start-up failed or an output's thread ended on an error.
int run(_QZFBC_TEST_SETTINGS *s)
{
    if (_init_options(s) != 0) {
        printf("_init_options failed\n");
        return 1;
    }
    std::vector<_QZFBC_TEST_DATA> outputs(s->screens.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
        outputs[i].settings = s;
        outputs[i].screen = s->screens[i];
    }
    if (!s->inputFile) {
        if (_init_capture_utils(s) != 0) {
            printf("_init_capture_utils failed\n");
            return 1;
        }
        for (_QZFBC_TEST_DATA &data : outputs)
            if (init_capture(&data) != 0) {
                printf("init_capture failed\n");
                return teardown(outputs, 1);
            }
    }
    if (!s->skipEnc) {
        if (_init_encode_utils(s) != 0) {
            printf("_init_encode_utils failed\n");
            return teardown(outputs, 1);
        }
        for (_QZFBC_TEST_DATA &data : outputs)
            if (_init_encode(&data) != 0) {
                printf("_init_encode failed\n");
                return teardown(outputs, 1);
            }
    }

    std::vector<std::thread> threads;
    threads.reserve(outputs.size());
    for (_QZFBC_TEST_DATA &data : outputs)
        threads.emplace_back(_process_screen, &data);
    for (std::thread &t : threads)
        t.join();

    int status = 0;
    for (const _QZFBC_TEST_DATA &data : outputs)
        if (data.failed)
            status = 1;
    return teardown(outputs, status);
}

} // namespace

int main(int argc, char **argv)
{
    // Every line goes out as it is written, so that threads' lines and a reader stay in step.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    auto settings = std::make_unique<_QZFBC_TEST_SETTINGS>();
    settings->options = create_options(argc, argv);
    if (!settings->options)
        return 0;
    const int status = run(settings.get());
    _unload_library(settings->libraryHandle);
    if (settings->inputFile)
        fclose(settings->inputFile);
    free(settings->inputMemory);
    free(settings->qpMap);
    free_options(settings->options);
    return status;
}
