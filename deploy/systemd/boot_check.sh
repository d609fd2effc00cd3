#!/usr/bin/env bash
# Starts the installed template unit under a real systemd where none runs as PID 1 (a build
# machine, a container): systemd boots as PID 1 of fresh pid, mount, network, UTS and IPC
# namespaces, in a copy-on-write view of the root file system, so that nothing it writes
# reaches the real one (its boot-time clean-up would otherwise empty /tmp). /proc/sys is
# read-only for it, the units that would touch the shared kernel are masked, and the control
# groups it makes are removed afterwards. Needs root and overlayfs; not part of the test suite.
#
# Checks: quorvel@PORT starts, runs as an unprivileged dynamic user, serves "/" and stops with
# SIGINT, exit status 0; a stray SIGTERM brings it back, systemctl stop keeps it stopped; with
# quorvel@PORT.socket it serves the socket systemd holds, and five restarts under load refuse
# no connection (deploy/restart/run.py --unit); with another HTTP server on its port the start
# fails.
#
#   usage: boot_check.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
[ "$(id -u)" = 0 ] || { echo "needs root"; exit 1; }
d=$(mktemp -d /var/tmp/quorvel-boot.XXXXXX)
mkdir -p "$d"/{upper,work,root,stage}
DESTDIR="$d/stage" cmake --install "$build" --prefix /opt/quorvel >/dev/null

cgroups() { find /sys/fs/cgroup -mindepth 2 -maxdepth 2 -type d 2>/dev/null | sort; }
cgroups >"$d/cgroups.before"

cat >"$d/boot.sh" <<EOF
#!/bin/bash
set -e
mount -t overlay overlay -o lowerdir=/,upperdir=$d/upper,workdir=$d/work $d/root
mount -t proc proc $d/root/proc
mount --bind -o ro $d/root/proc/sys $d/root/proc/sys
mount --rbind /sys $d/root/sys
mount --rbind /dev $d/root/dev
mount -t tmpfs tmpfs $d/root/run
mount -t tmpfs tmpfs $d/root/tmp
mkdir -p $d/root/run/systemd/system
cp -a $d/stage/opt $d/root/
cp $d/stage/opt/quorvel/lib/systemd/system/*.service $d/stage/opt/quorvel/lib/systemd/system/*.socket \\
  $d/root/run/systemd/system/
for u in systemd-timesyncd.service systemd-sysctl.service modprobe@.service \\
         systemd-udevd.service systemd-binfmt.service proc-sys-fs-binfmt_misc.automount \\
         systemd-modules-load.service systemd-hwdb-update.service systemd-random-seed.service \\
         systemd-firstboot.service systemd-sysusers.service systemd-pstore.service \\
         systemd-remount-fs.service; do
  ln -sf /dev/null $d/root/run/systemd/system/\$u
done
printf '[Unit]\nDescription=nothing else\nDefaultDependencies=no\n' \\
  >$d/root/run/systemd/system/boot-check.target
exec chroot $d/root env container=boot-check /lib/systemd/systemd --system \\
  --unit=boot-check.target --log-target=console --show-status=no
EOF
chmod +x "$d/boot.sh"
unshare --pid --fork --mount --propagation private --net --uts --ipc "$d/boot.sh" \
  >"$d/systemd.log" 2>&1 &
unshare_pid=$!
init=""
cleanup() {
  [ -n "$init" ] && kill -KILL "$init" 2>/dev/null
  wait "$unshare_pid" 2>/dev/null || true
  # The control groups the contained systemd made, deepest first.
  cgroups | comm -13 "$d/cgroups.before" - | while read -r g; do
    find "$g" -depth -type d -exec rmdir {} \; 2>/dev/null || true
  done
  rm -rf "$d"
}
trap cleanup EXIT
for _ in $(seq 100); do
  init=$(pgrep -P "$unshare_pid" -x systemd || true)
  [ -n "$init" ] && break
  sleep 0.1
done
[ -n "$init" ] || { cat "$d/systemd.log"; echo "systemd did not start"; exit 1; }
inside() { timeout 60 nsenter -t "$init" -m -p -n -u -i -r -w "$@"; }
for _ in $(seq 100); do
  [ "$(inside systemctl is-system-running 2>/dev/null)" = running ] && break
  sleep 0.1
done
inside ip link set lo up

fail=0
check() { if "$@"; then echo "ok   $desc"; else echo "FAIL $desc"; fail=1; fi; }

desc="quorvel@8081 starts (the probe passes)"
check inside systemctl start quorvel@8081.service
desc="it serves / with 200"
check test "$(inside curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8081/)" = 200
user=$(inside ps -o user= -C quorvel | head -1)
desc="it runs as a dynamic user ($user), not root"
check test -n "$user" -a "$user" != root
desc="systemctl stop ends it with SIGINT in order: exit status 0"
inside systemctl stop quorvel@8081.service
check test "$(inside systemctl show -P ExecMainStatus quorvel@8081.service)" = 0
desc="its log ends with \"all stopped.\""
check test "$(inside journalctl -u quorvel@8081.service -o cat | tail -1 | cut -d' ' -f3-)" = "all stopped."

restarts() { inside systemctl show -P NRestarts quorvel@8081.service; }
inside systemctl start quorvel@8081.service
before=$(restarts)
inside kill -TERM "$(inside systemctl show -P MainPID quorvel@8081.service)"
for _ in $(seq 100); do
  [ "$(restarts)" != "$before" ] && inside systemctl is-active -q quorvel@8081.service && break
  sleep 0.1
done
desc="after kill -TERM of its process it is restarted (NRestarts $before -> $(restarts))"
check test "$(restarts)" = $((before + 1)) -a "$(inside systemctl is-active quorvel@8081.service)" = active
inside systemctl stop quorvel@8081.service
sleep 4  # twice RestartSec: a restart would have come by now
desc="after systemctl stop it stays stopped"
check test "$(inside systemctl is-active quorvel@8081.service)" = inactive

inside systemctl start quorvel@8083.socket quorvel@8083.service
desc="with quorvel@8083.socket it serves the socket systemd passed in"
check inside sh -c 'journalctl -u quorvel@8083.service -o cat | grep -q "passed in by the service manager"'
desc="five systemctl restarts under load refuse no connection"
check inside python3 "$here/../restart/run.py" --unit quorvel@8083.service --port 8083
inside systemctl stop quorvel@8083.socket quorvel@8083.service

inside systemd-run --quiet --unit=holder python3 -m http.server --bind 0.0.0.0 8082 --directory /opt
for _ in $(seq 50); do inside curl -sf -o /dev/null http://127.0.0.1:8082/ && break; sleep 0.1; done
desc="with another server answering / on its port, quorvel@8082 fails its start"
check test "$(inside systemctl start quorvel@8082.service >/dev/null 2>&1; echo $?)" != 0
inside journalctl -u quorvel@8082.service -o cat | grep -E 'quorvel-probe|Address already in use' | head -2
echo "exposure (systemd-analyze security): $(inside systemd-analyze security quorvel@8081.service \
  2>/dev/null | grep -o 'Overall exposure level.*')"
exit $fail
