# Sourced by every script a person may run directly. On a Mac, Homebrew's
# folders for Apple silicon go on PATH, after what is there already, so that
# a shell that has not set Homebrew up still finds brew, cmake, ninja and sox.
# Written for the bash 3.2 that macOS ships.
if [[ $(uname -s) == Darwin ]]; then
  case ":$PATH:" in
    *:/opt/homebrew/bin:*) ;;
    *) PATH=$PATH:/opt/homebrew/bin:/opt/homebrew/sbin ;;
  esac
  export PATH
fi
