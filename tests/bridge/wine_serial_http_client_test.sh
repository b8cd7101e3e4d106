#!/usr/bin/env bash
# Runs the Windows camera-link test under Wine against four native camera_sim
# processes, one per scenario, each on a COMn of the Wine prefix linked to its
# pty: plain http, https on 443, a camera whose probe says https is on, and an
# https camera that sends a TLS 1.3 KeyUpdate after its first answer.
#   wine_serial_http_client_test.sh <serial_http_client_wine_test.exe> [gtest args...]
# camera_sim is $VANTREL_CAMERA_SIM, or is built natively in build/native-tools.
set -euo pipefail
exe="$(realpath "$1")"
shift
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
gtest_args=("$@")

sim="${VANTREL_CAMERA_SIM:-}"
if [[ -z "$sim" ]]; then
  tools="$root/build/native-tools"
  mkdir -p "$tools"
  # Concurrent runs share the tree; one configures and builds at a time.
  (
    flock 9
    if [[ ! -f "$tools/build.ninja" ]]; then
      cmake -S "$root" -B "$tools" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BUILD_TESTS=ON >/dev/null
    fi
    ninja -C "$tools" camera_sim >/dev/null
  ) 9>"$tools/.build.lock"
  sim="$tools/tests/support/camera_sim"
fi
if [[ ! -x "$sim" ]]; then
  echo "camera_sim not found at $sim" >&2
  exit 1
fi

# wine-env reads its own first argument; pass it none.
set --
# shellcheck source=/dev/null
source "$root/scripts/wine-env"
dosdevices="$WINEPREFIX/dosdevices"
mkdir -p "$dosdevices"
work="$(mktemp -d)"
# A claimed COMn first points here, a path unique to this run; camera_sim then
# replaces it with its pty. Cleanup removes only links that are still ours.
claim="$work/claim"
links=()
pids=()
ptys=()

cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  local i target
  for i in "${!links[@]}"; do
    target="$(readlink "${links[$i]}" 2>/dev/null || true)"
    if [[ "$target" == "$claim" || ( -n "${ptys[$i]:-}" && "$target" == "${ptys[$i]}" ) ]]; then
      rm -f "${links[$i]}"
    fi
  done
  if [[ $status -ne 0 ]]; then
    for log in "$work"/*.log "$work"/*.out; do
      [[ -f "$log" ]] && { echo "--- $(basename "$log")"; tail -n 40 "$log"; } >&2
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# A COM number that no other run holds; the symlink is the claim.
claim_com() {
  local n
  for n in $(shuf -i 10-40); do
    if ln -s "$claim" "$dosdevices/com$n" 2>/dev/null; then
      links+=("$dosdevices/com$n")
      ptys+=("")
      claimed="$n"
      return 0
    fi
  done
  echo "no free COM number between 10 and 40 in $dosdevices" >&2
  return 1
}

# start_sim <name> <camera_sim options...>: sets com_<name> to "COMn".
start_sim() {
  local name="$1"
  shift
  claim_com
  local index=$((${#links[@]} - 1)) out="$work/$name.out"
  "$sim" --link "${links[$index]}" --log "$work/$name.log" "$@" >"$out" 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    grep -qx ready "$out" 2>/dev/null && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  if ! grep -qx ready "$out"; then
    echo "camera_sim ($name) did not get ready" >&2
    return 1
  fi
  ptys[$index]="$(sed -n 's/^pty: //p' "$out")"
  printf -v "com_$name" 'COM%s' "$claimed"
  echo "$name: COM$claimed -> ${ptys[$index]}"
}

start_sim http --probe off
start_sim https --probe off
start_sim auto --probe on
start_sim keyupdate --probe off --key-update-after 1

status=0
VANTREL_TEST_COM_HTTP="$com_http" VANTREL_TEST_COM_HTTPS="$com_https" \
  VANTREL_TEST_COM_AUTO="$com_auto" VANTREL_TEST_COM_KEYUPDATE="$com_keyupdate" "$VANTREL_WINE" "$exe" "${gtest_args[@]}" || status=$?
# The wineserver holds the ptys open; let it go before the simulators close
# their masters, or the hang-up makes it dump its object table onto our output.
timeout 5 "$(dirname "$VANTREL_WINE")/wineserver" -w 2>/dev/null || true
exit "$status"
