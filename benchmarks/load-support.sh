# shellcheck shell=bash
# Shared by the load scripts of this folder (sourced, never run): a scratch folder removed on
# exit, servers started in the background and stopped again, and one wrk run's figures.
# The sourcing script sets `duration` (wrk's -d) before calling `measure`.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # Children of the servers may still be finishing files there.
  rm -rf "$work" 2>/dev/null || { sleep 2; rm -rf "$work" 2>/dev/null; } || true
}
trap cleanup EXIT

# Starts a server in the background and sets `endpoint` once it prints "listening <host:port>"
# (at most 30 s). Run in this shell, never in a command substitution: the pid must reach
# `pids` here, or neither stop_last nor the exit trap could stop the server.
start() {
  local out="$work/out.$RANDOM"
  "$@" > "$out" 2> "$out.err" &
  pids+=($!)
  for _ in $(seq 300); do
    if grep -qs '^listening ' "$out"; then
      # shellcheck disable=SC2034  # read by the sourcing script
      endpoint=$(sed -n 's/^listening //p' "$out")
      return 0
    fi
    sleep 0.1
  done
  echo "server did not start: $*" >&2
  cat "$out.err" >&2
  return 1
}

stop_last() {
  local pid=${pids[-1]}
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset 'pids[-1]'
}

# Stops one server started here and forgets it.
stop_pid() {
  local pid=$1 kept=() other
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for other in "${pids[@]}"; do
    [ "$other" = "$pid" ] || kept+=("$other")
  done
  pids=(${kept[@]+"${kept[@]}"})
}

# Busy ticks and all ticks of the CPUs in a taskset list ("4,5", "4-7"), from /proc/stat.
cpu_ticks() {
  awk -v list="$1" '
    BEGIN {
      n = split(list, parts, ",")
      for (i = 1; i <= n; i++) {
        if (split(parts[i], range, "-") == 2) for (c = range[1]; c <= range[2]; c++) want["cpu" c] = 1
        else want["cpu" parts[i]] = 1
      }
    }
    $1 in want { for (i = 2; i <= NF; i++) all += $i; idle += $5 + $6 }
    END { print all - idle, all }' /proc/stat
}

# Waits until the CPUs in the list are idle (under 5 % busy over half a second), at most 60 s.
# A server that was just measured may go on answering what was sent before its load stopped:
# JupyterHub serves its queue of listings for about two more seconds on one core, which fell
# on the next server measured on the same cores.
wait_for_idle_cpus() {
  local busy0 all0 busy1 all1
  for _ in $(seq 120); do
    read -r busy0 all0 <<< "$(cpu_ticks "$1")"
    sleep 0.5
    read -r busy1 all1 <<< "$(cpu_ticks "$1")"
    if [ $(((busy1 - busy0) * 20)) -lt $((all1 - all0)) ]; then
      return 0
    fi
  done
  echo "warning: cores $1 still busy after 60 s; measuring anyway" >&2
}

# "requests/s p99 wrk-cpu%" of one `wrk -t2 -c64 --latency` run against the URL, bounded in
# time; arguments after the URL go to wrk (a Lua script: -s FILE). The CPU figure is wrk's own
# (user + system time over wall time; 200 % is both client threads busy throughout). Setting
# `connections` changes the 64; an array `load_prefix` (taskset -c CPUS, say) goes before wrk.
# With `idle_cpus` set (a taskset list), each run starts once those CPUs are idle.
measure() {
  local url=$1 result rps p99 cpu
  shift
  if [ -n "${idle_cpus:-}" ]; then
    wait_for_idle_cpus "$idle_cpus"
  fi
  # shellcheck disable=SC2154  # set by the sourcing script
  result=$({ TIMEFORMAT=%P; time ${load_prefix[@]+"${load_prefix[@]}"} timeout 120 wrk -t2 -c"${connections:-64}" -d"$duration" --latency "$@" "$url"; } 2>&1) || true
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<< "$result")
  p99=$(awk '$1 == "99%" {print $2}' <<< "$result")
  cpu=$(tail -n 1 <<< "$result" | awk '/^[0-9.]+$/ {printf "%.0f%%", $1}')
  echo "${rps:-0} ${p99:--} ${cpu:--}"
}

# ours / reference of two requests/s figures, or "-".
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'
}
