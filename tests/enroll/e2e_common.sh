# Shared by the enrollment end-to-end scripts (sourced after SIGMORA and SRC are set):
#   . "$SRC/tests/enroll/e2e_common.sh" <name of the temporary folder> <LC_ALL> [<seconds per run>]
# Makes a temporary folder with its own user and machine homes and works in it; the servers a
# script starts go into SERVERS and are stopped, and the folder removed, when the script exits.
# Gives fail, run, expect, has and count; FAILS counts the failures.
E2E_NAME=$1
E2E_LOCALE=$2
E2E_TIMEOUT=${3:-}
WORK=$(mktemp -d "/tmp/sigmora-$E2E_NAME-XXXXXX")
SERVERS=()
cleanup() {
  for p in "${SERVERS[@]}"; do kill "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
cd "$WORK" || exit 1
export SIGMORA_HOME=$WORK/user SIGMORA_MACHINE_HOME=$WORK/machine LC_ALL=$E2E_LOCALE
unset SIGMORA_WINDOWS_VERSION
FAILS=0
OUT=

fail() { echo "FAIL: $*"; FAILS=$((FAILS + 1)); }
# Runs the program (for at most E2E_TIMEOUT seconds when one is given) in a session of its own,
# without a terminal, so no question ever waits for the person who started the tests; OUT gets
# its output, CODE the full code of its final line (the last "[ErrorCode: 0x...]", else 0 for a
# "[ReturnCode: 0]"). The output is read with the shell's own matching: the scripts run the
# program hundreds of times, and a pipeline of programs for each look costs more than the run.
run() {
  OUT=$(${E2E_TIMEOUT:+timeout "$E2E_TIMEOUT"} setsid -w "$SIGMORA" "$@" </dev/null 2>&1)
  CODE=
  local rest=$OUT code='\[ErrorCode: 0x([0-9a-f]*)\]'
  while [[ $rest =~ $code ]]; do
    CODE=${BASH_REMATCH[1]}
    rest=${rest#*"${BASH_REMATCH[0]}"}
  done
  [[ -z $CODE && $OUT == *"[ReturnCode: 0]"* ]] && CODE=0
  return 0
}
# expect <hex code or 0> <label> <arguments...>; a failure shows the last lines of the output
# (E2E_SHOWN of them, 5 unless the script sets another number).
expect() {
  local want=$1 label=$2; shift 2
  run "$@"
  [ "$CODE" = "$want" ] || { fail "$label: code $CODE, wanted $want"; printf '%s\n' "$OUT" | tail -"${E2E_SHOWN:-5}"; }
}
has() { [[ $OUT == *"$1"* ]] || fail "$2: no '$1' in the output"; }
count() { ls "$1" 2>/dev/null | grep -c '\.cer$'; }
# trust_root <PEM file>: into the machine's "Root" store of the test's machine folder (a root for
# the user's is asked about on the terminal).
trust_root() {
  "$(dirname "$SIGMORA")/sigmora-platform" import --cert "$1" --store Root --machine >/dev/null ||
    fail "trusting $1 in the machine's Root"
}
