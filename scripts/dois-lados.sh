# Sourced by the scripts that run the agent and the technician's window side by side: each
# side gets a private Xvfb (its number through a descriptor once it accepts clients), a
# session bus and a home. Defines $temp, the list $pids (killed on exit) and the commands
# "agente ..." and "tecnico ..." that run a command on each side.
temp=$(mktemp -d)
pids=()
terminar() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$temp"
}
trap terminar EXIT

# One side: an Xvfb (its number through a descriptor once it accepts clients), a session
# bus and a private home. Sets lado_display and lado_bus.
iniciar_lado() {
  local nome=$1 tamanho=$2
  mkdir -p "$temp/$nome/execucao"
  chmod 700 "$temp/$nome" "$temp/$nome/execucao"
  mkfifo "$temp/$nome/display"
  Xvfb -displayfd 3 -screen 0 "${tamanho}x24" -nolisten tcp -noreset 3>"$temp/$nome/display" 2>/dev/null &
  pids+=($!)
  local numero=""
  read -r -t 20 numero <"$temp/$nome/display" || true
  [ -n "$numero" ] || { echo "Xvfb não iniciou" >&2; exit 1; }
  lado_display=":$numero"
  mkfifo "$temp/$nome/bus"
  HOME=$temp/$nome XDG_RUNTIME_DIR=$temp/$nome/execucao DISPLAY=$lado_display \
    dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$temp/$nome/bus" &
  pids+=($!)
  lado_bus=""
  read -r -t 20 lado_bus <"$temp/$nome/bus" || true
  [ -n "$lado_bus" ] || { echo "dbus-daemon não iniciou" >&2; exit 1; }
  DISPLAY=$lado_display xsetroot -solid '#5F6368' 2>/dev/null || true
}
# no_lado NOME DISPLAY BUS [--exec] COMANDO...: with --exec (in a background subshell) the
# command takes the subshell's place, so $! is its own process id.
no_lado() {
  local nome=$1 display=$2 bus=$3 trocar=""
  shift 3
  if [ "${1:-}" = --exec ]; then trocar=exec; shift; fi
  $trocar env -u NO_AT_BRIDGE -u WAYLAND_DISPLAY HOME="$temp/$nome" XDG_RUNTIME_DIR="$temp/$nome/execucao" XDG_DATA_HOME="$temp/$nome/dados" \
    XDG_CONFIG_HOME="$temp/$nome/config" XDG_CACHE_HOME="$temp/$nome/cache" DISPLAY="$display" \
    DBUS_SESSION_BUS_ADDRESS="$bus" GDK_BACKEND=x11 GSETTINGS_BACKEND=memory GTK_USE_PORTAL=0 \
    XDG_SESSION_TYPE=x11 KIV_CAPTURA=x11 "$@"
}
iniciar_lado agente "${TAMANHO_AGENTE:-1024x768}"
display_a=$lado_display bus_a=$lado_bus
iniciar_lado tecnico "${TAMANHO_TECNICO:-1280x800}"
display_t=$lado_display bus_t=$lado_bus
agente() { no_lado agente "$display_a" "$bus_a" "$@"; }
tecnico() { no_lado tecnico "$display_t" "$bus_t" "$@"; }
