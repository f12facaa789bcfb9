#!/usr/bin/env bash
# Latency of one CONNECT check over a link that delays every packet, for two
# builds of zentrelix-cli side by side in the same run (rounds alternate).
#
#   bench/socket/connect_delay.sh BEFORE_CLI AFTER_CLI [ROUNDS] [DELAY_MS]
#
# Two network namespaces of their own, joined by nothing but a VDE hub and
# a wirefilter that holds every frame DELAY_MS (default 20) in each
# direction: the checker in one, tinyproxy and an nginx https site in the
# other. The addresses live only inside the two namespaces; nothing is
# routed anywhere else. Each round checks the one proxy line with an https
# test address (so the check goes through CONNECT, credentials included)
# and reads latency_ms from the JSON record. Needs root, iproute2,
# python3, vde-switch, vde-wirefilter, tinyproxy, nginx and openssl.
set -euo pipefail

before=$(realpath "$1")
after=$(realpath "$2")
rounds=${3:-15}
delay=${4:-20}
cores=${BENCH_CORES:-2-5}

work=$(mktemp -d /tmp/zt-connect-delay.XXXXXX)
nsa="ztcd-client-$$"
nsb="ztcd-proxy-$$"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # The wirefilter and its feeder run in a session of their own.
  if [ -s "$work/wf.pid" ]; then kill -- "-$(cat "$work/wf.pid")" 2>/dev/null || true; fi
  ip netns del "$nsa" 2>/dev/null || true
  ip netns del "$nsb" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

client_ip=10.231.0.1
proxy_ip=10.231.0.2
user=zuser
pass=Pw0rd1x
marker="ZentrelixDelayMarker-$$"

ip netns add "$nsa"
ip netns add "$nsb"
ip -n "$nsa" link set lo up
ip -n "$nsb" link set lo up

# The hub owns the proxy side's tap; the wirefilter, in the client's
# namespace, joins it to the client side's tap and delays both directions.
ip netns exec "$nsb" vde_switch --daemon --hub --tap ztb --sock "$work/hub" \
  --pidfile "$work/hub.pid" </dev/null >"$work/hub.log" 2>&1
for _ in $(seq 50); do
  [ -s "$work/hub.pid" ] && ip -n "$nsb" link show ztb >/dev/null 2>&1 && break
  sleep 0.1
done
pids+=("$(cat "$work/hub.pid")")
ip netns exec "$nsa" setsid -f sh -c \
  "echo \$\$ > '$work/wf.pid'; exec sleep infinity | wirefilter -v '$work/hub:tap://zta' -d $delay" \
  </dev/null >"$work/wf.log" 2>&1
for _ in $(seq 50); do
  [ -s "$work/wf.pid" ] && ip -n "$nsa" link show zta >/dev/null 2>&1 && break
  sleep 0.1
done
ip -n "$nsa" addr add "$client_ip/24" dev zta
ip -n "$nsb" addr add "$proxy_ip/24" dev ztb
ip -n "$nsa" link set zta up
ip -n "$nsb" link set ztb up

# The site: nginx with a certificate of its own (the checker takes any).
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$proxy_ip" \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
mkdir -p "$work/www"
echo "<html>$marker</html>" >"$work/www/index.html"
cat >"$work/nginx.conf" <<EOF
daemon off;
master_process off;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/tmp;
  proxy_temp_path $work/tmp;
  fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp;
  scgi_temp_path $work/tmp;
  server {
    listen $proxy_ip:8443 ssl;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    root $work/www;
  }
}
EOF
mkdir -p "$work/tmp"
ip netns exec "$nsb" nginx -c "$work/nginx.conf" </dev/null >"$work/nginx.log" 2>&1 &
pids+=($!)

cat >"$work/tinyproxy.conf" <<EOF
Port 8888
Listen $proxy_ip
Timeout 60
MaxClients 16
LogLevel Critical
LogFile "$work/tinyproxy.log"
PidFile "$work/tinyproxy.pid"
Allow $client_ip
ConnectPort 8443
BasicAuth $user $pass
EOF
ip netns exec "$nsb" tinyproxy -d -c "$work/tinyproxy.conf" </dev/null >"$work/tp.out" 2>&1 &
pids+=($!)

# Ready when a connect crosses the link to each server; the round trip is
# the median time of ten TCP connects.
connect_ms() {  # port -> ms of one connect from the client's side, or nothing
  ip netns exec "$nsa" python3 -c '
import socket, sys, time
t = time.monotonic()
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=1)
print("%.1f" % ((time.monotonic() - t) * 1000))
s.close()' "$proxy_ip" "$1" 2>/dev/null
}
for _ in $(seq 100); do
  if [ -n "$(connect_ms 8443)" ] && [ -n "$(connect_ms 8888)" ]; then break; fi
  sleep 0.1
done
rtt=$(for _ in $(seq 10); do connect_ms 8443; done | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}')

line="$user:$pass@$proxy_ip:8888"
url="https://$proxy_ip:8443/"
check() {  # cli -> latency_ms of the record, or "-" with the reason
  local record
  record=$(echo "$line" | ip netns exec "$nsa" taskset -c "$cores" "$1" -m http -t 1 -T 5000 \
    -u "$url" -k "$marker" --insecure --format json --all --geo-db none --asn-db none -q 2>/dev/null |
    head -1)
  if [[ $record == *'"status":"good"'* ]]; then
    sed -E 's/.*"latency_ms":([0-9]+).*/\1/' <<<"$record"
  else
    echo "- ($record)"
  fi
}

echo "link: $delay ms each way (TCP connect $rtt ms); $rounds rounds; cores $cores"
printf '%5s %12s %12s\n' round before_ms after_ms
b_all=()
a_all=()
for r in $(seq "$rounds"); do
  b=$(check "$before")
  a=$(check "$after")
  printf '%5s %12s %12s\n' "$r" "$b" "$a"
  [[ $b =~ ^[0-9]+$ ]] && b_all+=("$b")
  [[ $a =~ ^[0-9]+$ ]] && a_all+=("$a")
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {if (NR) print (NR%2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2); else print "-"}'; }
echo "median latency_ms: before $(median "${b_all[@]}")  after $(median "${a_all[@]}")" \
  "(${#b_all[@]} and ${#a_all[@]} good checks)"
