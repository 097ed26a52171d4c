#!/usr/bin/env bash
# Idle footprint of the agent against a minimal program with the same schedule (bench/
# reference_idle.cpp): both enroll with a development server that holds polls 25 s, then
# long-poll and send a heartbeat every 10 s, side by side for IDLE_SECONDS (default 60).
# Reports peak and current resident memory (VmHWM, VmRSS), private memory (Private_Clean +
# Private_Dirty of smaps_rollup) and the CPU time (utime + stime) spent while idle, that is from
# the end of enrollment to the end of the run. Goals: agent RSS and CPU at most 1.5x the
# reference's.
#   bench/idle_footprint.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?usage: idle_footprint.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
seconds=${IDLE_SECONDS:-60}
agent=$build/agent/ostrel-agent
devserver=$build/devserver/ostrel-devserver
reference=$build/bench/reference_idle
for program in "$agent" "$devserver" "$reference"; do
  [ -x "$program" ] || { echo "idle_footprint: $program is missing; build $build first" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid="" agent_pid="" reference_pid=""
cleanup() {
  for pid in "$agent_pid" "$reference_pid" "$server_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {  # wait_for SECONDS FILE PATTERN
  local end=$((SECONDS + $1))
  until grep -qs "$3" "$2"; do
    ((SECONDS < end)) || { echo "idle_footprint: timed out waiting for '$3' in $2" >&2; cat "$2" >&2; exit 1; }
    sleep 0.2
  done
}

"$devserver" --data "$work/data" --port 0 --hold 25 --quiet-heartbeats >"$work/server.log" 2>&1 &
server_pid=$!
wait_for 30 "$work/data/server.json" url
url=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' "$work/data/server.json")
printf '{"server_url":"%s","work_dir":"%s","heartbeat_seconds":10}\n' "$url" "$work/agent-work" \
  >"$work/agent.json"

env -i PATH="$root/tests/standins:/usr/bin:/bin" HOME="$work" SSL_CERT_FILE="$work/data/ca.pem" \
  OSTREL_ENROLLMENT_TOKEN=dev-token "$agent" -config "$work/agent.json" >"$work/agent.log" 2>&1 &
agent_pid=$!
env -i PATH=/usr/bin:/bin HOME="$work" SSL_CERT_FILE="$work/data/ca.pem" \
  "$reference" "$url" dev-token 10 >"$work/reference.log" 2>&1 &
reference_pid=$!
wait_for 120 "$work/agent.log" '^Expires: '
wait_for 30 "$work/reference.log" '^enrolled '

ticks=$(getconf CLK_TCK)
cpu_ms() {  # utime + stime of a process, in milliseconds
  local fields
  fields=$(sed 's/^.*) //' "/proc/$1/stat")
  set -- $fields
  echo $(((${12} + ${13}) * 1000 / ticks))
}
status_kb() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
private_kb() { awk '$1 == "Private_Clean:" || $1 == "Private_Dirty:" { sum += $2 } END { print sum }' "/proc/$1/smaps_rollup"; }

agent_cpu0=$(cpu_ms "$agent_pid")
reference_cpu0=$(cpu_ms "$reference_pid")
echo "idle for ${seconds}s (poll hold 25s, heartbeat every 10s) ..."
sleep "$seconds"
for p in "$agent_pid" "$reference_pid"; do
  kill -0 "$p" 2>/dev/null || { echo "idle_footprint: a process ended early" >&2; cat "$work"/*.log >&2; exit 1; }
done
agent_cpu=$(($(cpu_ms "$agent_pid") - agent_cpu0))
reference_cpu=$(($(cpu_ms "$reference_pid") - reference_cpu0))

printf '%-10s %12s %12s %14s %14s\n' "" "VmHWM kB" "VmRSS kB" "private kB" "idle CPU ms"
for who in agent reference; do
  pid_var=${who}_pid cpu_var=${who}_cpu
  pid=${!pid_var}
  printf '%-10s %12s %12s %14s %14s\n' "$who" "$(status_kb "$pid" VmHWM)" "$(status_kb "$pid" VmRSS)" \
    "$(private_kb "$pid")" "${!cpu_var}"
done
heartbeats=$(grep -c '"type":"heartbeat"' "$work/data/events.jsonl" || true)
echo "heartbeats received: $heartbeats (both programs together)"

status=0
verdict() {  # verdict NAME AGENT REFERENCE [FLOOR]
  local name=$1 a=$2 r=$3 floor=${4:-0}
  if ((a <= floor && r <= floor)); then
    echo "$name: both within ${floor} (measurement resolution) ok"
    return
  fi
  ((r > 0)) || r=1
  local ratio=$((a * 100 / r))
  local text
  text=$(printf '%s: agent %d, reference %d: %d.%02dx (goal: at most 1.5x)' "$name" "$a" "$r" \
    $((ratio / 100)) $((ratio % 100)))
  if ((a * 2 <= r * 3)); then echo "$text ok"; else echo "$text MISSED"; status=1; fi
}
verdict "resident memory (VmRSS kB)" "$(status_kb "$agent_pid" VmRSS)" "$(status_kb "$reference_pid" VmRSS)"
verdict "idle CPU (ms)" "$agent_cpu" "$reference_cpu" $((5 * 1000 / ticks))
exit $status
