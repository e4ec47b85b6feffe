#!/usr/bin/env bash
# The i686 route: runs the 32-bit Windows build under Debian's i386 Wine inside
# a full-system emulated x86-64 machine (QEMU with TCG, Debian's amd64 kernel),
# since these machines' kernel refuses 32-bit code and has no KVM.
#
#   tools/i686-vm.sh setup   download and unpack what the VM needs (cached)
#   tools/i686-vm.sh start   set up, then boot one VM for a test run (no-op when running)
#   tools/i686-vm.sh stop    stop it
#   tools/i686-vm.sh status  say whether it runs
#
# Programs run in it through tools/i686-run, the launcher (like wine64 for
# the x86-64 build). Everything comes from Debian packages through the
# machine's own apt sources: the i386 packages with a private apt state and
# cache, so the host's dpkg architectures and package state stay untouched.
#
# Environment:
#   SCANHARNESS_I686_CACHE  what set-up made (default /var/cache/scanharness-i686)
#   SCANHARNESS_I686_STATE  the running VM's folder (default build-win32/i686-vm)
set -euo pipefail

project=$(cd "$(dirname "$0")/.." && pwd)
cache=${SCANHARNESS_I686_CACHE:-/var/cache/scanharness-i686}
state=${SCANHARNESS_I686_STATE:-$project/build-win32/i686-vm}
# Bump to remake the root and the prefix when the way they are made changes.
layout=1
# The kernel modules that the VM's 9p shares need, in the order they load:
# set-up copies these into the initramfs, whose first process loads them.
modules=(virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
  netfs fscache 9pnet 9pnet_virtio 9p)
# The route's host programs (tools/i686/), built with the project's own flags
# in a build folder of the project that builds nothing else.
helpers=$state/helpers

log() { printf 'i686-vm: %s\n' "$*" >&2; }

apt_private() {
  local d=$cache/apt
  "$@" -o Dir::State="$d" -o Dir::State::Lists="$d/lists" \
    -o Dir::State::status="$d/status" -o Dir::Cache="$d" \
    -o Dir::Cache::archives="$d/archives" \
    -o APT::Architecture=i386 -o APT::Architectures::=i386 -o APT::Architectures::=amd64 \
    -o APT::Sandbox::User=root -o Acquire::Retries=3
}

