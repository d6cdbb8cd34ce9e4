#!/bin/sh
# Runs a boot of the QEMU virt firmware with a virtio-net NIC on a TFTP/DHCP server, then prints the TFTP download
# rate seen on the wire.
#
#   NetBoot.sh --server user|dnsmasq --tftp-root DIR [--mac MAC] [--min-bytes N] -- COMMAND...
#
#   user     QEMU's user-mode network: its built-in DHCP server and TFTP server (at 10.0.2.2) on DIR; no root.
#   dnsmasq  a TAP device in a network namespace of its own, with dnsmasq's DHCP (10.20.30.50-99, router and
#            server 10.20.30.1) and TFTP server on DIR; root only (otherwise the run is reported as skipped).
# COMMAND is a RunQemu.sh (or CheckLinuxBoot.sh) command line whose QEMU arguments come last; the NIC, its
# backend and a packet capture (QEMU's filter-dump) are appended to it. After it passes, the capture must show a
# TFTP transfer of at least N bytes (default 1), whose rate is printed (TftpRate.py).
set -u

server=
root=
mac=52:54:00:12:34:56
min_bytes=1
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "NetBoot: $*" >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case "$1" in
    --server) server=$2; shift 2 ;;
    --tftp-root) root=$2; shift 2 ;;
    --mac) mac=$2; shift 2 ;;
    --min-bytes) min_bytes=$2; shift 2 ;;
    --) shift; break ;;
    *) fail "unknown option $1" ;;
  esac
done
[ -d "$root" ] || fail "--tftp-root must name a directory"
# The servers do not run where this script does (dnsmasq changes to /).
root=$(cd "$root" && pwd)
[ $# -gt 0 ] || fail "no command"

work=$(mktemp -d)
capture=$work/net.pcap
namespace=
dnsmasq_pid=

cleanup() {
  if [ -n "$dnsmasq_pid" ]; then
    kill "$dnsmasq_pid" 2>/dev/null
    wait "$dnsmasq_pid" 2>/dev/null
  fi
  if [ -n "$namespace" ]; then
    ip netns delete "$namespace" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

device="virtio-net-device,netdev=n0,mac=$mac"
dump="filter-dump,id=dump0,netdev=n0,file=$capture"
case "$server" in
  user)
    "$@" -netdev "user,id=n0,tftp=$root" -device "$device" -object "$dump"
    status=$?
    ;;
  dnsmasq)
    if [ "$(id -u)" != 0 ]; then
      echo "skipped: the dnsmasq network boot needs root (a TAP device in a network namespace)"
      exit 77
    fi
    command -v dnsmasq >/dev/null 2>&1 || fail "dnsmasq is not installed (run Scripts/setup)"
    namespace=fwnetboot$$
    ip netns add "$namespace" || fail "cannot make the network namespace"
    ip -n "$namespace" link set lo up
    ip -n "$namespace" tuntap add dev tap0 mode tap || fail "cannot make the TAP device"
    ip -n "$namespace" addr add 10.20.30.1/24 dev tap0
    ip -n "$namespace" link set tap0 up
    # The daemon reads the served files as root: the build tree need not be readable by another user.
    ip netns exec "$namespace" dnsmasq --no-daemon --conf-file=/dev/null --port=0 --user=root \
      --log-facility="$work/dnsmasq.log" --pid-file="$work/dnsmasq.pid" --interface=tap0 --bind-interfaces \
      --dhcp-range=10.20.30.50,10.20.30.99,255.255.255.0,1h --dhcp-option=option:router,10.20.30.1 \
      --dhcp-leasefile="$work/leases" --enable-tftp --tftp-root="$root" &
    dnsmasq_pid=$!
    # Ready when it listens on the TFTP port.
    tries=0
    until ip netns exec "$namespace" ss -lun 2>/dev/null | grep -q ':69 '; do
      tries=$((tries + 1))
      [ "$tries" -lt 100 ] || fail "dnsmasq did not start: $(cat "$work/dnsmasq.log" 2>/dev/null)"
      kill -0 "$dnsmasq_pid" 2>/dev/null || fail "dnsmasq exited: $(cat "$work/dnsmasq.log" 2>/dev/null)"
      sleep 0.1
    done
    ip netns exec "$namespace" "$@" -netdev tap,id=n0,ifname=tap0,script=no,downscript=no,vnet_hdr=off -device "$device" \
      -object "$dump"
    status=$?
    if [ "$status" -ne 0 ]; then
      echo "---- dnsmasq log ----" >&2
      cat "$work/dnsmasq.log" >&2
    fi
    ;;
  *) fail "--server is user or dnsmasq" ;;
esac
[ "$status" -eq 0 ] || exit "$status"
/usr/bin/python3 "$here/TftpRate.py" --min-bytes "$min_bytes" "$capture" || exit 1
exit 0
