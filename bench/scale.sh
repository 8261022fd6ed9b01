#!/usr/bin/env bash
# What checks cost the server: CHECKS (default 1000) update checks through
# the library's exports (bench/check_call, one process, is_update_available
# each time) against nginx on loopback, started here with a configuration
# of its own and stopped after, for a feed of ASSETS (default 2,500) full
# releases, about 1 MiB. Four runs: validators off (etag off,
# if_modified_since off: every check fetches the whole feed, as before
# installs kept a copy) and on (the default: after the first check, 304),
# each with the feed sent as it is and pre-compressed (gzip_static). The
# bytes are nginx's own count from its access log ($body_bytes_sent, and
# $bytes_sent with the headers); the extrapolation is to a million installs
# checking hourly. Plain HTTP: the shipped library trusts only its built-in
# authorities, and TLS adds the same handshake to every row.
# Usage: bash bench/scale.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: scale.sh BUILD_DIR}
helper=$build/bench/check_call
updatenix=$build/testing/updatenix/updatenix_standin
source "$(dirname "$0")/lib/require.sh"
require_built "$helper" "$updatenix"
nginx=/usr/sbin/nginx
[[ -x $nginx ]] || { echo "missing $nginx (make deps: Debian package nginx)" >&2; exit 1; }
checks=${CHECKS:-1000}
assets=${ASSETS:-2500}
unset ALL_PROXY all_proxy HTTPS_PROXY https_proxy HTTP_PROXY http_proxy

work=$(mktemp -d /var/tmp/quaystep-scale-bench.XXXXXX)
nginx_pid=
stop_nginx() {
  if [[ -n $nginx_pid ]]; then
    kill -TERM "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  fi
}
cleanup() {
  stop_nginx
  rm -rf "$work" /var/tmp/quaystep/App
}
trap cleanup EXIT

"$helper" setup-scale "$work" "$assets"
cp "$helper" "$work/root/usr/bin/check_call"
cp "$updatenix" "$work/root/usr/bin/UpdateNix"  # the locator wants it beside the app
: >"$work/app.AppImage"                           # and the AppImage it runs from
feed=$work/site/releases.stable.json
gzip -k -9 -c "$feed" >"$feed.gz"
mkdir -p "$work/nginx/tmp"

# Starts nginx on a free loopback port with validators on|off and
# gzip_static on|off; sets $port. A port taken meanwhile means another try.
start_nginx() {  # VALIDATORS GZIP
  local validators=$1 gz=$2 try
  for try in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    : >"$work/nginx/access.log"
    cat >"$work/nginx/nginx.conf" <<CONF
$( ((EUID == 0)) && echo "user root;")
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  types { application/json json; }
  log_format scale '\$status \$body_bytes_sent \$bytes_sent';
  access_log $work/nginx/access.log scale;
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/site;
    etag $validators;
    if_modified_since $( [[ $validators == on ]] && echo exact || echo off );
    location ~ \.json\$ { gzip_static $gz; }
  }
}
CONF
    "$nginx" -p "$work/nginx/" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
    nginx_pid=$!
    for _ in $(seq 100); do
      if ! kill -0 "$nginx_pid" 2>/dev/null; then break; fi
      if (exec 5<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
      sleep 0.05
    done
    stop_nginx
  done
  echo "nginx did not start:" >&2
  tail -n 5 "$work/nginx/error.log" >&2
  exit 1
}

size=$(stat -c %s "$feed")
gz_size=$(stat -c %s "$feed.gz")
echo "feed releases.stable.json: $assets assets, $size bytes ($gz_size gzipped); $checks checks a run"
printf '%-34s %9s %14s %14s %12s %16s\n' "run" "304s" "body bytes" "with headers" "per check" "1M hourly, /day"
for validators in off on; do
  for gz in off on; do
    rm -rf /var/tmp/quaystep/App  # no copy of an earlier run's feed
    start_nginx "$validators" "$gz"
    (cd "$work/root/usr/bin" &&
      APPIMAGE=$work/app.AppImage ./check_call call "http://127.0.0.1:$port" stable "$checks") \
      >/dev/null
    stop_nginx
    read -r requests not_modified body total < <(awk '
      { n++; if ($1 == 304) m++; b += $2; t += $3 }
      END { printf "%d %d %d %d\n", n, m, b, t }' "$work/nginx/access.log")
    if ((requests != checks)); then
      echo "expected $checks requests, nginx logged $requests" >&2
      exit 1
    fi
    label="validators $validators, gzip_static $gz"
    awk -v label="$label" -v m="$not_modified" -v b="$body" -v t="$total" -v n="$checks" 'BEGIN {
      per = t / n; day = per * 1e6 * 24
      unit = "B"; split("KB MB GB TB PB", units, " ")
      for (i = 1; day >= 1000 && i <= 5; i++) { day /= 1000; unit = units[i] }
      printf "%-34s %9d %14d %14d %12.0f %13.2f %s\n", label, m, b, t, per, day, unit
    }'
  done
done
echo "per check: bytes with headers over the run; a day: that times 24 checks by 1,000,000 installs"
