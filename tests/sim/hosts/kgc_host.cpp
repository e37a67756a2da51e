// The outside GPU-information host, as a test program: finds the board with libpciaccess, loads
// the plug-in, hands it a context whose host-owned words hold canaries, calls init and every
// callback slot and prints one "key=value" line per answer, then checks the canaries and
// releases twice.
//
//   kgc_host PLUGIN [--bdf DDDD:BB:DD.F] [--after-init-mkdir PATH]
//
// --after-init-mkdir creates $QZSIM_TREE/PATH between init and the callbacks (a driver that
// appears later). Exit status 0 once the plug-in was called, 2 for a usage or set-up failure.
#include "qz_vendor.h"

#include <dirent.h>
#include <dlfcn.h>
#include <link.h>
#include <pciaccess.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The host's view of the context: 8-byte words, the board's device at 48, the plug-in's slots.
constexpr size_t kContextSize = 512;
// Byte offsets into the context. The plug-in writes the record and release words too, but they are
// not in kSlots, so pluginSlot() adds them.
constexpr size_t kDeviceSlot = 48, kRecordSlot = 56, kReleaseSlot = 64;

enum class Kind { Text, U32, F32, PciIds, MemType, Stub3, Stub2 };
struct Slot {
    const char *name;
    size_t offset;
    Kind kind;
    bool acceptsNullContext;
};
// Each offset is a multiple of 8 below kContextSize. A new entry is called, probed with null
// arguments and exempted from the canary check without further code; 272, 288 and 296 are absent
// and so stay under that check.
constexpr Slot kSlots[] = {
    {"vendor", 72, Kind::Text, false},         {"model", 80, Kind::Text, false},
    {"chip_name", 88, Kind::Text, false},      {"core_clock", 96, Kind::U32, false},
    {"mem_clock", 104, Kind::U32, false},      {"max_core_clock", 112, Kind::U32, false},
    {"max_mem_clock", 120, Kind::U32, false},  {"pcie_cur_speed", 128, Kind::F32, false},
    {"pcie_cur_width", 136, Kind::U32, false}, {"pcie_max_speed", 144, Kind::F32, false},
    {"pcie_max_width", 152, Kind::U32, false}, {"bus_id", 160, Kind::Text, false},
    {"pci_ids", 168, Kind::PciIds, false},     {"temperature", 176, Kind::F32, false},
    {"fan_speed", 184, Kind::U32, false},      {"stub@192", 192, Kind::Stub3, true},
    {"mem_type", 200, Kind::MemType, false},   {"mem_size", 208, Kind::U32, false},
    {"3d_usage", 216, Kind::F32, false},       {"decoder_usage", 224, Kind::F32, false},
    {"mem_usage", 232, Kind::F32, false},      {"mem_used", 240, Kind::U32, false},
    {"auto_text", 248, Kind::Text, false},     {"firmware_version", 256, Kind::Text, false},
    {"odm_maker", 264, Kind::Text, false},     {"board_rating", 280, Kind::F32, false},
    {"auto_text@304", 304, Kind::Text, true},  {"auto_text@312", 312, Kind::Text, true},
    {"stub@320", 320, Kind::Stub2, true},
};

using TextFn = int32_t (*)(void *, uint32_t, char *);
using U32Fn = int32_t (*)(void *, uint32_t *);
using F32Fn = int32_t (*)(void *, float *);
using MemTypeFn = int32_t (*)(void *, uint32_t, char *, uint32_t *);
using Stub3Fn = int32_t (*)(void *, void *, void *);
using Stub2Fn = int32_t (*)(void *, void *);
using InitFn = int32_t (*)(void *);

// Must match the layout of the plug-in's exported tavrel_ctx object. The word members are named
// after their byte offsets on a 64-bit platform: name takes bytes 0 to 7, and init starts at 24.
struct Descriptor {
    const char *name;
    uint32_t word8, word12;
    uint64_t word16;
    InitFn init;
};

// The low 32 bits of the pattern are zero, so the offset survives there and every word differs:
// offset 72 gives 0xc0de5a5a00000048. A word copied from one place to another is noticed as well.
constexpr uint64_t canary(size_t offset)
{
    return 0xc0de5a5a00000000ull | offset;
}

