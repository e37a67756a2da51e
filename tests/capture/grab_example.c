/* A C client of the capture API: loads libqzfbc at run time, opens a session on the first output
 * and writes one grabbed frame (the DMA-BUF, mapped) as a binary PPM.
 *   qzfbc_grab_example OUT.ppm [LIBRARY]
 * Built as C so that the public header's records and their pinned layouts serve C clients. */
#include "qzfbc_api.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

/* Prints the status but does not use it as the exit code: main leaves with 1 on each failure, even
   where 2 is passed for a usage error. */
static int fail(const char *what, int status)
{
    fprintf(stderr, "%s: %d\n", what, status);
    return 1;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return fail("usage: qzfbc_grab_example OUT.ppm [LIBRARY]", 2);
    void *lib = dlopen(argc > 2 ? argv[2] : "libqzfbc.so", RTLD_NOW);
    if (!lib)
        return fail(dlerror(), 0);
    PQZFBCCREATEINSTANCE create = (PQZFBCCREATEINSTANCE)dlsym(lib, "qzFBCCreateInstance");
    QZ_FBC_API_FUNCTION_LIST fn = {0};
    fn.version = QZ_FBC_API_VERSION;
    int32_t r;
    /* The short circuit leaves r unset when the symbol was not found, which is why the failure
       line below picks -1 then instead of reading r. */
    if (!create || (r = create(&fn)) != 0)
        return fail("qzFBCCreateInstance", create ? r : -1);

    QZFBC_SESSION_HANDLE *handle = NULL;
    QZ_FBC_CREATE_HANDLE_PARAMS hp = {QZ_FBC_API_VERSION};
    if ((r = fn.qzFBCCreateHandle(&handle, &hp)) != 0)
        return fail("qzFBCCreateHandle", r);
    QZ_FBC_GET_STATUS_PARAMS st = {0};
    fn.qzFBCGetStatus(handle, &st);
    printf("screen %ux%u, %u output(s)\n", st.screenWidth, st.screenHeight, st.outputNum);

    QZ_FBC_CREATE_CAPTURE_SESSION_PARAMS sp = {0};
    sp.captureType = QZ_FBC_CAPTURE_TO_DRM;
    sp.cropX = -1;
    if ((r = fn.qzFBCCreateCaptureSession(handle, &sp)) != 0)
        return fail("qzFBCCreateCaptureSession", r);
    QZ_FBC_SETUP_PARAMS setup = {0};
    if ((r = fn.qzFBCSetUp(handle, &setup)) != 0)
        return fail("qzFBCSetUp", r);
    QZ_FBC_FRAME_INFO fi = {0};
    QZ_FBC_GRAB_FRAME_PARAMS g = {0};
    g.frameInfo = &fi;
    if ((r = fn.qzFBCGrabFrame(handle, &g)) != 0)
        return fail("qzFBCGrabFrame", r);
    const int fd = (int)(int64_t)g.dmaBufFd;
    /* The mapping starts at offset 0 of the buffer, so the rows above the frame count too: pitch
       8192, y 10 and height 1080 need 8192 * 1090 bytes. */
    const size_t len = (size_t)fi.pitch * (fi.y + fi.height);
    const unsigned char *px = mmap(NULL, len, PROT_READ, MAP_SHARED, fd, 0);
    if (px == MAP_FAILED)
        return fail("mmap", -1);
    FILE *out = fopen(argv[1], "wb");
    if (!out)
        return fail("fopen", -1);
    fprintf(out, "P6\n%u %u\n255\n", fi.width, fi.height);
    for (uint32_t y = 0; y < fi.height; ++y)
        for (uint32_t x = 0; x < fi.width; ++x) {
            /* Skips fi.y rows and fi.x pixels of 4 bytes. With pitch 8192, fi.x 2 and fi.y 0, the
               pixel x 0, y 1 starts at byte 8200. */
            const unsigned char *p = px + (size_t)(fi.y + y) * fi.pitch + (size_t)(fi.x + x) * 4;
            /* PPM wants red first, so the first three bytes are reversed and the fourth is
               dropped. */
            const unsigned char rgb[3] = {p[2], p[1], p[0]};
            fwrite(rgb, 1, 3, out);
        }
    fclose(out);
    munmap((void *)px, len);
    close(fd);
    printf("frame %u: %ux%u at (%u,%u), pitch %u\n", fi.frameIndex, fi.width, fi.height, fi.x, fi.y, fi.pitch);

    /* The session goes before the handle it was created on, and the library last, because the
       pointers in fn lead into it. */
    fn.qzFBCDestroyCaptureSession(handle, NULL);
    fn.qzFBCDestroyHandle(handle, &hp);
    dlclose(lib);
    return 0;
}
