#!/bin/busybox sh
# Run by the VM's first process (made by tools/i686-vm.sh) from the project. Mounts
# the host's folders over 9p, builds the i386 Wine root in memory, starts a
# persistent Wine server, then serves the host's run requests until told to
# stop. SH_PROJECT, SH_STATE, SH_FRESH and SH_SERVER (the request server's
# program) come from the kernel command line.
mkdir -p /dev/pts
mount -t devpts -o ptmxmode=0666 devpts /dev/pts

share() { # TAG WHERE [OPTIONS]
  mkdir -p "$2" && mount -t 9p -o "trans=virtio,version=9p2000.L,msize=512000${3:+,$3}" "$1" "$2"
}

# The Wine root: each top-level entry of the unpacked packages, under a
# writable memory root, so that mount points for the host's paths can be made.
# The root never changes: it may be cached in the VM. (The state folder with
# the prefix may not: cached, its freshly copied files read as garbage now
# and then.)
share root /wine cache=loose
r=/r
mkdir -p $r
mount -t tmpfs -o size=512m tmpfs $r
for entry in /wine/*; do
  name=${entry#/wine/}
  if [ -L "$entry" ]; then
    cp -a "$entry" "$r/$name"
  else
    mkdir -p "$r/$name" && mount --bind "$entry" "$r/$name"
  fi
done
mkdir -p $r/proc $r/sys $r/dev $r/root $r/tmp $r/bin
# Wine's start scripts need a shell; the packages' closure brings none.
cp /bin/busybox $r/bin/busybox
ln -s busybox $r/bin/sh
mount --bind /proc $r/proc
mount --bind /sys $r/sys
mount --rbind /dev $r/dev
share tmp $r/tmp
# Wine's server keeps its socket in a folder under TMPDIR, which must not be
# on 9p (and is not the host's): a memory folder of the VM.
mkdir -p $r/run/wine
mount -t tmpfs tmpfs $r/run/wine
mkdir -p "$r$SH_PROJECT"
mount --bind /project "$r$SH_PROJECT"
share state "$r$SH_STATE"
# The channel is never cached: each side must see the other's files at once.
share chan "$r$SH_STATE/chan"
chan=$SH_STATE/chan

# Every Wine process of the VM, the request server's programs included, runs
# with the project's Wine settings (tools/wine-env.sh) in a prefix of the
# state folder.
SCANHARNESS_WINE_SETTINGS_ONLY=1 . /project/tools/wine-env.sh
wine_env() {
  env -i PATH=/usr/bin:/bin HOME=/root USER=root TMPDIR=/run/wine WINEARCH=win32 WINEPREFIX="$SH_STATE/prefix" \
    WINEDEBUG="$WINEDEBUG" WINEDLLOVERRIDES="$WINEDLLOVERRIDES" "$@"
}

start_wine() {
  wine_env chroot $r /usr/lib/wine/wineserver -p </dev/null >/dev/console 2>&1
  wine_env chroot $r /usr/lib/wine/wine wineboot -i </dev/null >/dev/console 2>&1
}

echo "init: mounted; starting Wine"
if [ "$SH_FRESH" = 1 ]; then
  # A new prefix: made without a persistent server, which then ends with the
  # last Wine process and writes the registry out; the host keeps the prefix
  # before this run goes on with it.
  wine_env chroot $r /usr/lib/wine/wine wineboot -i </dev/null >/dev/console 2>&1
  wine_env chroot $r /usr/lib/wine/wineserver -w
  # The server writes the registry as it ends: wait until no server is left
  # (a minute at most).
  n=0
  while pidof wineserver32 >/dev/null && [ $n -lt 60 ]; do sleep 1; n=$((n + 1)); done
  sync
  touch "$r$chan/prefix-made"
  while [ ! -e "$r$chan/prefix-saved" ]; do sleep 1; done
fi
start_wine
touch "$r$chan/ready"
echo "init: ready"

wine_env chroot $r "$SH_SERVER" "$chan"
wine_env chroot $r /usr/lib/wine/wineserver -k
sync
echo "init: stopping"
poweroff -f
