#!/bin/bash
# vainfo lists the driver's profiles and entry points, and only the offered ones under the knob.
set -u
. "$(dirname "$0")/env.sh"
listing() { with_driver vainfo --display drm --device "$node" 2>/dev/null | sed -n 's/^ *\(VAProfile[A-Za-z0-9]*\) *:\t*\(VAEntrypoint[A-Za-z]*\)$/\1 \2/p'; }
expected="VAProfileH264ConstrainedBaseline VAEntrypointEncSlice
VAProfileH264Main VAEntrypointEncSlice
VAProfileH264High VAEntrypointEncSlice
VAProfileHEVCMain VAEntrypointEncSlice
VAProfileHEVCMain10 VAEntrypointEncSlice
VAProfileNone VAEntrypointVideoProc"
diff <(echo "$expected") <(listing) || fail "vainfo listing"
diff <(printf 'VAProfileH264ConstrainedBaseline VAEntrypointEncSlice\nVAProfileNone VAEntrypointVideoProc\n') \
     <(QZSIM_VA_PROFILES=h264cb,vpp listing) || fail "listing with QZSIM_VA_PROFILES"
# -a asks every attribute of every pair.
with_driver vainfo --display drm --device "$node" -a 2>&1 | grep -q 'VAConfigAttribRateControl *: VA_RC_CBR' \
    || fail "vainfo -a shows no rate control"
echo "vainfo self-test passed"
