#!/usr/bin/env bash
# End-to-end check of the Windows service binary under Wine, driven from the
# Linux side. Usage: wine_e2e.sh <path-to-vantrel.exe>
# Prints the time of every step; exits non-zero when a check fails.
set -u

exe="${1:?usage: wine_e2e.sh <path-to-vantrel.exe>}"
exe="$(cd "$(dirname "$exe")" && pwd)/$(basename "$exe")"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=/dev/null
source "$root/scripts/wine-env" "" || exit 1  # "": do not pass our own $1 on

work="$(mktemp -d)"
service_pid=""
failures=0
cleanup() {
  if [[ -n "$service_pid" ]] && kill -0 "$service_pid" 2>/dev/null; then
    kill -KILL "$service_pid" 2>/dev/null
    wait "$service_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
# The program runs from a link beside a "logs" folder of the run's own, so
# that its diagnostic log stays out of the prefix's temporary folder, where
# every other run in the prefix would find it; that file must stay as it is.
mkdir -p "$work/bin/logs"
ln -s "$exe" "$work/bin/vantrel.exe"
exe="$work/bin/vantrel.exe"
prefix_temp="$("$VANTREL_WINE" winepath -u "$("$VANTREL_WINE" cmd /c 'echo %TEMP%' | tr -d '\r')" 2>/dev/null)"
prefix_log="$prefix_temp/tavik_diag.log"
prefix_log_before="$(stat -c '%s %y' "$prefix_log" 2>/dev/null || echo none)"

now() { date +%s.%N; }
step_start=0
begin() { step_start="$(now)"; step_name="$1"; }
end() { printf '  %-44s %6.2f s\n' "$step_name" "$(echo "$(now) - $step_start" | bc)"; }
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# Console lines of a Windows program end in CR LF.
text() { tr -d '\r' < "$1"; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Prints "<status> <Server header>" of GET /probe, or nothing when no answer.
http_probe() {
  python3 - "$1" <<'PY'
import http.client, sys
try:
    c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)
    c.request("GET", "/probe?x=1")
    r = c.getresponse()
    body = r.read().decode("latin-1")
    print(r.status, r.getheader("Server", ""), "|", body, sep="\t")
except Exception:
    pass
PY
}

wait_exit() {  # pid timeout-seconds -> sets exit_status, 0 when it ended in time
  local pid=$1 limit=$2 waited=0
  while kill -0 "$pid" 2>/dev/null; do
    sleep 0.1
    waited=$((waited + 1))
    if ((waited >= limit * 10)); then return 1; fi
  done
  wait "$pid"
  exit_status=$?
  return 0
}

# Starts the service in the background (output in <name>.out/.err) and waits
# up to 60 s for its first HTTP answer: sets service_pid and reply.
start_service() {  # port name
  "$VANTREL_WINE" "$exe" --port "$1" > "$2.out" 2> "$2.err" &
  service_pid=$!
  reply=""
  for _ in $(seq 1 600); do
    reply="$(http_probe "$1")"
    [[ -n "$reply" ]] && break
    kill -0 "$service_pid" 2>/dev/null || break
    sleep 0.1
  done
}

echo "vantrel under Wine: $exe"

begin "--help"
"$VANTREL_WINE" "$exe" --help > help.out 2> help.err
status=$?
end
[[ $status -eq 0 ]] || fail "--help exit status $status, want 0"
text help.out | grep -qxF "Vantrel - USB Camera Control HTTP Service" || fail "--help printed no usage"
text help.out | grep -qF -- "--serial, -s <port>    Set Serial Bridge port (default: COM3)" \
  || fail "usage does not name COM3"

# A program folder named outside ASCII: the "logs" folder beside it is found,
# and the log there is emptied and announced.
begin "--help from a non-ASCII program folder"
appdir="$work/café €"
mkdir -p "$appdir/logs"
cp "$exe" "$appdir/vantrel.exe"
echo "from an earlier run" > "$appdir/logs/tavik_diag.log"
"$VANTREL_WINE" "$appdir/vantrel.exe" --help > nonascii.out 2> nonascii.err
status=$?
end
[[ $status -eq 0 ]] || fail "--help from a non-ASCII folder: exit status $status"
[[ ! -s "$appdir/logs/tavik_diag.log" ]] || fail "log beside a non-ASCII program path not emptied"
# The path is printed in the ANSI code page, so match bytes, not characters.
text nonascii.out | head -n 1 | LC_ALL=C grep -q '^\[Diag\] log file: .*\\logs\\tavik_diag\.log$' \
  || fail "no log line for the non-ASCII folder: $(text nonascii.out | head -n 1)"

port="$(free_port)"
begin "start and first HTTP answer (port $port)"
start_service "$port" service
end
if [[ -z "$reply" ]]; then
  fail "no HTTP answer; stderr: $(text service.err)"
else
  IFS=$'\t' read -r code server _ body <<< "$reply"
  [[ "$code" == 404 ]] || fail "status $code, want 404"
  [[ "$server" == "Tavik usbvideo controller" ]] || fail "Server header '$server'"
  [[ "$body" == "Not Found" ]] || fail "body '$body', want 'Not Found'"
fi
[[ "$(text service.out | grep -v '^\[Diag\] log file: ' | head -n 2)" == \
   $'TavikCameraService startup\nHTTP Server Port: '"$port" ]] || fail "banner: $(text service.out)"

begin "second instance refused"
"$VANTREL_WINE" "$exe" --port "$(free_port)" > second.out 2> second.err
status=$?
end
[[ $status -eq 255 ]] || fail "second instance exit status $status, want 255"
[[ "$(text second.err)" == "Vantrel is already running!" ]] || fail "second stderr: $(text second.err)"

begin "--help beside a running instance"
"$VANTREL_WINE" "$exe" -h > help2.out 2> help2.err
status=$?
end
[[ $status -eq 0 ]] || fail "--help beside a running instance: exit status $status"

# Clean stop. Wine turns SIGINT into a console Ctrl+C event, which makes the
# web layer's Run return; SIGTERM ends a Wine process at once (status 143,
# no stop sequence), so it is no clean stop there.
begin "stop by SIGINT"
kill -INT "$service_pid" 2>/dev/null
if wait_exit "$service_pid" 20; then
  end
  [[ $exit_status -eq 0 ]] || fail "exit status $exit_status after SIGINT, want 0"
  [[ "$(text service.out | tail -n 1)" == "Service stopped." ]] \
    || fail "last line after SIGINT: $(text service.out | tail -n 1)"
else
  end
  fail "SIGINT did not stop the service within 20 s; killing it"
  kill -KILL "$service_pid" 2>/dev/null
  wait "$service_pid" 2>/dev/null
fi
service_pid=""

begin "guard free again; next instance up"
port="$(free_port)"
start_service "$port" third
end
[[ -n "$reply" ]] || fail "next instance did not serve; stderr: $(text third.err)"

begin "SIGTERM (informational)"
kill -TERM "$service_pid" 2>/dev/null
if wait_exit "$service_pid" 20; then
  end
  echo "  SIGTERM: exit status $exit_status, last line '$(text third.out | tail -n 1)'"
else
  end
  echo "  SIGTERM: still running after 20 s"
fi
service_pid=""

# The whole service with a camera: the native end-to-end test drives
# vantrel.exe with the camera simulator on a COM port of the prefix.
e2e_test="${VANTREL_CAMERA_E2E_TEST:-}"
if [[ -z "$e2e_test" ]]; then
  e2e_test="$("$root/scripts/native-tool" service_camera_e2e_test tests/e2e/service_camera_e2e_test)"
fi
begin "service with a camera (native test driving vantrel.exe)"
VANTREL_WINE_EXE="$exe" "$e2e_test" --gtest_filter='WineServiceE2E.*' --gtest_brief=1 \
  > camera_e2e.out 2>&1
status=$?
end
if [[ $status -ne 0 ]] || ! grep -q "PASSED.* 1 test" camera_e2e.out; then
  fail "camera end-to-end under Wine (status $status):"
  cat camera_e2e.out >&2
fi

[[ -n "$prefix_temp" && "$(stat -c '%s %y' "$prefix_log" 2>/dev/null || echo none)" == \
   "$prefix_log_before" ]] || fail "the prefix's $prefix_log was written"
[[ -s "$work/bin/logs/tavik_diag.log" ]] || fail "no diagnostic log in the run's own logs folder"

if ((failures > 0)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