class Context {
public:
    explicit Context(pci_device *dev)
    {
        for (size_t off = 0; off < kContextSize; off += 8)
            set(off, canary(off));
        set(kDeviceSlot, reinterpret_cast<uint64_t>(dev));
    }
    void *get() { return words_; }
    uint64_t word(size_t off) const
    {
        uint64_t v;
        std::memcpy(&v, reinterpret_cast<const unsigned char *>(words_) + off, 8);
        return v;
    }
    template <typename Fn>
    Fn fn(size_t off) const
    {
        // Nothing checks Fn, so it must be the type that belongs to the slot's Kind, and the slot
        // must hold a function address by now.
        return reinterpret_cast<Fn>(word(off));
    }

private:
    void set(size_t off, uint64_t v) { std::memcpy(reinterpret_cast<unsigned char *>(words_) + off, &v, 8); }
    alignas(8) uint64_t words_[kContextSize / 8];
};

// Tells the words the plug-in may fill from those the host owns; main() checks canaries only on
// the latter.
bool pluginSlot(size_t off)
{
    if (off == kRecordSlot || off == kReleaseSlot)
        return true;
    for (const auto &s : kSlots)
        if (s.offset == off)
            return true;
    return false;
}

std::string escaped(const char *bytes, size_t n)
{
    // Takes a byte count instead of stopping at a zero, so the bytes after a terminator show too:
    // 'a', 0 and 0xff come out as "a\0\xff".
    std::string out = "\"";
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\0')
            out += "\\0";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' || c == '\\')
            out += std::string("\\") + static_cast<char>(c);
        else if (c < 0x20 || c > 0x7e) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += static_cast<char>(c);
    }
    return out + "\"";
}

constexpr char kFill = '#';
// Bytes past the stated size that must still hold kFill after a call; a buffer for size 4 has 20
// bytes, and bytes 4 to 19 are the guard.
constexpr size_t kGuard = 16;
// Size 0 has no room even for a terminator, 1 has room for nothing else, and 4 is too small for
// longer texts.
constexpr uint32_t kTextSizes[] = {0, 1, 4, 64};

// Sizes 1 and 4 show every byte of the buffer; the large size shows the text up to its zero.
std::string textResult(const std::vector<char> &buf, uint32_t size)
{
    std::string out;
    if (size <= 4) {
        out = escaped(buf.data(), size);
    } else {
        // The search is bounded by size, so a text with no zero inside its buffer is reported as
        // unterminated and the guard is never taken for part of it.
        const void *zero = std::memchr(buf.data(), '\0', size);
        out = zero ? escaped(buf.data(), static_cast<const char *>(zero) - buf.data()) : "unterminated";
    }
    for (size_t i = size; i < size + kGuard; ++i)
        if (buf[i] != kFill)
            return out + " overrun";
    return out;
}

std::string floatText(float v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%g", static_cast<double>(v));
    return b;
}

