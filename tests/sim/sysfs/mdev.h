// The mediated-device framework of the simulated kernel: vGPU instances on virtual functions,
// built by a write to a type's `create` (or by the builder for pre-made ones) and torn down by
// a write to the instance's `remove`. Paths are relative to the backing tree root.
#pragma once

#include "hooks.h"

#include <string>
#include <string_view>

namespace qzsim::mdev {

// The kernel's UUID form: 8-4-4-4-12 hexadecimal digits.
bool isUuid(std::string_view text);

// Hidden marker in an instance directory: its `remove` answers EBUSY.
inline constexpr std::string_view kBusyMarker = "remove.@busy";
// Hidden counter beside an instance's `reset`: the number of resets.
inline constexpr std::string_view kResetCount = "reset.@count";
// Hidden capacity of a type on a virtual function, beside its `available_instances`.
inline constexpr std::string_view kCapacity = "available_instances.@cap";

// Builds the instance `uuid` of `type` below the virtual function `vfRel` as the kernel does.
// 0, or EINVAL (not a UUID, no such type), EEXIST (UUID taken), ENOSPC (no instance available).
int create(int rootFd, const std::string &vfRel, const std::string &type, std::string_view uuid);

// A virtual function hosts instances of one type at a time: type T offers its capacity minus its
// instances while every instance there is of type T, else nothing. The capacity is what T offered
// before the first instance appeared.
void updateAvailability(int rootFd, const std::string &vfRel);

// The kernel's reactions to stores, rows of the hook table.
int createHook(const HookContext &ctx, std::string_view text, std::string &stored);
int removeHook(const HookContext &ctx, std::string_view text, std::string &stored);
int resetHook(const HookContext &ctx, std::string_view text, std::string &stored);
int headsHook(const HookContext &ctx, std::string_view text, std::string &stored);

} // namespace qzsim::mdev
