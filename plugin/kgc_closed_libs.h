// Maximum core clocks from the maker's closed libraries, when they are installed.
#pragma once

#include <cstdint>

// zuvuvi310dir: parameter 24 of /dev/krt310_0; false when the library, its entry or the node is
// missing or the library reports an error.
bool kgcKrt310MaxCoreClock(uint32_t *mhz);
// vuduzi_rizad: configuration item 160; false on any failure.
bool kgcHalMaxCoreClock(uint32_t *mhz);