void callSlot(Context &ctx, const Slot &s)
{
    // Every output is filled with a known pattern before the call, so the printed line shows
    // whether the plug-in wrote it, even when it returned an error.
    void *c = ctx.get();
    switch (s.kind) {
    case Kind::Text:
        for (uint32_t size : kTextSizes) {
            std::vector<char> buf(size + kGuard, kFill);
            const int32_t rc = ctx.fn<TextFn>(s.offset)(c, size, buf.data());
            std::printf("%s/%u=%d %s\n", s.name, size, rc, textResult(buf, size).c_str());
        }
        break;
    case Kind::MemType:
        for (uint32_t size : kTextSizes) {
            std::vector<char> buf(size + kGuard, kFill);
            uint32_t width = 0xa5a5a5a5;
            const int32_t rc = ctx.fn<MemTypeFn>(s.offset)(c, size, buf.data(), &width);
            std::printf("%s/%u=%d %s %s\n", s.name, size, rc, textResult(buf, size).c_str(),
                        width == 0xa5a5a5a5 ? "untouched" : std::to_string(width).c_str());
        }
        break;
    case Kind::U32: {
        // Left unwritten, this prints as 2779096485.
        uint32_t v = 0xa5a5a5a5;
        const int32_t rc = ctx.fn<U32Fn>(s.offset)(c, &v);
        std::printf("%s=%d %u\n", s.name, rc, v);
        break;
    }
    case Kind::F32: {
        float v = -12345.0f;
        const int32_t rc = ctx.fn<F32Fn>(s.offset)(c, &v);
        std::printf("%s=%d %s\n", s.name, rc, floatText(v).c_str());
        break;
    }
    case Kind::PciIds: {
        // Five words are expected; the sixth is a guard that shows a write past them.
        uint32_t ids[6] = {~0u, ~0u, ~0u, ~0u, ~0u, ~0u};
        const int32_t rc = ctx.fn<U32Fn>(s.offset)(c, ids);
        std::printf("%s=%d %04x %04x %04x %04x %02x%s\n", s.name, rc, ids[0], ids[1], ids[2], ids[3], ids[4],
                    ids[5] == ~0u ? "" : " overrun");
        break;
    }
    case Kind::Stub3:
    case Kind::Stub2: {
        uint64_t a = canary(1), b = canary(2);
        const int32_t rc =
            s.kind == Kind::Stub3 ? ctx.fn<Stub3Fn>(s.offset)(c, &a, &b) : ctx.fn<Stub2Fn>(s.offset)(c, &a);
        std::printf("%s=%d %s\n", s.name, rc, a == canary(1) && b == canary(2) ? "untouched" : "written");
        break;
    }
    }
}

// Calls a slot with the given context (NULL or released) and a valid output; its status.
int32_t callWithContext(const Context &ctx, const Slot &s, void *c)
{
    // The outputs are valid and big enough for each kind, so a bad output pointer cannot be the
    // cause of a -1; u has the five words PciIds needs and also takes the MemType width.
    char text[64];
    uint32_t u[5];
    float f;
    uint64_t a = 0, b = 0;
    switch (s.kind) {
    case Kind::Text:
        return ctx.fn<TextFn>(s.offset)(c, sizeof text, text);
    case Kind::MemType:
        return ctx.fn<MemTypeFn>(s.offset)(c, sizeof text, text, u);
    case Kind::U32:
    case Kind::PciIds:
        return ctx.fn<U32Fn>(s.offset)(c, u);
    case Kind::F32:
        return ctx.fn<F32Fn>(s.offset)(c, &f);
    case Kind::Stub3:
        return ctx.fn<Stub3Fn>(s.offset)(c, &a, &b);
    case Kind::Stub2:
        return ctx.fn<Stub2Fn>(s.offset)(c, &a);
    }
    return -99;
}

// Slots that answered NULL outputs with something other than -1.
std::string nullOutputAccepted(Context &ctx)
{
    void *c = ctx.get();
    std::string out;
    char text[64];
    uint32_t width;
    for (const auto &s : kSlots) {
        bool accepted = false;
        switch (s.kind) {
        case Kind::Text:
            accepted = ctx.fn<TextFn>(s.offset)(c, sizeof text, nullptr) != -1;
            break;
        case Kind::MemType:
            // Each of the two outputs is passed as null while the other is valid; the second call
            // is skipped when the first was already accepted.
            accepted = ctx.fn<MemTypeFn>(s.offset)(c, sizeof text, nullptr, &width) != -1 ||
                       ctx.fn<MemTypeFn>(s.offset)(c, sizeof text, text, nullptr) != -1;
            break;
        case Kind::U32:
        case Kind::PciIds:
            accepted = ctx.fn<U32Fn>(s.offset)(c, nullptr) != -1;
            break;
        case Kind::F32:
            accepted = ctx.fn<F32Fn>(s.offset)(c, nullptr) != -1;
            break;
        case Kind::Stub3:
        case Kind::Stub2:
            break;
        }
        if (accepted)
            out += (out.empty() ? "" : " ") + std::string(s.name);
    }
    return out;
}

std::string acceptedWith(const Context &ctx, void *c)
{
    // The function addresses come from ctx while c is what the slots receive, so a null context
    // can be passed without losing the table. An empty result means every slot answered -1.
    std::string out;
    for (const auto &s : kSlots)
        if (callWithContext(ctx, s, c) != -1)
            out += (out.empty() ? "" : " ") + std::string(s.name);
    return out;
}