# Host tools: QEMU; CMake, Ninja and the compilers for the project's build
# of the helpers, with a static C library for the VM's server.
host_packages() {
  local missing=() p
  for p in qemu-system-x86 cmake ninja-build gcc g++ libc6-dev; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if ((${#missing[@]})); then
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# The file name of a package version in the private archive.
deb_of() { # NAME VERSION ARCH
  local f=$cache/apt/archives/${1}_${2//:/%3a}_${3}.deb
  [ -f "$f" ] || { log "missing $f"; return 1; }
  printf '%s\n' "$f"
}

# The initramfs's first process: it loads the modules, mounts the project
# and goes on with its tools/i686/init.sh, so that script can change without
# a new set-up.
initrd_init() {
  cat <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin
mkdir -p /proc /sys /dev
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
while read -r m; do
  insmod "/modules/$m.ko" || echo "init: insmod $m failed"
done </modules/order
mkdir -p /project
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 project /project
exec sh /project/tools/i686/init.sh
INIT
}

# What the boot files are made from besides the packages: a new module list
# or first process remakes them (the packages' stamp covers the rest).
boot_key() { { initrd_init && printf '%s\n' "${modules[@]}"; } | md5sum | cut -d' ' -f1; }
boot_current() {
  [ -f "$cache/initrd.gz" ] && [ -f "$cache/vmlinuz" ] &&
    [ "$(cat "$cache/boot.key" 2>/dev/null)" = "$(boot_key)" ]
}

# The boot files from the downloaded packages: the kernel, and the initramfs
# with busybox, the modules (and their order) and the first process.
make_boot() { # KERNEL-PACKAGE
  local work=$cache/work m
  rm -rf "$work" && mkdir -p "$work/kernel" "$work/busybox" "$work/initrd/bin" "$work/initrd/modules"
  dpkg -x "$(ls "$cache/apt/archives/${1}_"*_amd64.deb | tail -n1)" "$work/kernel"
  dpkg -x "$(ls "$cache/apt/archives/busybox-static_"*_amd64.deb | tail -n1)" "$work/busybox"
  cp "$work/busybox/bin/busybox" "$work/initrd/bin/busybox"
  for m in "${modules[@]}"; do
    find "$work/kernel/lib/modules" -name "$m.ko" -exec cp {} "$work/initrd/modules/" \;
    [ -f "$work/initrd/modules/$m.ko" ] || { log "module $m not in $1"; return 1; }
  done
  printf '%s\n' "${modules[@]}" >"$work/initrd/modules/order"
  initrd_init >"$work/initrd/init"
  chmod 755 "$work/initrd/init" "$work/initrd/bin/busybox"
  (cd "$work/initrd" && find . | "$work/busybox/bin/busybox" cpio -o -H newc 2>/dev/null) |
    gzip -1 >"$cache/initrd.gz.new"
  cp "$work/kernel/boot/vmlinuz-"* "$cache/vmlinuz"
  mv "$cache/initrd.gz.new" "$cache/initrd.gz"
  boot_key >"$cache/boot.key"
  rm -rf "$work"
}

setup() {
  host_packages
  mkdir -p "$cache/apt/lists/partial" "$cache/apt/archives/partial"
  touch "$cache/apt/status"
  exec 9>"$cache/.lock"
  flock 9
  local t0=$SECONDS
  # The package lists are fetched again once a day; until then what was made
  # from them stands.
  if [ -z "$(find "$cache/apt/lists" -maxdepth 1 -name '*_Packages*' -mmin -1440 2>/dev/null | head -n1)" ]; then
    apt_private apt-get update -qq
  elif [ -f "$cache/stamp" ] && [ "$(cat "$cache/layout" 2>/dev/null)" = "$layout" ] &&
    boot_current; then
    log "set-up cached in $cache ($((SECONDS - t0)) s)"
    return 0
  fi
  # The i386 Wine and its whole closure (the private status says nothing is
  # installed), and the amd64 kernel and static busybox for the VM itself.
  local plan kernel
  plan=$(apt_private apt-get -s -y --no-install-recommends install wine32 | grep '^Inst ')
  kernel=$(apt_private apt-cache depends linux-image-amd64:amd64 |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*\):amd64$/\1/p' | head -n1)
  [ -n "$kernel" ] || { log "no kernel package found"; return 1; }
  local stamp
  stamp=$(printf '%s\n%s\n%s\n%s\n' "$layout" "$plan" \
    "$(apt_private apt-cache policy "$kernel:amd64" | sed -n 's/^ *Candidate: //p')" \
    "$(apt_private apt-cache policy busybox-static:amd64 | sed -n 's/^ *Candidate: //p')" | md5sum | cut -d' ' -f1)
  if [ -f "$cache/stamp" ] && [ "$(cat "$cache/stamp")" = "$stamp" ]; then
    boot_current || make_boot "$kernel"
    echo "$layout" >"$cache/layout"
    log "set-up cached in $cache ($((SECONDS - t0)) s)"
    return 0
  fi
  log "downloading the i386 Wine closure, $kernel and busybox-static"
  apt_private apt-get install -d -y -qq --no-install-recommends wine32 >/dev/null
  (cd "$cache/apt/archives" && apt_private apt-get download -qq "$kernel:amd64" busybox-static:amd64)

  rm -rf "$cache/root" "$cache/prefix" "$cache/stamp" "$cache/initrd.gz" "$cache/vmlinuz" "$cache/boot.key"
  mkdir -p "$cache/root"
  local name version arch
  while read -r _ name version _; do
    version=${version#(}
    arch=$(dpkg-deb -f "$(ls "$cache/apt/archives/${name}_${version//:/%3a}_"*.deb | head -n1)" Architecture)
    dpkg -x "$(deb_of "$name" "$version" "$arch")" "$cache/root"
  done <<<"$plan"
  # Wine's package set-up step, skipped by unpacking: zlib1.dll beside Wine's
  # own DLLs, marked as a builtin one.
  local windlls=$cache/root/usr/lib/i386-linux-gnu/wine/i386-windows
  cp "$cache/root/usr/i686-w64-mingw32/lib/zlib1.dll" "$windlls/zlib1.dll"
  printf 'Wine builtin DLL' | dd of="$windlls/zlib1.dll" bs=1 seek=64 conv=notrunc status=none

  make_boot "$kernel"
  echo "$stamp" >"$cache/stamp"
  echo "$layout" >"$cache/layout"
  log "set-up made in $cache ($((SECONDS - t0)) s)"
}

running() {
  [ -f "$state/qemu.pid" ] && kill -0 "$(cat "$state/qemu.pid")" 2>/dev/null
}

# The route's host programs, i686_run and the VM's server. The VM starts
# before any Linux build of a test run exists, so they have a build folder of
# their own, configured once; Ninja rebuilds them when a source changes.
build_helpers() {
  # A configure cut short (the cache written, the build file not) is made
  # again rather than left to fail every later start.
  if [ ! -f "$helpers/build.ninja" ] &&
    ! cmake -S "$project" -B "$helpers" -G Ninja -DSCANHARNESS_TESTS=OFF \
      -DSCANHARNESS_WERROR=ON >"$state/helpers.log" 2>&1; then
    log "configuring $helpers failed:"
    cat "$state/helpers.log" >&2
    rm -rf "$helpers"
    return 1
  fi
  if ! cmake --build "$helpers" --target i686_run i686_vm_server >"$state/helpers.log" 2>&1; then
    log "building the helpers failed:"
    cat "$state/helpers.log" >&2
    rm -rf "$helpers"
    return 1
  fi
}

# Wine's console (a run on a terminal) loads user32.dll, which needs
# zlib1.dll; Wine's set-up of the prefix does not copy it, so it goes into
# the prefix as a plain DLL of the system folder.
add_zlib() {
  local system32=$state/prefix/drive_c/windows/system32
  [ -f "$system32/zlib1.dll" ] || cp "$cache/root/usr/i686-w64-mingw32/lib/zlib1.dll" "$system32/"
}

start() {
  if running; then
    log "already running ($state)"
    return 0
  fi
  local t0=$SECONDS
  setup
  exec 9>&-
  mkdir -p "$state"
  exec 8>"$state/start.lock"
  flock 8
  if running; then return 0; fi
  build_helpers
  rm -rf "$state/chan" "$state/prefix" "$state/qemu.pid"
  mkdir -p "$state/chan"
  local fresh_prefix=1
  if [ -f "$cache/prefix/.complete" ] && [ -s "$cache/prefix/system.reg" ]; then
    cp -a "$cache/prefix" "$state/prefix"
    add_zlib
    fresh_prefix=0
  else
    mkdir -p "$state/prefix"
  fi
  # From the launch on, a start that does not get to the end (a step that
  # fails, a time limit, a signal) stops the VM again, rather than leaving
  # QEMU running with its init waiting forever.
  trap 'log "the start failed; stopping the VM"; stop' EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # The VM sees the host's /tmp (the tests' folders), the project and this
  # state folder at the same paths as the host, inside the Wine root.
  local share=security_model=passthrough
  local command_line="console=ttyS0 quiet panic=-1 SH_PROJECT=$project SH_STATE=$state"
  command_line+=" SH_FRESH=$fresh_prefix SH_SERVER=$helpers/tools/i686/i686_vm_server"
  qemu-system-x86_64 -accel tcg -m 3072 -smp 2 -display none -no-reboot -nic none \
    -monitor none -serial "file:$state/console.log" \
    -kernel "$cache/vmlinuz" -initrd "$cache/initrd.gz" -append "$command_line" \
    -virtfs "local,path=$cache/root,mount_tag=root,$share,readonly=on" \
    -virtfs "local,path=/tmp,mount_tag=tmp,$share" \
    -virtfs "local,path=$project,mount_tag=project,$share" \
    -virtfs "local,path=$state,mount_tag=state,$share" \
    -virtfs "local,path=$state/chan,mount_tag=chan,$share" \
    -pidfile "$state/qemu.pid" -daemonize
  log "VM booted; waiting for Wine (a new prefix takes about 6 minutes)"
  local limit=$((SECONDS + 1200))
  while [ ! -f "$state/chan/ready" ]; do
    if [ -f "$state/chan/prefix-made" ] && [ ! -f "$state/chan/prefix-saved" ]; then
      # Wine's set-up copies its DLLs into the prefix; a cut-short one lacks
      # the last of them (the console needs ucrtbase.dll).
      if [ ! -s "$state/prefix/system.reg" ] || [ ! -s "$state/prefix/user.reg" ] ||
        [ ! -f "$state/prefix/drive_c/windows/system32/ucrtbase.dll" ]; then
        log "Wine made no prefix; the VM's console:"
        tail -n 30 "$state/console.log" >&2 || true
        return 1
      fi
      add_zlib
      rm -rf "$cache/prefix.new"
      cp -a "$state/prefix" "$cache/prefix.new"
      touch "$cache/prefix.new/.complete"
      rm -rf "$cache/prefix" && mv "$cache/prefix.new" "$cache/prefix"
      touch "$state/chan/prefix-saved"
      log "prefix made and kept in $cache/prefix ($((SECONDS - t0)) s)"
    fi
    if ! running || [ $SECONDS -gt $limit ]; then
      log "the VM did not come up; its console:"
      tail -n 30 "$state/console.log" >&2 || true
      return 1
    fi
    sleep 0.2
  done
  trap - EXIT HUP INT TERM
  log "ready in $((SECONDS - t0)) s ($state)"
}

# Ends a process: a polite signal, then, after ten seconds, a certain one.
end_process() { # PID
  local limit=$((SECONDS + 10))
  kill "$1" 2>/dev/null || return 0
  while kill -0 "$1" 2>/dev/null && [ $SECONDS -lt $limit ]; do sleep 0.2; done
  kill -KILL "$1" 2>/dev/null || return 0
  limit=$((SECONDS + 10))
  while kill -0 "$1" 2>/dev/null && [ $SECONDS -lt $limit ]; do sleep 0.2; done
}

# Stops the VM. Nothing here may fail before QEMU has ended: this also runs
# when a start failed, maybe for want of disk space.
stop() {
  local pid
  if running && pid=$(cat "$state/qemu.pid" 2>/dev/null); then
    # A VM that serves requests powers itself off when asked (its Wine server
    # ends first); any other has nothing to finish and is ended at once.
    if [ -f "$state/chan/ready" ] && touch "$state/chan/stop" 2>/dev/null; then
      local limit=$((SECONDS + 30))
      while kill -0 "$pid" 2>/dev/null && [ $SECONDS -lt $limit ]; do sleep 0.2; done
    fi
    end_process "$pid"
  fi
  rm -rf "$state/prefix" "$state/chan" "$state/qemu.pid"
}

case "${1:-}" in
  setup) setup ;;
  start) start ;;
  stop) stop ;;
  status) if running; then echo "running ($state)"; else echo "stopped"; exit 1; fi ;;
  *)
    echo "usage: $0 setup|start|stop|status" >&2
    exit 2
    ;;
esac
