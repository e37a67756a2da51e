// Owning handles of libdrm's mode objects.
#pragma once

#include <memory>

#include <xf86drmMode.h>

#include "qz_handles.h"

namespace qzcap {

using Resources = std::unique_ptr<drmModeRes, qz::Releaser<drmModeFreeResources>>;
using PlaneResources = std::unique_ptr<drmModePlaneRes, qz::Releaser<drmModeFreePlaneResources>>;
using Plane = std::unique_ptr<drmModePlane, qz::Releaser<drmModeFreePlane>>;
using Crtc = std::unique_ptr<drmModeCrtc, qz::Releaser<drmModeFreeCrtc>>;
using Connector = std::unique_ptr<drmModeConnector, qz::Releaser<drmModeFreeConnector>>;
using Encoder = std::unique_ptr<drmModeEncoder, qz::Releaser<drmModeFreeEncoder>>;
using Framebuffer = std::unique_ptr<drmModeFB, qz::Releaser<drmModeFreeFB>>;
using ObjectProperties = std::unique_ptr<drmModeObjectProperties, qz::Releaser<drmModeFreeObjectProperties>>;
using Property = std::unique_ptr<drmModePropertyRes, qz::Releaser<drmModeFreeProperty>>;

} // namespace qzcap