std::map<int, std::string> openFds()
{
    std::map<int, std::string> fds;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (dirent *e = ::readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            char target[256];
            const ssize_t n = ::readlinkat(::dirfd(d), e->d_name, target, sizeof target - 1);
            // Leaves out the descriptor of this directory stream, which is closed before the
            // function returns and would look like a leak. readlinkat adds no terminator, so n
            // gives the length.
            if (n > 0 && std::atoi(e->d_name) != ::dirfd(d))
                fds[std::atoi(e->d_name)] = std::string(target, static_cast<size_t>(n));
        }
        ::closedir(d);
    }
    return fds;
}

std::set<std::string> loadedObjects()
{
    std::set<std::string> out;
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            // The main program is listed with an empty name and is skipped. Returning 0 makes the
            // walk go on to the next object.
            if (info->dlpi_name && *info->dlpi_name)
                static_cast<std::set<std::string> *>(data)->insert(info->dlpi_name);
            return 0;
        },
        &out);
    return out;
}

template <typename Before, typename After>
std::string leftBehind(const Before &before, const After &after)
{
    std::string out;
    for (const auto &item : after) {
        // Descriptors are matched by number and reported by link target; libraries are matched and
        // reported by path.
        if constexpr (std::is_same_v<After, std::map<int, std::string>>) {
            if (!before.count(item.first))
                out += (out.empty() ? "" : " ") + item.second;
        } else if (!before.count(item)) {
            out += (out.empty() ? "" : " ") + item;
        }
    }
    return out;
}

pci_device *findBoard(const char *bdf)
{
    unsigned dom = 0, bus = 0, dev = 0, fn = 0;
    // All four fields are read as hexadecimal and all are required: 0000:0a:00.0 gives bus 10,
    // while 0a:00.0 is refused.
    if (bdf && std::sscanf(bdf, "%x:%x:%x.%x", &dom, &bus, &dev, &fn) != 4)
        return nullptr;
    pci_device_iterator *it = ::pci_slot_match_iterator_create(nullptr);
    pci_device *found = nullptr;
    while (pci_device *d = ::pci_device_next(it)) {
        const bool match = bdf ? d->domain == dom && d->bus == bus && d->dev == dev && d->func == fn
                               : d->vendor_id == QZ_PCI_VENDOR_ID;
        if (match) {
            // The device belongs to libpciaccess, so it outlives the iterator but not
            // pci_system_cleanup().
            found = d;
            break;
        }
    }
    ::pci_iterator_destroy(it);
    return found;
}

