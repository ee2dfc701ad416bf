#!/bin/bash
# Secrets out of sight while the programs run: the values of -pin and -tpassword (sigmora) and of
# --password and --pin (sigmora-platform) are gone from /proc/PID/cmdline once the arguments are
# read, and the processes are not dumpable: killed with SIGABRT mid-run, they leave no core where a
# plain process does. Each program is held mid-run on an input it waits for: a FIFO nobody writes
# yet.
# Usage: secrets_e2e.sh <sigmora> <sigmora-platform>
set -u
SIGMORA=$1
TOOL=$2
WORK=$(mktemp -d /tmp/sigmora-secrets-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK" || exit 1
export SIGMORA_HOME=$WORK/user SIGMORA_MACHINE_HOME=$WORK/machine LC_ALL=C.UTF-8
FAILS=0
fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }

# check <label> <pid> <secret>...: the command line keeps the keys and loses the secrets.
check() {
  local label=$1 pid=$2; shift 2
  local line
  line=$(tr '\0' ' ' < "/proc/$pid/cmdline")
  for s in "$@"; do
    case "$line" in *"$s"*) fail "$label: '$s' still in the command line: $line" ;; esac
  done
  return 0
}

# dumps <folder>: true when a core file lies in the folder.
dumps() { ls "$1" | grep -q '^core'; }
# A plain process killed the same way shows whether this machine writes cores at all.
mkdir probe
(cd probe && ulimit -c unlimited && exec sleep 60) &
PROBE=$!
sleep 0.5
kill -ABRT $PROBE
wait $PROBE 2>/dev/null
CORES=0
dumps probe && CORES=1
[ $CORES = 1 ] || echo "note: this machine writes no core files; the dump checks are skipped"
# not_dumped <label> <pid> <folder>: SIGABRT mid-run leaves no core in the process's folder.
not_dumped() {
  kill -ABRT "$2"
  wait "$2" 2>/dev/null
  [ $CORES = 1 ] && dumps "$3" && fail "$1: a core file was written"
  return 0
}

# sigmora: -pendcert without an ID file asks for the ID and waits on its input.
mkfifo in1
mkdir run1
(cd run1 && ulimit -c unlimited && exec "$SIGMORA" -pendcert -CA "http://127.0.0.1:1/certsrv" -pin Pin-S3cret \
  -tpassword Tok-S3cret) <in1 >out1 2>&1 &
PIDS+=($!)
exec 3>in1
for _ in $(seq 600); do grep -q "request ID" out1 2>/dev/null && break; sleep 0.1; done
grep -q "request ID" out1 || fail "sigmora: never asked for the request ID"
check sigmora "${PIDS[0]}" Pin-S3cret Tok-S3cret
tr '\0' ' ' < "/proc/${PIDS[0]}/cmdline" | grep -q -- "-pendcert -CA" || fail "sigmora: the keys are gone too"
not_dumped sigmora "${PIDS[0]}" run1
exec 3>&-

# sigmora-platform: the PKCS #12 file is a FIFO it opens and waits on.
mkfifo p12
mkdir run2
(cd run2 && ulimit -c unlimited && exec "$TOOL" import --container c --pfx ../p12 --password Pfx-S3cret \
  --pin Pin-S3cret) >out2 2>&1 &
PIDS+=($!)
# Its own descriptors are closed to us once it is not dumpable: wait for the PIN to go instead,
# once the subshell has become the program (before its exec the command line holds no PIN at all).
for _ in $(seq 600); do
  tr '\0' ' ' < "/proc/${PIDS[1]}/cmdline" | grep -q -- "import --container" && break
  sleep 0.1
done
for _ in $(seq 600); do tr '\0' ' ' < "/proc/${PIDS[1]}/cmdline" | grep -q Pin-S3cret || break; sleep 0.1; done
check sigmora-platform "${PIDS[1]}" Pfx-S3cret Pin-S3cret
not_dumped sigmora-platform "${PIDS[1]}" run2

[ $FAILS = 0 ] || exit 1
echo "secrets: all passed"
