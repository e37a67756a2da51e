// State of the simulated VA driver: one Driver per VADriverContext, objects by id.
#pragma once

#include <va/va.h>
#include <va/va_backend.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "inject.h"
#include "knobs.h"
#include "trace.h"

#include <va/va_str.h>

namespace qzsim::va {

// A planar 4:2:0 picture, the form every writer codes from; samples of `depth` bits, 8-bit
// pictures in bytes (Yuv8), deeper ones in 16-bit words (Yuv16).
template <typename S>
struct Planes420 {
    int width = 0, height = 0; // luma size; chroma is (width/2) x (height/2), both even
    int depth = 8;
    std::vector<S> y, u, v;
    void resize(int w, int h, int bits = 8)
    {
        width = w;
        height = h;
        depth = bits;
        y.assign(size_t(w) * h, 0);
        u.assign(size_t(w / 2) * (h / 2), S(1 << (bits - 1)));
        v.assign(size_t(w / 2) * (h / 2), S(1 << (bits - 1)));
    }
    // The size of resize() without clearing, for a reader that writes every sample.
    void reshape(int w, int h, int bits)
    {
        width = w;
        height = h;
        depth = bits;
        y.resize(size_t(w) * h);
        u.resize(size_t(w / 2) * (h / 2));
        v.resize(size_t(w / 2) * (h / 2));
    }
};
using Yuv8 = Planes420<uint8_t>;
using Yuv16 = Planes420<uint16_t>;

// A surface's pictures at one sample size: what it was last coded as.
template <typename S>
struct CodedPictures {
    Planes420<S> recon;       // reconstructed picture, private to the driver
    Planes420<S> codedSource; // the source that recon approximates (lossy writers)
};

// An imported DMA-BUF: our own duplicate of the descriptor and its mapping.
struct Import {
    int fd = -1;
    uint8_t *map = nullptr;
    size_t mapSize = 0;  // what the object really holds
    size_t dataSize = 0; // what the client declared
    uint32_t pitch = 0, offset = 0;
    // The device records the buffer as tiled: it is read detiled, the region starting at the pixel
    // the linear offset names.
    bool tiled = false;
    ~Import();
};

struct Association {
    VASubpictureID subpicture;
    VARectangle src, dst;
};

struct Surface {
    unsigned rtFormat = 0;
    uint32_t fourcc = 0; // NV12, P010 or one of the 32-bit RGB orders
    int width = 0, height = 0;
    uint32_t pitch = 0;              // bytes per row of plane 0 (and of the NV12 chroma plane)
    uint32_t uvOffset = 0;           // NV12/P010 chroma plane
    std::vector<uint8_t> memory;     // CPU surfaces
    std::unique_ptr<Import> import;  // imported ones
    CodedPictures<uint8_t> coded8;   // 8-bit coding
    CodedPictures<uint16_t> coded16; // deeper coding (the one not last coded stays empty)
    template <typename S>
    CodedPictures<S> &coded()
    {
        if constexpr (sizeof(S) == 1)
            return coded8;
        else
            return coded16;
    }
    std::vector<Association> subpictures;
    std::vector<VABufferID> pendingCoded; // coded buffers completed by a sync on this surface
    uint8_t *data() { return import ? import->map + import->offset : memory.data(); }
    size_t readable() const; // bytes of plane data that may be read
};

struct Buffer {
    VABufferType type{};
    unsigned size = 0, numElements = 0;
    std::vector<uint8_t> data;
    uint8_t *external = nullptr; // derived images point into their surface
    bool mapped = false;
    // Coded buffers: the segments handed out by MapBuffer, over `data`.
    std::vector<VACodedBufferSegment> segments;
    size_t codedSize = 0;
    VASurfaceID pendingOn = VA_INVALID_SURFACE; // the sync that completes it (QZSIM_VA_SYNC_DELAY_US)
    VACodedBufferSegment unfinished{};          // what a map hands out before that sync
    uint8_t *bytes() { return external ? external : data.data(); }
};

struct Config {
    VAProfile profile{};
    VAEntrypoint entrypoint{};
    std::vector<VAConfigAttrib> attribs;
    uint32_t attrib(VAConfigAttribType t, uint32_t dflt) const
    {
        for (auto &a : attribs)
            if (a.type == t)
                return a.value;
        return dflt;
    }
};

// Buffers of one picture, copied at RenderPicture so the client may destroy them.
struct RenderedBuffer {
    VABufferType type{};
    std::vector<uint8_t> data;
    std::vector<uint8_t> roi; // ROI rectangles, copied while their pointer is valid
};

struct Context {
    VAConfigID config{};
    int width = 0, height = 0;
    VASurfaceID target = VA_INVALID_ID;
    bool inPicture = false;
    std::vector<RenderedBuffer> rendered;
    unsigned frames = 0;
    // Sequence state kept across pictures: parameters come only with IDR pictures.
    std::vector<uint8_t> sequence;
    // HEVC slice headers the driver writes need the last SPS and PPS of any packed header, as
    // unescaped NAL units (a client may send VPS, SPS and PPS in separate buffers).
    std::vector<uint8_t> hevcSps, hevcPps;
};

struct Image {
    VAImage image{};
    VASurfaceID derivedFrom = VA_INVALID_SURFACE;
};

struct Subpicture {
    VAImageID image{};
    float globalAlpha = 1.0f;
};

template <class T>
struct Table {
    uint32_t base;
    uint32_t next = 0;
    std::map<uint32_t, std::unique_ptr<T>> items;
    explicit Table(uint32_t b) : base(b) {}
    uint32_t add(std::unique_ptr<T> t)
    {
        uint32_t id = base + next++;
        items.emplace(id, std::move(t));
        return id;
    }
    T *find(uint32_t id)
    {
        auto it = items.find(id);
        return it == items.end() ? nullptr : it->second.get();
    }
    bool erase(uint32_t id) { return items.erase(id) != 0; }
};

struct Driver {
    // Clients may call from several threads (an output thread reading coded buffers while the
    // next picture is set up): every entry holds this for its whole call.
    std::recursive_mutex lock;
    VADriverContextP ctx = nullptr;
    int drmFd = -1;
    int ownDrmFd = -1; // the same device opened again: GEM handles of our own for tiling queries
    Knobs knobs;
    Trace trace;
    Injector injector;
    std::vector<uint8_t> rgbLines; // the RGB import's row scratch (source.cpp)
    Table<Config> configs{0x01000000};
    Table<Surface> surfaces{0x02000000};
    Table<Buffer> buffers{0x03000000};
    Table<Context> contexts{0x04000000};
    Table<Image> images{0x05000000};
    Table<Subpicture> subpictures{0x06000000};
    unsigned overruns = 0;                // imports whose declared geometry exceeds the object
    VABufferID lastCoded = VA_INVALID_ID; // the coded buffer the last picture wrote
    std::vector<VASurfaceID> lostOutputs; // surfaces destroyed while their output was pending
    // Storage of pictures a surface gave up, for the next picture (no fresh memory to fault in).
    std::vector<Yuv8> spares8;
    std::vector<Yuv16> spares16;
    template <typename S>
    std::vector<Planes420<S>> &spares()
    {
        if constexpr (sizeof(S) == 1)
            return spares8;
        else
            return spares16;
    }
    template <typename S>
    Planes420<S> takePicture()
    {
        auto &list = spares<S>();
        if (list.empty())
            return {};
        Planes420<S> p = std::move(list.back());
        list.pop_back();
        return p;
    }
    template <typename S>
    void givePicture(Planes420<S> &&p)
    {
        auto &list = spares<S>();
        if (list.size() < 4 && !p.y.empty())
            list.push_back(std::move(p));
    }
    // A surface's new reconstruction (and its source) replaces what it held at either sample size.
    template <typename S>
    void setCoded(Surface &s, Planes420<S> &&recon, Planes420<S> &&source)
    {
        givePicture(std::exchange(s.coded<S>().recon, std::move(recon)));
        givePicture(std::exchange(s.coded<S>().codedSource, std::move(source)));
        if constexpr (sizeof(S) == 1) {
            givePicture(std::exchange(s.coded16.recon, {}));
            givePicture(std::exchange(s.coded16.codedSource, {}));
        } else {
            givePicture(std::exchange(s.coded8.recon, {}));
            givePicture(std::exchange(s.coded8.codedSource, {}));
        }
    }
};

inline Driver &driverOf(VADriverContextP ctx)
{
    return *static_cast<Driver *>(ctx->pDriverData);
}

// Entry points of each concern, installed into the vtable by init.cpp.
void installConfigs(VADriverVTable &vt);
void installSurfaces(VADriverVTable &vt);
void installImages(VADriverVTable &vt);
void installBuffers(VADriverVTable &vt);
void installPictures(VADriverVTable &vt);
void installVpp(VADriverVTableVPP &vt);

// Shared by the concerns.
Buffer *newBuffer(Driver &d, VABufferType type, unsigned size, unsigned num, VABufferID *id);
void releaseBuffer(Driver &d, VABufferID id);
// Reads a surface as planar 4:2:0 of size w x h (edges replicated, RGB converted, subpictures
// blended) at `depth` bits (the surface's samples, 10 bits for P010 else 8, shifted to it).
void readSourcePicture(Driver &d, Surface &s, int w, int h, int depth, Yuv8 &out);
void readSourcePicture(Driver &d, Surface &s, int w, int h, int depth, Yuv16 &out);
// Completes the pictures rendered into the surface (after the sync delay), or the one coded buffer.
void completePending(Driver &d, Surface &s);
void completeBuffer(Driver &d, VABufferID id);
// Writes the picture into an NV12 surface (VPP).
void writeNv12(Surface &s, const Yuv8 &pic);

} // namespace qzsim::va
