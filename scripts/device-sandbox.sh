#!/usr/bin/env bash
# Runs karvel-bridge as on the device, inside a private mount namespace that
# run-bridge.sh has made; the bridge itself is unchanged and uses its fixed
# paths. In this namespace only:
#   - /run/codesysextension is an empty tmpfs, where the fake runtime
#     extension serves the events socket and plays the runtime's cycle over
#     and over (tools/fake_extension/runtime_cycle.hpp);
#   - /sys/class/leds/ is a tmpfs holding the device's red and green run LEDs,
#     red:status-4 and green:status-4, as folders with plain attribute files.
# The run LED's colour is printed whenever it changes. SIGINT (Ctrl-C) or
# SIGTERM stops the bridge in order; the fake extension and the LED display
# are ended after it. The namespace, and every mount in it, ends with the last
# of these processes.
# Usage: device-sandbox.sh <build-dir> [karvel-bridge arguments...]
set -uo pipefail

build=$1
shift
bridge="$build/bridge/src/karvel-bridge"
fake_extension="$build/tools/fake_extension/karvel-fake-extension"
events_dir=/run/codesysextension
led_dir=/sys/class/leds
led_name="status-4"
step_seconds=3

fail() {
  echo "device sandbox: $*" >&2
  exit 1
}

# Makes $1/$2 a folder in this namespace. Where the folder is missing, a tmpfs
# covers $1 first; the entries of $1 are bound back into it, so that
# everything else under $1 looks as before.
make_folder() {
  local parent=$1 name=$2 host source entry
  [ -d "$parent/$name" ] && return
  exec {host}<"$parent" || fail "cannot open $parent"
  mount -n -t tmpfs -o "mode=$(stat -c %a "$parent")" karvel-sandbox "$parent" || fail "cannot mount a tmpfs on $parent"
  shopt -s dotglob nullglob
  for source in "/proc/$$/fd/$host"/*; do
    entry="$parent/${source##*/}"
    if [ -L "$source" ]; then
      ln -s "$(readlink "$source")" "$entry"
    elif [ -d "$source" ]; then
      # An entry that cannot be bound stays hidden; the bridge needs none.
      mkdir "$entry" && { mount -n -c --rbind "$source" "$entry" 2>/dev/null || rmdir "$entry"; }
    else
      : >"$entry" && { mount -n -c --rbind "$source" "$entry" 2>/dev/null || rm -f "$entry"; }
    fi
  done
  shopt -u dotglob nullglob
  exec {host}<&-
  mkdir "$parent/$name" || fail "cannot make $parent/$name"
}

make_folder "${events_dir%/*}" "${events_dir##*/}"
mount -n -t tmpfs -o mode=0755 karvel-sandbox "$events_dir" || fail "cannot mount a tmpfs on $events_dir"
make_folder "${led_dir%/*}" "${led_dir##*/}"
mount -n -t tmpfs -o mode=0755 karvel-sandbox "$led_dir" || fail "cannot mount a tmpfs on $led_dir"
for colour in red green; do
  if ! { mkdir "$led_dir/$colour:$led_name" &&
    echo 0 >"$led_dir/$colour:$led_name/brightness" &&
    echo none >"$led_dir/$colour:$led_name/trigger"; }; then
    fail "cannot make the $colour LED"
  fi
done

# The colour the two LEDs show together, in $colour; empty while a file is
# being rewritten.
read_run_led() {
  local red="" green="" red_trigger=""
  read -r red <"$led_dir/red:$led_name/brightness"
  read -r green <"$led_dir/green:$led_name/brightness"
  read -r red_trigger <"$led_dir/red:$led_name/trigger"
  case "$red_trigger:$red:$green" in
    timer:*:1) colour="red blinking over green" ;;
    timer:*:0) colour="red blinking" ;;
    none:0:0) colour=off ;;
    none:0:1) colour=green ;;
    none:1:1) colour=orange ;;
    none:1:0) colour=red ;;
    *) colour="" ;;
  esac
}

# Prints the run LED's colour whenever it changes from $1. A colour counts
# once two reads in a row agree, so the single writes of one LED operation
# do not show.
show_run_led() {
  trap '' INT QUIT
  trap 'exit 0' TERM
  local colour shown=$1 previous=$1
  while :; do
    read_run_led
    if [ -n "$colour" ] && [ "$colour" = "$previous" ] && [ "$colour" != "$shown" ]; then
      echo "run LED: $colour"
      shown=$colour
    fi
    previous=$colour
    sleep 0.1
  done
}

# The port the bridge listens on, by its own rule for PROXY_PORT: decimal
# digits with an optional leading plus, at most 65535; otherwise 65532.
proxy_port() {
  local text=${PROXY_PORT-}
  if [[ $text =~ ^\+?0*([0-9]{1,5})$ ]] && ((10#${BASH_REMATCH[1]} <= 65535)); then
    echo $((10#${BASH_REMATCH[1]}))
  else
    echo 65532
  fi
}

bridge_pid=""
fake_pid=""
led_pid=""
stop_helpers() {
  local helper
  for helper in $fake_pid $led_pid; do
    kill -TERM "$helper" 2>/dev/null
    # A wait that a signal cuts short is taken up again.
    while kill -0 "$helper" 2>/dev/null; do wait "$helper"; done
  done
}
trap stop_helpers EXIT
# A signal that reaches this script alone is passed on to the bridge; before
# the bridge runs, it ends the sandbox.
forward() {
  if [ -n "$bridge_pid" ]; then
    kill -s "$1" "$bridge_pid" 2>/dev/null
  else
    exit 130
  fi
}
trap 'forward INT' INT
trap 'forward TERM' TERM
trap 'forward HUP' HUP
trap 'forward QUIT' QUIT

port=$(proxy_port)
address="http://127.0.0.1:$port/"
[ "$port" = 0 ] && address="the address in the proxy's log line"
cat <<EOF
Device sandbox: $events_dir and $led_dir are simulated. A fake runtime extension
comes up, runs and stops its application, raises an exception and goes away, ${step_seconds} s a step.
Open $address -- Ctrl-C stops.
EOF
read_run_led
echo "run LED: $colour"

# The helpers, started in the background, ignore SIGINT: they stay until the
# bridge has stopped.
"$fake_extension" --cycle "$step_seconds" "$events_dir/events.sock" &
fake_pid=$!
show_run_led "$colour" &
led_pid=$!

# The bridge gets the default SIGINT and SIGQUIT that a program started from
# the terminal has.
env --default-signal=INT,QUIT "$bridge" "$@" &
bridge_pid=$!
status=0
while :; do
  wait "$bridge_pid"
  status=$?
  # A wait that a signal cut short leaves the bridge running.
  kill -0 "$bridge_pid" 2>/dev/null || break
done
exit "$status"
