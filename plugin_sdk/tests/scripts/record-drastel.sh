#!/bin/sh
# Stands at the sandbox helper's path and records what it was given, next to itself:
# "args" (one argument per NUL-terminated item), "stdin" and "environ" (the environment it
# was started with, NUL-separated, exactly as the kernel handed it over).
dir=$(dirname "$0")
: > "$dir/args"
for arg in "$@"; do
  printf '%s\0' "$arg" >> "$dir/args"
done
cat > "$dir/stdin"
cat "/proc/$$/environ" > "$dir/environ"
echo "recorded"
exit 0