int usage()
{
    std::fputs("usage: kgc_host PLUGIN [--bdf DDDD:BB:DD.F] [--after-init-mkdir PATH]\n", stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return usage();
    const char *plugin = argv[1];
    const char *bdf = nullptr;
    const char *mkdirAfterInit = nullptr;
    for (int i = 2; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--bdf") && i + 1 < argc)
            bdf = argv[++i];
        else if (!std::strcmp(argv[i], "--after-init-mkdir") && i + 1 < argc)
            mkdirAfterInit = argv[++i];
        else
            return usage();
    }
    if (int rc = ::pci_system_init(); rc != 0) {
        std::fprintf(stderr, "kgc_host: pci_system_init: %s\n", std::strerror(rc));
        return 2;
    }
    pci_device *dev = findBoard(bdf);
    if (!dev) {
        std::fprintf(stderr, "kgc_host: no such board\n");
        ::pci_system_cleanup();
        return 2;
    }
    ::pci_device_probe(dev);
    std::printf("device=%04x:%02x:%02x.%u\n", dev->domain, dev->bus, dev->dev, dev->func);

    // RTLD_NOW makes an unresolved function fail here and not in the middle of a callback.
    void *lib = ::dlopen(plugin, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "kgc_host: %s\n", ::dlerror());
        ::pci_system_cleanup();
        return 2;
    }
    const auto *desc = static_cast<const Descriptor *>(::dlsym(lib, "tavrel_ctx"));
    // Looked up only to check that it exists and whether the descriptor names the same function;
    // every init call goes through the descriptor.
    const auto init = reinterpret_cast<InitFn>(::dlsym(lib, "qzgpu_kgc_init"));
    if (!desc || !init) {
        std::fprintf(stderr, "kgc_host: the plug-in lacks its descriptor or init entry\n");
        return 2;
    }
    std::printf("descriptor=%s %u %u %llu %s\n", desc->name ? desc->name : "(null)", desc->word8, desc->word12,
                static_cast<unsigned long long>(desc->word16), desc->init == init ? "init" : "other");
    std::printf("init_null=%d\n", desc->init(nullptr));

    // Taken after the plug-in is loaded and init has seen a null context, so the plug-in's own
    // libraries are part of the baseline and only later additions are reported.
    const auto fdsBefore = openFds();
    const auto libsBefore = loadedObjects();
    Context ctx(dev);
    const int32_t rc = desc->init(ctx.get());
    std::printf("init=%d\n", rc);
    std::string unset;
    size_t unsetCount = 0;
    // A slot that still holds its own canary was not written by init. With only offset 72 left,
    // the line ends in callbacks=missing 72.
    for (const auto &s : kSlots)
        if (ctx.word(s.offset) == canary(s.offset)) {
            unset += " " + std::to_string(s.offset);
            ++unsetCount;
        }
    std::printf("record=%s release=%s callbacks=%s\n", ctx.word(kRecordSlot) == canary(kRecordSlot) ? "unset" : "set",
                ctx.word(kReleaseSlot) == canary(kReleaseSlot) ? "unset" : "set",
                unset.empty()                     ? "all"
                : unsetCount == std::size(kSlots) ? "none"
                                                  : ("missing" + unset).c_str());
    if (mkdirAfterInit) {
        // The directory appears after init and before the first callback. A failure goes to stderr
        // and the run continues.
        const char *tree = std::getenv("QZSIM_TREE");
        const std::string path = std::string(tree ? tree : "") + "/" + mkdirAfterInit;
        if (!tree || ::mkdir(path.c_str(), 0755) != 0)
            std::fprintf(stderr, "kgc_host: mkdir %s failed\n", path.c_str());
    }
    // The slots are called only after a successful init, since otherwise they may still hold
    // canaries instead of functions.
    if (rc == 0) {
        for (const auto &s : kSlots)
            callSlot(ctx, s);
        std::printf("null_context_accepted=%s\n", acceptedWith(ctx, nullptr).c_str());
        std::printf("null_output_accepted=%s\n", nullOutputAccepted(ctx).c_str());
    }
    // Measured before release, so whatever the plug-in keeps open between init and release is
    // listed.
    std::printf("left_open=%s\n", leftBehind(fdsBefore, openFds()).c_str());
    std::printf("left_loaded=%s\n", leftBehind(libsBefore, loadedObjects()).c_str());

    std::string changed;
    // Covers the host-owned words only. The device slot holds a pointer and no canary, so it is
    // compared on its own below.
    for (size_t off = 0; off < kContextSize; off += 8)
        if (off != kDeviceSlot && !pluginSlot(off) && ctx.word(off) != canary(off))
            changed += " " + std::to_string(off);
    if (ctx.word(kDeviceSlot) != reinterpret_cast<uint64_t>(dev))
        changed += " 48";
    std::printf("canaries=%s\n", changed.empty() ? "intact" : ("changed" + changed).c_str());

    // Independent of init's status: a failed init that installed a release function still has it
    // called.
    const bool hasRelease = ctx.word(kReleaseSlot) != canary(kReleaseSlot);
    if (hasRelease) {
        // Fetched once, so the second call works even if the first one clears the slot.
        const auto release = ctx.fn<InitFn>(kReleaseSlot);
        const int32_t first = release(ctx.get());
        // Read between the two calls, so it shows what the first release left; only a zero word
        // counts as cleared.
        const uint64_t record = ctx.word(kRecordSlot);
        const int32_t second = release(ctx.get());
        std::printf("release=%d %d record_after=%s release_null=%d\n", first, second, record ? "set" : "cleared",
                    release(nullptr));
        if (rc == 0)
            std::printf("after_release_accepted=%s\n", acceptedWith(ctx, ctx.get()).c_str());
    }
    ::dlclose(lib);
    ::pci_system_cleanup();
    // The plug-in's answers do not affect the exit status; they appear only in the printed lines.
    return 0;
}
