// The simulated machine of the vgpu tests (boards/ and the default QZ2200): board index 0 is host B
// (0c), 1 is host A (0a), 2 the QZ2200 without virtualisation (03).
#pragma once

#include <string>

inline constexpr const char *kPfA = "0000:0a:00.0";
inline constexpr const char *kVfA1 = "0000:0a:00.1"; // instances 1 (guest driver running, alive) and 2, type 1
inline constexpr const char *kVfA2 = "0000:0a:00.2"; // instance 3, type 2, its removal refused as busy
inline constexpr const char *kVfB1 = "0000:0c:00.1"; // instance B, type 1
inline constexpr const char *kI1 = "6f1c0a52-1b3e-4c7d-9a10-000000000001";
inline constexpr const char *kI2 = "6f1c0a52-1b3e-4c7d-9a10-000000000002";
inline constexpr const char *kI3 = "6f1c0a52-1b3e-4c7d-9a10-000000000003";
inline constexpr const char *kIB = "7a2d0b63-2c4f-4d8e-8b21-00000000000b";
inline constexpr const char *kListFile = "/etc/krt410d_vgpu.list";

inline std::string instanceDir(const std::string &uuid)
{
    return "/sys/bus/mdev/devices/" + uuid;
}
inline std::string instanceAttr(const std::string &uuid, const std::string &attr)
{
    return instanceDir(uuid) + "/krt410d_hwmon/" + attr;
}
