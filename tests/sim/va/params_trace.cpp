// Trace fields of each rendered buffer: what a test of a client asserts on.

#include <cstring>

#include "encode.h"

namespace qzsim::va {
namespace {

// Copies a T out of the bytes at offset at, so the vector needs no particular alignment for T.
// Data too short for a whole T gives false and leaves out unwritten, which is why callers read out
// only after a true result.
template <class T>
bool as(const std::vector<uint8_t> &data, T &out, size_t at = 0)
{
    if (data.size() < at + sizeof(T))
        return false;
    std::memcpy(&out, data.data() + at, sizeof(T));
    return true;
}

// Adds the fields of one misc parameter buffer to the line. A payload too short for its type
// leaves misc_type in the trace without the details, so a test can still see that the buffer was
// sent.
void traceMisc(TraceLine &line, const std::vector<uint8_t> &data, const std::vector<uint8_t> &roiCopy)
{
    VAEncMiscParameterBuffer misc;
    if (!as(data, misc))
        return;
    // The payload starts right behind the header, which holds just the type, so each case below
    // reads its own structure from this offset.
    size_t at = sizeof(VAEncMiscParameterBuffer);
    line.num("misc_type", misc.type);
    switch (misc.type) {
    case VAEncMiscParameterTypeRateControl: {
        VAEncMiscParameterRateControl rc;
        if (as(data, rc, at))
            line.open("rc")
                .num("bits_per_second", rc.bits_per_second)
                .num("target_percentage", rc.target_percentage)
                .num("window_size", rc.window_size)
                .num("initial_qp", rc.initial_qp)
                .num("min_qp", rc.min_qp)
                .num("max_qp", rc.max_qp)
                .close();
        break;
    }
    case VAEncMiscParameterTypeFrameRate: {
        VAEncMiscParameterFrameRate fr;
        // Numerator in the low 16 bits, denominator (0 meaning 1) in the high ones.
        if (as(data, fr, at))
            line.num("framerate", fr.framerate)
                .num("fps_num", fr.framerate & 0xffff)
                .num("fps_den", (fr.framerate >> 16) ? (fr.framerate >> 16) : 1);
        break;
    }
    case VAEncMiscParameterTypeHRD: {
        VAEncMiscParameterHRD hrd;
        if (as(data, hrd, at))
            line.open("hrd")
                .num("initial_buffer_fullness", hrd.initial_buffer_fullness)
                .num("buffer_size", hrd.buffer_size)
                .close();
        break;
    }
    case VAEncMiscParameterTypeROI: {
        VAEncMiscParameterBufferROI roi;
        if (!as(data, roi, at))
            break;
        std::string list = "[";
        // The regions come from the caller's copy and not from roi.roi, which points into client
        // memory. The loop takes whole VAEncROI entries only, and an empty copy yields "[]".
        for (size_t i = 0; i + sizeof(VAEncROI) <= roiCopy.size(); i += sizeof(VAEncROI)) {
            VAEncROI r;
            std::memcpy(&r, roiCopy.data() + i, sizeof r);
            // Each region becomes [x,y,width,height,value], with a comma before all but the first.
            // Regions 0,0,64,64 with value -5 and 64,0,64,64 with value 3 give
            // [[0,0,64,64,-5],[64,0,64,64,3]] once the closing bracket is added. to_string
            // promotes the 8-bit value to int, so it prints as a number.
            list += (i ? ",[" : "[") + std::to_string(r.roi_rectangle.x) + "," + std::to_string(r.roi_rectangle.y) +
                    "," + std::to_string(r.roi_rectangle.width) + "," + std::to_string(r.roi_rectangle.height) + "," +
                    std::to_string(r.roi_value) + "]";
        }
        // num_roi is the client's own count, while regions shows what was copied. They differ when
        // renderPicture took no copy, for a null pointer or more than 256 regions.
        line.open("roi")
            .num("num_roi", roi.num_roi)
            .num("max_delta_qp", roi.max_delta_qp)
            .num("min_delta_qp", roi.min_delta_qp)
            .num("qp_delta", roi.roi_flags.bits.roi_value_is_qp_delta)
            .raw("regions", list + "]")
            .close();
        break;
    }
    default:
        break;
    }
}

} // namespace

// Appends to a line the caller has already started and still owns. Type and size are written for
// each buffer; the switch adds details for the types it knows. roi matters only for a misc buffer
// of ROI type and is otherwise ignored.
void traceRenderedBuffer(TraceLine &line, VABufferType type, const std::vector<uint8_t> &data,
                         const std::vector<uint8_t> &roi)
{
    // Leaves before any decoding or string building when the line is not being recorded.
    if (!line.on())
        return;
    line.str("type", vaBufferTypeStr(type)).num("size", (long long)data.size());
    switch (type) {
    case VAEncSequenceParameterBufferType: {
        VAEncSequenceParameterBufferH264 s; // H.264 and HEVC both start with a few comparable fields
        VAEncSequenceParameterBufferHEVC h;
        // H.264 and HEVC share one buffer type, so the exact size tells them apart. That works
        // only while the two structures differ in size; if they ever matched, the H.264 branch
        // would win. Any other size leaves just type and size.
        if (data.size() == sizeof s && as(data, s))
            line.num("width_mbs", s.picture_width_in_mbs)
                .num("height_mbs", s.picture_height_in_mbs)
                .num("intra_period", s.intra_period)
                .num("intra_idr_period", s.intra_idr_period)
                .num("ip_period", s.ip_period)
                .num("bits_per_second", s.bits_per_second)
                .num("max_num_ref_frames", s.max_num_ref_frames)
                .num("level_idc", s.level_idc)
                .num("frame_cropping", s.frame_cropping_flag);
        else if (data.size() == sizeof h && as(data, h))
            line.num("width", h.pic_width_in_luma_samples)
                .num("height", h.pic_height_in_luma_samples)
                .num("intra_period", h.intra_period)
                .num("intra_idr_period", h.intra_idr_period)
                .num("ip_period", h.ip_period)
                .num("bits_per_second", h.bits_per_second)
                .num("level_idc", h.general_level_idc);
        break;
    }
    case VAEncPictureParameterBufferType: {
        VAEncPictureParameterBufferH264 p;
        VAEncPictureParameterBufferHEVC h;
        // The same size test as for the sequence. Both branches write curr_pic, poc, idr,
        // reference, pic_init_qp and coded_buf under the same keys, so a test can check those
        // without knowing the codec.
        if (data.size() == sizeof p && as(data, p))
            line.hex("curr_pic", p.CurrPic.picture_id)
                .num("poc", p.CurrPic.TopFieldOrderCnt)
                .num("frame_num", p.frame_num)
                .num("idr", p.pic_fields.bits.idr_pic_flag)
                .num("reference", p.pic_fields.bits.reference_pic_flag)
                .num("cabac", p.pic_fields.bits.entropy_coding_mode_flag)
                .num("pic_init_qp", p.pic_init_qp)
                .hex("coded_buf", p.coded_buf);
        else if (data.size() == sizeof h && as(data, h))
            line.hex("curr_pic", h.decoded_curr_pic.picture_id)
                .num("poc", h.decoded_curr_pic.pic_order_cnt)
                .num("idr", h.pic_fields.bits.idr_pic_flag)
                .num("reference", h.pic_fields.bits.reference_pic_flag)
                .num("pic_init_qp", h.pic_init_qp)
                .num("nal_unit_type", h.nal_unit_type)
                .hex("coded_buf", h.coded_buf);
        break;
    }
    case VAEncSliceParameterBufferType: {
        VAEncSliceParameterBufferH264 s;
        VAEncSliceParameterBufferHEVC h;
        // Only the first entry of each reference list is traced. The slice position is counted in
        // macroblocks for H.264 and in coding tree units for HEVC.
        if (data.size() == sizeof s && as(data, s))
            line.num("slice_type", s.slice_type)
                .num("first_mb", s.macroblock_address)
                .num("mbs", s.num_macroblocks)
                .num("qp_delta", s.slice_qp_delta)
                .hex("ref0", s.RefPicList0[0].picture_id)
                .hex("ref1", s.RefPicList1[0].picture_id);
        else if (data.size() == sizeof h && as(data, h))
            line.num("slice_type", h.slice_type)
                .num("address", h.slice_segment_address)
                .num("ctus", h.num_ctu_in_slice)
                .num("qp_delta", h.slice_qp_delta)
                .hex("ref0", h.ref_pic_list0[0].picture_id)
                .hex("ref1", h.ref_pic_list1[0].picture_id);
        break;
    }
    case VAEncMiscParameterBufferType:
        traceMisc(line, data, roi);
        break;
    case VAEncPackedHeaderParameterBufferType: {
        VAEncPackedHeaderParameterBuffer p;
        // Only a minimum size is needed here, as this structure is not codec specific. The header
        // bytes arrive in a separate data buffer, which takes the default branch.
        if (as(data, p))
            line.hex("packed_type", p.type)
                .num("bit_length", p.bit_length)
                .num("emulation_bytes", p.has_emulation_bytes);
        break;
    }
    default:
        break;
    }
}

} // namespace qzsim::va
