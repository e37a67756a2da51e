// HEVC slice headers the driver writes itself when none was packed: the VA buffers lack the
// order-count length and the parameter-set switches, so they are read from the packed SPS and PPS.
#pragma once

#include <va/va.h>

#include <cstdint>
#include <vector>

#include "bitwriter.h"

namespace qzsim::va {

struct HevcParameterSets {
    // SPS
    unsigned log2MaxPocLsb = 0;
    unsigned numShortTermRefPicSets = 0;
    bool longTermRefPicsPresent = false;
    unsigned numLongTermRefPicsSps = 0;
    bool temporalMvpEnabled = false;
    bool saoEnabled = false;
    unsigned ctbLog2 = 0;
    unsigned width = 0, height = 0;
    // PPS
    bool dependentSliceSegmentsEnabled = false;
    bool outputFlagPresent = false;
    unsigned numExtraSliceHeaderBits = 0;
    bool cabacInitPresent = false;
    bool sliceChromaQpOffsetsPresent = false;
    bool weightedPred = false, weightedBipred = false;
    bool tilesOrWavefronts = false;
    bool loopFilterAcrossSlices = false;
    bool deblockingOverrideEnabled = false;
    bool deblockingDisabled = false;
    bool listsModificationPresent = false;
    bool sliceHeaderExtensionPresent = false;
};

// Keeps the SPS (sequence headers only) and the PPS (sequence or picture headers) of a packed
// header (Annex B, escaped or not) as unescaped NAL units; a later one replaces an earlier one.
void gatherHevcParameterSets(const std::vector<uint8_t> &packed, bool escaped, bool sequence, std::vector<uint8_t> &sps,
                             std::vector<uint8_t> &pps);

// Reads an SPS and a PPS gathered above; false when either is missing or uses syntax the driver
// does not follow (scaling lists, PPS extensions are fine).
bool parseHevcParameterSets(const std::vector<uint8_t> &sps, const std::vector<uint8_t> &pps, HevcParameterSets &out);

// NAL unit header and slice segment header, up to and including byte_alignment().
void writeHevcSliceHeader(BitWriter &w, const HevcParameterSets &ps, const VAEncPictureParameterBufferHEVC &pic,
                          const VAEncSliceParameterBufferHEVC &slice);

} // namespace qzsim::va
