#!/bin/sh
# Installs the staged Vorlan bundle. The agent starts it detached and then quits:
#   vorlan-update.sh <bundle> <agent pid> <new build> <new version> <state folder>
# The staged, signature-checked bundle is ".Vorlan.next.app" beside <bundle>. Each step renames
# a whole folder, so every bundle is complete at all times and <bundle> is empty only between
# two renames. The new agent must write its build to "update-health" after it started with
# "--updated"; otherwise the old bundle goes back in place, "update-failed" names the release,
# and the old agent starts with "--update-failed". The agents start with the session
# environment that the agent left in "update-environment" (NUL-separated NAME=value entries).
set -u
umask 077

say() { printf '%s vorlan-update: %s\n' "$(date -u '+%Y-%m-%dT%H:%M:%SZ')" "$*"; }

if [ $# -ne 5 ]; then
  say "refused: expected 5 arguments, got $#"
  exit 2
fi
app=$1 pid=$2 build=$3 version=$4 state=$5

case $pid in '' | *[!0-9]*) say "refused: the process identifier is not a number"; exit 2 ;; esac
case $build in '' | *[!0-9]*) say "refused: the build is not a number"; exit 2 ;; esac
case $app in /*.app) ;; *) say "refused: the bundle path is not an absolute .app path"; exit 2 ;; esac
case $state in /*) ;; *) say "refused: the state folder is not an absolute path"; exit 2 ;; esac
# The version goes into "update-failed" as one line: no control characters.
case $version in
  '' | *[![:print:]]*) say "refused: the version text is not a plain line"; exit 2 ;;
esac
if [ ${#version} -gt 64 ]; then
  say "refused: the version text is too long"
  exit 2
fi

parent=$(dirname -- "$app")
next=$parent/.Vorlan.next.app
previous=$parent/.Vorlan.previous.app
failed=$parent/.Vorlan.failed.app
envfile=$state/update-environment
pidfile=$state/.update-agent.pid
health=$state/update-health
# Seconds the new agent has to report health (it writes after 10 s).
health_wait=60

# "<state> <start time>" of a process, nothing when there is none. The start time tells a
# process from a later one that got the same identifier (identifiers come round fast on a
# busy machine).
process_info() {
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  [ $# -ge 20 ] && printf '%s %s\n' "$1" "${20}"
}

# Whether the process <pid> that started at <start time> still runs (not as a zombie).
running() {
  info=$(process_info "$1")
  [ -n "$1" ] && [ -n "$2" ] && [ -n "$info" ] && [ "${info#* }" = "$2" ] && [ "${info%% *}" != Z ]
}

# The start time of a process, empty when there is none.
start_time() {
  info=$(process_info "$1")
  printf '%s' "${info#* }"
}

finish() {
  rm -f -- "$envfile" "$pidfile"
  exit "$1"
}

# Starts an agent program with the session environment, in the background, and records its
# process identifier in $pidfile (the same process all the way to the agent: each step execs).
start_agent() {
  : >"$pidfile"
  if [ -s "$envfile" ]; then
    xargs -0 -x -a "$envfile" /bin/sh -c \
      'echo $$ >"$1"; program=$2; flag=$3; shift 3; exec env -i "$@" /bin/sh -c "$0" "$program" "$flag"' \
      'exec "$0" "$1"' "$pidfile" "$1" "$2" &
  else
    /bin/sh -c 'echo $$ >"$1"; exec "$2" "$3"' sh "$pidfile" "$1" "$2" &
  fi
  i=0
  while [ ! -s "$pidfile" ] && [ $i -lt 50 ]; do
    sleep 0.1
    i=$((i + 1))
  done
}

say "installing build $build ($version) into $app"
if [ ! -d "$next" ] || [ ! -d "$app" ]; then
  say "nothing to install: $next or $app is missing"
  finish 1
fi

# Wait for the agent to quit (it was asked to as it started this script).
pid_start=$(start_time "$pid")
i=0
while running "$pid" "$pid_start"; do
  if [ $i -ge 600 ]; then
    say "the agent (process $pid) did not quit; nothing changed"
    finish 1
  fi
  sleep 0.1
  i=$((i + 1))
done
say "the agent (process $pid) has quit"

rm -rf -- "$previous" "$failed"
rm -f -- "$health"
if ! mv -T -- "$app" "$previous"; then
  say "cannot move the installed bundle aside; nothing changed"
  start_agent "$app/bin/VorlanAgent" --update-failed
  finish 1
fi
if ! mv -T -- "$next" "$app"; then
  say "cannot move the new bundle into place; putting the old one back"
  mv -T -- "$previous" "$app"
  start_agent "$app/bin/VorlanAgent" --update-failed
  finish 1
fi

say "starting the new agent"
start_agent "$app/bin/VorlanAgent" --updated
agent=$(cat "$pidfile" 2>/dev/null)
agent_start=$(start_time "$agent")
i=0
while [ $i -lt $((health_wait * 10)) ]; do
  if [ "$(cat "$health" 2>/dev/null)" = "$build" ]; then
    say "build $build started and reported health"
    finish 0
  fi
  if ! running "$agent" "$agent_start"; then
    say "the new agent ended before it reported health"
    break
  fi
  sleep 0.1
  i=$((i + 1))
done

say "build $build did not report health; going back to the previous version"
if running "$agent" "$agent_start"; then
  kill "$agent" 2>/dev/null
  i=0
  while running "$agent" "$agent_start" && [ $i -lt 100 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  running "$agent" "$agent_start" && kill -9 "$agent" 2>/dev/null
fi
mv -T -- "$app" "$failed" && mv -T -- "$previous" "$app" || say "could not put the previous bundle back"
mkdir -p -- "$state"
printf '%s\n%s\n' "$build" "$version" >"$state/.update-failed.tmp" && mv -f -- "$state/.update-failed.tmp" "$state/update-failed"
start_agent "$app/bin/VorlanAgent" --update-failed
finish 1
