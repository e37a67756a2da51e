/*
 * Packs one GPU's sample into a zero-filled byte vector, writing integers with the little-endian
 * helpers so the layout does not depend on the host.
 */
#include "stats_packet.h"

#include <cstring>

#include "packet_logger.h"

std::vector<uint8_t> buildStatsPacket(uint32_t gpu, int64_t seconds, const std::vector<StatValue> &values)
{
    const auto n = (uint32_t)values.size();
    std::vector<uint8_t> p(kStatsHeaderSize + (size_t)kStatValueSize * n, 0);
    plPut32(&p[0], kStatsMagic);
    plPut32(&p[4], (uint32_t)p.size());
    plPut32(&p[8], kStatsType);
    plPut32(&p[kStatsOffGpu], gpu);
    plPut64(&p[kStatsOffTime], (uint64_t)seconds);
    plPut32(&p[kStatsOffCount], n);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t *v = &p[kStatsHeaderSize + (size_t)kStatValueSize * i];
        // Copying at most 31 bytes leaves a zero from the fill to end the 32-byte name.
        memcpy(v, values[i].name, strnlen(values[i].name, kStatNameSize - 1));
        v[kStatNameSize] = kStatTypeDouble;
        uint64_t bits;
        memcpy(&bits, &values[i].value, sizeof bits);
        plPut64(v + kStatNameSize + 1, bits);
    }
    return p;
}
