// EGL/GL texture import. The context is made current on the calling thread for each call under
// one lock and released after it, so imports from several sessions' threads never collide.
#include "capture/gl_import.h"

#include <stdio.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <drm_fourcc.h>

#include <mutex>
#include <vector>

#include "qz_handles.h"
#include "qzfbc_log.h"

namespace {

struct EglParams {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface surface = EGL_NO_SURFACE;
    bool initialised = false;
    PFNEGLCREATEIMAGEKHRPROC createImage = nullptr;
    PFNEGLDESTROYIMAGEKHRPROC destroyImage = nullptr;
    PFNGLEGLIMAGETARGETTEXTURE2DOESPROC imageTargetTexture = nullptr;
};

EglParams eglParams;
std::mutex glLock;

void checkEgl(int line)
{
    const EGLint e = eglGetError();
    if (e != EGL_SUCCESS)
        qzfbc_log(LOG_ERR, "EGL Error 0x%x at line %d", static_cast<unsigned>(e), line);
}

void checkGl(int line)
{
    const GLenum e = glGetError();
    if (e != GL_NO_ERROR)
        qzfbc_log(LOG_INFO, "GL Error 0x%x at line %d", static_cast<unsigned>(e), line);
}

const char *text(const char *s)
{
    return s ? s : "(null)";
}

// First use; a failure leaves nothing behind and the next call tries again.
bool initialise()
{
    EglParams &p = eglParams;
    if (p.initialised)
        return true;
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY) {
        qzfbc_log(LOG_ERR, "EGL_NO_DISPLAY");
        return false;
    }
    if (!eglInitialize(display, nullptr, nullptr)) {
        qzfbc_log(LOG_ERR, "eglInitialize failed");
        return false;
    }
    qzfbc_log(LOG_INFO, "EGL_VERSION = %s.", text(eglQueryString(display, EGL_VERSION)));
    qzfbc_log(LOG_INFO, "EGL_VENDOR = %s.", text(eglQueryString(display, EGL_VENDOR)));
    qzfbc_log(LOG_INFO, "EGL_EXTENSIONS = %s.", text(eglQueryString(display, EGL_EXTENSIONS)));
    qzfbc_log(LOG_INFO, "EGL_CLIENT_APIS = %s.", text(eglQueryString(display, EGL_CLIENT_APIS)));
    const EGLint configAttrs[] = {EGL_SURFACE_TYPE,
                                  EGL_PBUFFER_BIT,
                                  EGL_RENDERABLE_TYPE,
                                  EGL_OPENGL_BIT,
                                  EGL_RED_SIZE,
                                  5,
                                  EGL_GREEN_SIZE,
                                  6,
                                  EGL_BLUE_SIZE,
                                  5,
                                  EGL_DEPTH_SIZE,
                                  1,
                                  EGL_NONE};
    EGLConfig config;
    EGLint count = 0;
    if (!eglChooseConfig(display, configAttrs, &config, 1, &count) || count < 1) {
        qzfbc_log(LOG_ERR, "Error: couldn't get an EGL config for pbuffer");
        eglTerminate(display);
        return false;
    }
    eglBindAPI(EGL_OPENGL_API);
    const EGLint contextAttrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, contextAttrs);
    const EGLint surfaceAttrs[] = {EGL_WIDTH, 512, EGL_HEIGHT, 512, EGL_NONE};
    EGLSurface surface =
        context != EGL_NO_CONTEXT ? eglCreatePbufferSurface(display, config, surfaceAttrs) : EGL_NO_SURFACE;
    if (surface == EGL_NO_SURFACE || !eglMakeCurrent(display, surface, surface, context)) {
        qzfbc_log(LOG_ERR, "Error: Failed to make OpenGL context current.");
        checkEgl(__LINE__);
        if (surface != EGL_NO_SURFACE)
            eglDestroySurface(display, surface);
        if (context != EGL_NO_CONTEXT)
            eglDestroyContext(display, context);
        eglTerminate(display);
        return false;
    }
    p.createImage = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
    p.destroyImage = reinterpret_cast<PFNEGLDESTROYIMAGEKHRPROC>(eglGetProcAddress("eglDestroyImageKHR"));
    p.imageTargetTexture =
        reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(eglGetProcAddress("glEGLImageTargetTexture2DOES"));
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    p.display = display;
    p.context = context;
    p.surface = surface;
    p.initialised = true;
    return true;
}

// The context current on this thread for the scope of one call.
class Current {
public:
    Current()
        : ok_(initialise() &&
              eglMakeCurrent(eglParams.display, eglParams.surface, eglParams.surface, eglParams.context))
    {
    }
    ~Current()
    {
        if (ok_)
            eglMakeCurrent(eglParams.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    Current(const Current &) = delete;
    Current &operator=(const Current &) = delete;
    explicit operator bool() const { return ok_; }

private:
    bool ok_;
};

} // namespace

uint32_t glCreateGLTextureFromDmaBuf(int fd, int width, int height, int pitch, uint32_t offset, uint32_t *texture)
{
    std::lock_guard g(glLock);
    Current current;
    if (!current || !eglParams.createImage || !eglParams.imageTargetTexture)
        return 0;
    if (*texture == 0) {
        GLuint name = 0;
        glGenTextures(1, &name);
        *texture = name;
    }
    const EGLint attrs[] = {EGL_WIDTH,
                            width,
                            EGL_HEIGHT,
                            height,
                            EGL_LINUX_DRM_FOURCC_EXT,
                            static_cast<EGLint>(DRM_FORMAT_XRGB8888),
                            EGL_DMA_BUF_PLANE0_FD_EXT,
                            fd,
                            EGL_DMA_BUF_PLANE0_OFFSET_EXT,
                            static_cast<EGLint>(offset),
                            EGL_DMA_BUF_PLANE0_PITCH_EXT,
                            pitch,
                            EGL_DMA_BUF_PLANE0_MODIFIER_LO_EXT,
                            0,
                            EGL_DMA_BUF_PLANE0_MODIFIER_HI_EXT,
                            0,
                            EGL_NONE};
    EGLImageKHR image = eglParams.createImage(eglParams.display, EGL_NO_CONTEXT, EGL_LINUX_DMA_BUF_EXT, nullptr, attrs);
    checkEgl(__LINE__);
    if (image == EGL_NO_IMAGE_KHR)
        return 0;
    glBindTexture(GL_TEXTURE_2D, *texture);
    eglParams.imageTargetTexture(GL_TEXTURE_2D, image);
    checkGl(__LINE__);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    eglParams.destroyImage(eglParams.display, image);
    checkEgl(__LINE__);
    glFinish();
    return *texture;
}

void glDumpTexture(uint32_t texture, const char *path)
{
    std::lock_guard g(glLock);
    Current current;
    if (!current)
        return;
    glBindTexture(GL_TEXTURE_2D, texture);
    GLint width = 0, height = 0;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    if (width <= 0 || height <= 0)
        return;
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    // Rows of width x 3 bytes with no padding: the buffer holds exactly that.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGB, GL_UNSIGNED_BYTE, pixels.data());
    checkGl(__LINE__);
    qz::File f(fopen(path, "wb+"));
    if (!f)
        return;
    fprintf(f.get(), "P6\n%d %d\n255\n", width, height);
    fwrite(pixels.data(), 1, pixels.size(), f.get());
}

void glReleaseTexture(uint32_t *texture)
{
    if (*texture == 0)
        return;
    std::lock_guard g(glLock);
    Current current;
    if (current) {
        const GLuint name = *texture;
        glDeleteTextures(1, &name);
    }
    *texture = 0;
}
