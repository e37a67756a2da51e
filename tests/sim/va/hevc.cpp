#include "encode.h"

namespace qzsim::va {

VAStatus encodeHevc(PictureJob&) { return VA_STATUS_ERROR_UNIMPLEMENTED; }

} // namespace qzsim::va
