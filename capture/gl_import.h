// EGL/GL texture import of captured frames: a process-wide EGL display and context (made current
// under a lock for each call, so any thread may import) and one texture per session.
#pragma once

#include <stdint.h>

// Imports the DMA-BUF (XR24, linear) at `offset` into the texture `*texture` (made on first use);
// the texture name, or 0 when EGL cannot be set up or the import fails.
uint32_t glCreateGLTextureFromDmaBuf(int fd, int width, int height, int pitch, uint32_t offset, uint32_t *texture);
// Writes the texture as a binary PPM; a file that cannot be opened is skipped.
void glDumpTexture(uint32_t texture, const char *path);
// Frees a session's texture.
void glReleaseTexture(uint32_t *texture);
