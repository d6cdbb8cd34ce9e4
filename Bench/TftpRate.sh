#!/bin/sh
# TFTP download rates of the firmware's MTFTP4 driver against curl's, side by side: a 64 MiB file from tftpd-hpa,
# dnsmasq and atftpd, at block sizes 512 and 1468, and with windowsize where the server has it.
#
#   Bench/TftpRate.sh [-b BUILD_DIR] [-s SIZE_MIB]
#
# BUILD_DIR defaults to build/host-release, which must be built already:
#   cmake --preset host-release && cmake --build --preset host-release
# Needs root. Everything runs in two network namespaces made here and removed at the end: the server's, where the
# server listens on a bridge, and curl's. The firmware (the release uefi-host with Petrel, running TftpGet) sits on
# a TAP port of that bridge; curl reaches the same bridge through a veth pair from its namespace. Both clients thus
# talk to the same server at the same address through the same bridge with a 1500-byte MTU; what differs is only
# the link into the bridge each of them has (the firmware's frames cross user space through the TAP device).
#
# The firmware's rate is TftpGet's: bytes over the time from the first to the last data packet. curl's is its
# speed_download. curl has no windowsize, so those rows have no curl figure.
set -eu

build=build/host-release
size_mib=64
while getopts b:s: option; do
  case $option in
  b) build=$OPTARG ;;
  s) size_mib=$OPTARG ;;
  *)
    echo "usage: $0 [-b BUILD_DIR] [-s SIZE_MIB]" >&2
    exit 2
    ;;
  esac
done

host=$build/Platform/Hosted/uefi-host
app=$build/Tests/Interop/TftpGet.so
atftpd=/var/cache/firmware-deps/atftpd/root/usr/sbin/atftpd
for file in "$host" "$app"; do
  if [ ! -e "$file" ]; then
    echo "$0: $file is missing; build the host-release preset first" >&2
    exit 1
  fi
done
if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root (network namespaces, a TAP device, servers on port 69)" >&2
  exit 1
fi
for program in ip curl; do
  command -v $program >/dev/null || { echo "$0: needs $program" >&2; exit 1; }
done

tag=$$
ns=fwrate$tag
nsc=fwratec$tag
tap=fwrt$tag
vs=fwrs$tag
vc=fwrc$tag
server_ip=192.168.218.1
firmware_ip=192.168.218.2
curl_ip=192.168.218.3
work=$(mktemp -d /tmp/tftp-rate.XXXXXX)
server_pid=

cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$nsc" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

ip netns add "$ns"
ip netns add "$nsc"
ip -n "$ns" link set lo up
ip -n "$nsc" link set lo up
ip -n "$ns" link add br0 type bridge
ip -n "$ns" addr add $server_ip/24 dev br0
ip -n "$ns" link set br0 up
ip -n "$ns" tuntap add dev "$tap" mode tap
ip -n "$ns" link set "$tap" master br0 up
ip link add "$vs" netns "$ns" type veth peer name "$vc" netns "$nsc"
ip -n "$ns" link set "$vs" master br0 up
ip -n "$nsc" addr add $curl_ip/24 dev "$vc"
ip -n "$nsc" link set "$vc" up

chmod 0755 "$work"
mkdir -p "$work/root"
chmod 0777 "$work/root"
head -c $((size_mib * 1048576)) /dev/urandom >"$work/root/big.bin"
chmod 0644 "$work/root/big.bin"
expected=$(stat -c %s "$work/root/big.bin")

# Starts a server (the rest of the line) in the server's namespace and waits for port 69.
start_server() {
  ip netns exec "$ns" "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 50); do
    if ip netns exec "$ns" ss -uln | grep -q ':69 '; then
      return 0
    fi
    sleep 0.1
  done
  echo "$0: the server did not come up: $(cat "$work/server.log")" >&2
  return 1
}

stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
}

# MiB/s of the firmware's download with the options given.
firmware_rate() {
  out=$work/firmware.txt
  timeout 300 ip netns exec "$ns" "$host" --nic "tap:$tap,mac=02:46:57:00:AB:17" --driver Petrel \
    "ifconfig -s eth0 static $firmware_ip 255.255.255.0 0.0.0.0" "run $app $server_ip big.bin $*" \
    </dev/null >"$out" 2>&1 || true
  line=$(grep 'TftpGet: size' "$out" || true)
  case $line in
  *"size $expected "*) echo "$line" | sed 's/.*rate \([0-9.]*\) MiB.*/\1/' ;;
  *) echo "failed"; sed 's/^/  firmware: /' "$out" >&2 ;;
  esac
}

# MiB/s of curl's download at block size $1.
curl_rate() {
  result=$(timeout 300 ip netns exec "$nsc" curl -s -o /dev/null --tftp-blksize "$1" \
    -w '%{size_download} %{speed_download}' "tftp://$server_ip/big.bin" || true)
  set -- $result
  if [ "${1:-0}" = "$expected" ]; then
    awk -v speed="$2" 'BEGIN { printf "%.2f\n", speed / 1048576 }'
  else
    echo "failed"
  fi
}

row() {
  printf '%-10s %8s %7s %16s %12s\n' "$@"
}

echo "TFTP download of $size_mib MiB ($expected bytes); MiB/s"
row server blksize window firmware curl
measure() {
  name=$1
  shift
  for blksize in 512 1468; do
    row "$name" $blksize 1 "$(firmware_rate blksize $blksize)" "$(curl_rate $blksize)"
  done
}

start_server in.tftpd --foreground --address $server_ip:69 --secure "$work/root"
measure tftpd-hpa
stop_server

start_server dnsmasq --no-daemon --conf-file=/dev/null --port=0 --enable-tftp --tftp-root="$work/root" \
  --interface=br0 --bind-interfaces --user=root
measure dnsmasq
stop_server

if [ -x "$atftpd" ]; then
  start_server "$atftpd" --daemon --no-fork --bind-address $server_ip --port 69 --logfile - "$work/root"
  measure atftpd
  for window in 4 16; do
    for blksize in 512 1468; do
      row atftpd $blksize $window "$(firmware_rate blksize $blksize windowsize $window)" "-"
    done
  done
  stop_server
else
  echo "(atftpd is not at $atftpd: Scripts/setup unpacks it)"
fi
