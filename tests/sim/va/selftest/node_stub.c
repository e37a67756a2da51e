/* Until the simulated DRM device is in place: lets libva take any descriptor as a render node. */
int drmGetNodeTypeFromFd(int fd)
{
    (void)fd;
    return 2; /* DRM_NODE_RENDER */
}
