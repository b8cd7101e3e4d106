#!/usr/bin/env bash
# Runs the Schannel session test (a Windows .exe) under Wine against TLS
# servers started here on the Linux side:
#   openssl s_server -www (TLS 1.2 and 1.3), the same with -tls1_2, a plain
# listener that never answers and one that refuses every handshake
# with an alert. The certificates come from a CA made
# for this run, which Wine does not trust.
#   wine_tls_test.sh <tls_session_wine_test.exe>
set -euo pipefail

exe="$(realpath "$1")"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
pids=()

cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

wait_for_port() {
  local port="$1"
  for _ in $(seq 1 100); do
    if python3 -c 'import socket, sys; socket.create_connection(("127.0.0.1", int(sys.argv[1])), 0.2).close()' "$port" 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  echo "nothing listens on port $port" >&2
  return 1
}

cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Vantrel Wine Test CA" \
  -keyout ca.key -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
printf '%s\n' "subjectAltName=DNS:localhost,DNS:camera.local,IP:127.0.0.1" \
  "extendedKeyUsage=serverAuth" "keyUsage=critical,digitalSignature,keyEncipherment" > server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null

tls_port="$(free_port)"
openssl s_server -accept "127.0.0.1:$tls_port" -cert server.pem -key server.key -www -quiet \
  > s_server.log 2>&1 &
pids+=($!)
tls12_port="$(free_port)"
openssl s_server -accept "127.0.0.1:$tls12_port" -cert server.pem -key server.key -www -quiet \
  -tls1_2 > s_server12.log 2>&1 &
pids+=($!)
silent_port="$(free_port)"
python3 -c 'import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
time.sleep(600)' "$silent_port" &
pids+=($!)

alert_port="$(free_port)"
python3 -c 'import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(16)
while True:
    c, _ = s.accept()
    c.settimeout(5)
    try:
        c.recv(4096)
        # A fatal handshake_failure alert in answer to the ClientHello.
        c.sendall(bytes([21, 3, 3, 0, 2, 2, 40]))
        time.sleep(5)
    except OSError:
        pass
    c.close()' "$alert_port" &
pids+=($!)

wait_for_port "$tls_port"
wait_for_port "$tls12_port"
wait_for_port "$silent_port"
wait_for_port "$alert_port"

# wine-env reads its own first argument; pass it none.
set --
# shellcheck source=/dev/null
source "$root/scripts/wine-env"
status=0
VANTREL_TEST_TLS_PORT="$tls_port" VANTREL_TEST_TLS12_PORT="$tls12_port" \
  VANTREL_TEST_TLS_SILENT_PORT="$silent_port" VANTREL_TEST_TLS_ALERT_PORT="$alert_port" \
  "$VANTREL_WINE" "$exe" || status=$?
exit "$status"
