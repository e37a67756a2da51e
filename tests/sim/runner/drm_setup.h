// The simulated DRM devices of a run: their /dev nodes, their state files and tracefs.
#pragma once

#include "description.h"
#include "kms_model.h"

#include <string>
#include <vector>

namespace qzsim {

// /dev/dri/cardN and renderDN as character nodes (major 226) in the run's private /dev, with the
// by-path link of each render node. The shim answers them; a plain open gets ENXIO.
void createDrmNodes(const std::vector<drm::Card> &cards);

// $QZSIM_STATE/drm: the description list the shim rebuilds its cards from, one directory per card
// with its framebuffer files (pixels drawn from their sources) and the scan-out file.
void createDrmState(const std::string &state, const std::vector<std::string> &descriptions,
                    const std::vector<drm::Card> &cards);

// The environment a command needs to reach the devices: the shim preloaded ahead of any other
// preload (sanitized programs of this build accept it through their default options), and the
// simulated VA driver (vaDrivers, named krt410d) unless the caller set LIBVA_DRIVERS_PATH or
// LIBVA_DRIVER_NAME.
void exportDrmEnvironment(const std::string &shim, const std::string &vaDrivers);

// Real tracefs on /sys/kernel/tracing (the tree has the directory); false when it cannot be mounted.
bool mountTracefs();

} // namespace qzsim
