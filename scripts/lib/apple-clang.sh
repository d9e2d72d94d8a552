# The compiler a Mac builds with: Apple clang 15 or later, whose libc++ has
# <expected>. It comes with Xcode 15 or its command-line tools 15, which
# install on macOS 13.5 or later. Sourced by install-deps.
# Written for the bash 3.2 that macOS ships.

# Succeeds when `--version` text $1 of compiler $2 is Apple clang 15 or later;
# otherwise prints one line on what to install and fails.
require_apple_clang() {
  local text=$1 compiler=$2 major first
  first=$(printf '%s\n' "$text" | head -n 1)
  major=$(printf '%s\n' "$first" | sed -n 's/^Apple clang version \([0-9][0-9]*\)\..*/\1/p')
  if [[ -n $major ]] && ((major >= 15)); then
    return 0
  fi
  printf 'needs Apple clang 15 or later (Xcode or its command-line tools 15 or later, on macOS 13.5 or later: softwareupdate --list), but %s is %s\n' \
    "$compiler" "${first:-missing}"
  return 1
}
