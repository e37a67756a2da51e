// The 2D engine: decodes a submitted command stream, checks every pixel it would touch against the
// submitting file's GPU mappings and the submit's buffer list, and executes it in software.
#pragma once

#include "shim.h"

#include <memory>
#include <utility>
#include <vector>

namespace qzsim::drm {

struct Work;

struct ListedBo {
    BoRef bo;
    uint32_t handle;
    bool write;
};

// Decodes and checks a stream: 0, EINVAL for a malformed stream, EFAULT for an access outside the
// mapped, listed buffers (counted and traced as a fault). On success `work` is ready to run.
int prepareStream(const OpenFile &f, const uint32_t *words, size_t count, const std::vector<ListedBo> &list,
                  std::shared_ptr<Work> &work);
// Runs the operations and writes their trace lines.
void runStream(Work &work);

} // namespace qzsim::drm
