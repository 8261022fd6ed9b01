# Sourced by the side-by-side scripts bench/*.sh: each stops at once, saying
# what to do, when a program it times is missing.

# Executables of the build tree.
require_built() {
  local exe
  for exe; do
    [[ -x $exe ]] || { echo "missing $exe (build with benchmarks on)" >&2; exit 1; }
  done
}

# Reference tools and helpers from the system.
require_commands() {
  local cmd
  for cmd; do
    command -v "$cmd" >/dev/null || { echo "missing $cmd (make deps)" >&2; exit 1; }
  done
}
