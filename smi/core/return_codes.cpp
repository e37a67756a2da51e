// The texts shown for the library's return codes.
#include "return_codes.h"

namespace {

struct CodeText {
    uint32_t code;
    const char *text;
};

constexpr CodeText kLongTexts[] = {
    {0, "Success"},
    {8, "Unable to communicate with GPU because it is insufficiently powered.\n"
        "This may be because not all required external power cables are\n"
        "attached, or the attached cables are not seated properly.\n\n"},
    {11, "The QZ kernel module detected an issue with GPU interrupts.Consult the \"Common Problems\" Chapter of "
         "the QZ Driver README for\ndetails and steps that can be taken to resolve this issue."},
    {15, "GPU is lost.  Reboot the system to recover this GPU\n\n"},
    {16, "A GPU reset must occur before this GPU can be used again.\n\n."},
};

} // namespace

// The library's texts; only the codes it defines have one here.
const char *returnCodeString(uint32_t code)
{
    const bool defined = code <= QZML_ERROR_MEMORY || code == QZML_ERROR_UNKNOWN;
    return defined ? qzmlErrorString(code) : nullptr;
}

const char *codeText(uint32_t code)
{
    const char *text = returnCodeString(code);
    return text ? text : "Unknown Error";
}

const char *errorStringLong(uint32_t code)
{
    if (code == QZML_ERROR_NO_PERMISSION || code == QZML_ERROR_UNKNOWN)
        return returnCodeString(code);
    for (const CodeText &c : kLongTexts)
        if (c.code == code)
            return c.text;
    return "Unknown Error";
}
