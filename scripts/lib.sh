# Shared by scripts/test, scripts/run and scripts/bench. Source it; do not run it.
set -euo pipefail

PW_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PW_JOBS=${PW_JOBS:-$(nproc)}

# Installs every package of scripts/packages.txt that is not installed yet.
# apt-get update runs only when something is missing.
pw_install_packages() {
  local wanted missing=()
  wanted=$(grep -vE '^\s*(#|$)' "$PW_ROOT/scripts/packages.txt")
  for pkg in $wanted; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# pw_configure <build dir> [cmake args...]
pw_configure() {
  local dir=$1
  shift
  local args=()
  command -v ninja >/dev/null && args+=(-G Ninja)
  command -v ccache >/dev/null && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$PW_ROOT" -B "$dir" "${args[@]}" "$@" >/dev/null
}

# pw_build <build dir> [targets...]
pw_build() {
  local dir=$1
  shift
  if [ $# -gt 0 ]; then
    cmake --build "$dir" --parallel "$PW_JOBS" --target "$@"
  else
    cmake --build "$dir" --parallel "$PW_JOBS"
  fi
}
