// Watermark overlays: one VA subpicture over the frame (overlay type 1), or up to 48 images laid
// over a copy of the frame by the 2D engine (overlay type 2).
#pragma once

#include "codec/encoder.h"

namespace qzenc {

// The composite step of an encode: the record then holds the composite frame (its own
// descriptor, pitch and size) in place of the client's. 0 or -1.
int compositeWatermarks(QZ_ENC_ENCODER &enc, QZ_ENC_REGISTERED_RESOURCE &rec);
// The subpicture around the codec's frame function (overlay type 1); associate gives 0 or -1.
int associateSubpicture(QZ_ENC_ENCODER &enc, VASurfaceID surface);
void deassociateSubpicture(QZ_ENC_ENCODER &enc, VASurfaceID surface);
// The subpicture and every private image.
void releaseWatermarks(QZ_ENC_ENCODER &enc);
// Around a reset of the codec (a new VA display): the subpicture's VA objects go with the old
// display and are made again from its kept image on the new one.
void suspendSubpicture(QZ_ENC_ENCODER &enc);
void resumeSubpicture(QZ_ENC_ENCODER &enc);
// Drawing order of the type-2 slots: by zorder 0 to 7, then by slot.
void rebuildWatermarkOrder(QZ_ENC_ENCODER &enc);

} // namespace qzenc
