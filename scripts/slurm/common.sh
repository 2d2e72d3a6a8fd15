# shellcheck shell=bash
# Shared by scripts/slurm/start and scripts/slurm/stop: where the private test cluster lives
# and how to tell that a process belongs to it. Sourced, never run.

# One directory holds everything of the cluster: configuration, state, spool, logs, pid files
# and the private munged. VX_SLURM_DIR chooses another one (a second cluster on the machine
# also needs other ports: VX_SLURM_PORT, and VX_SLURM_PORT + 1 for slurmd).
slurm_dir=${VX_SLURM_DIR:-/tmp/vexmoor-slurm}
slurm_ctld_port=${VX_SLURM_PORT:-6817}
slurm_d_port=$((slurm_ctld_port + 1))
slurm_conf=$slurm_dir/slurm.conf
# The marker that makes the directory ours: stop and --purge touch nothing without it.
slurm_marker=$slurm_dir/.vexmoor-test-slurm
slurm_marker_text="private Slurm test cluster of the vexmoor tests"

say() {
  echo "slurm: $*" >&2
}

die() {
  say "$*"
  exit 1
}

# show_logs: the ends of the daemons' logs on standard error, so that a failure in CI, where
# the directory is gone afterwards, explains itself.
show_logs() {
  local log
  for log in "$slurm_dir/munge/munged.log" "$slurm_dir/log/slurmctld.log" "$slurm_dir/log/slurmd.log"; do
    [ -s "$log" ] || continue
    echo "----- last lines of $log" >&2
    tail -n 15 "$log" >&2
  done
}

# client <command...>: a Slurm client that gives up after 15 s, so that a controller that
# hangs cannot hang the scripts.
client() {
  timeout 15 "$@"
}

is_our_dir() {
  [ -f "$slurm_marker" ] && [ "$(cat "$slurm_marker" 2>/dev/null)" = "$slurm_marker_text" ]
}

# proc_state <pid>: the one-letter state of the process, or nothing when it is gone.
proc_state() {
  awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$1/stat" 2>/dev/null || true
}

# is_alive <pid>: the process exists and is not a zombie (a zombie has stopped already).
is_alive() {
  local state
  state=$(proc_state "$1")
  [ -n "$state" ] && [ "$state" != Z ]
}

# is_ours <pid> <executable>: the process runs <executable> and names our directory in its
# command line or its environment. A pid file may be stale and its pid reused by anything.
is_ours() {
  local pid=$1 executable=$2 exe
  [[ "$pid" =~ ^[0-9]+$ ]] && [ "$pid" -gt 1 ] || return 1
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  [ "$exe" = "$(readlink -f "$executable")" ] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$slurm_dir/" && return 0
  tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qxF -- "SLURM_CONF=$slurm_conf"
}

# running_pid <pid file> <executable>: prints the pid when the file names a live process of
# ours; fails otherwise.
running_pid() {
  local pid
  [ -f "$1" ] || return 1
  pid=$(tr -dc "0-9" <"$1" 2>/dev/null) || return 1
  [ -n "$pid" ] && is_alive "$pid" && is_ours "$pid" "$2" || return 1
  echo "$pid"
}

munged_exe=$(command -v munged || echo /usr/sbin/munged)
slurmctld_exe=$(command -v slurmctld || echo /usr/sbin/slurmctld)
slurmd_exe=$(command -v slurmd || echo /usr/sbin/slurmd)
slurmstepd_exe=$(command -v slurmstepd || echo /usr/sbin/slurmstepd)

munged_pid_file=$slurm_dir/munge/munged.pid
slurmctld_pid_file=$slurm_dir/run/slurmctld.pid
slurmd_pid_file=$slurm_dir/run/slurmd.pid
