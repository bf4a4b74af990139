#!/usr/bin/env bash
# An acme.sh-compatible command for hosts where acme.sh cannot be installed (development
# machines, tests): the options the panel passes, with the same directories and output markers,
# carried out by lego against the CA that standin.conf in the home names (pebble on loopback).
#
# standin.conf (key=value lines, in the home):
#   letsencrypt=<ACME directory URL>        the CA "--server letsencrypt" stands for
#   letsencrypt_test=<ACME directory URL>   the CA "--server letsencrypt_test" stands for
#   ca_bundle=<PEM file>                    the CA's own HTTPS certificate, for lego to trust it
#   resolver=<host:port>                    where lego checks DNS-01 records (127.0.0.1:53)
#   renew_all=1                             every certificate is due at "--cron"
set -u
umask 022

home="${LE_WORKING_DIR:-${HOME:-/var/lib/panel/acme.sh}}"
config_home=""
cert_home=""
cmd=""
server="letsencrypt"
email=""
webroot=""
dnsapi=""
fullchain_file=""
key_file=""
ca_file=""
reloadcmd=""
domains=()

info() { printf '[%s] %s\n' "$(date -u '+%a %b %d %H:%M:%S UTC %Y')" "$*"; }
fail() {
  info "$*" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case "$1" in
    --install | --issue | --register-account | --install-cert | --remove | --cron | --uninstall-cronjob)
      cmd="$1" ;;
    --force | --nocron) ;;
    --home) home="$2"; shift ;;
    --config-home) config_home="$2"; shift ;;
    --cert-home) cert_home="$2"; shift ;;
    --server) server="$2"; shift ;;
    -m) email="$2"; shift ;;
    --webroot) webroot="$2"; shift ;;
    --dns) dnsapi="$2"; shift ;;
    --dnssleep) shift ;;
    -d) domains+=("$2"); shift ;;
    --fullchain-file) fullchain_file="$2"; shift ;;
    --key-file) key_file="$2"; shift ;;
    --ca-file) ca_file="$2"; shift ;;
    --reloadcmd) reloadcmd="$2"; shift ;;
    *) fail "Unknown parameter: $1" ;;
  esac
  shift
done
[ -n "$config_home" ] || config_home="$home/data"
[ -n "$cert_home" ] || cert_home="$home/certs"

conf() {
  [ -f "$home/standin.conf" ] || return 0
  while IFS='=' read -r k v; do
    [ "$k" = "$1" ] && printf '%s' "$v" && return 0
  done <"$home/standin.conf"
  return 0
}

# The ACME directory of a CA name (a URL is taken as it is).
directory() {
  case "$1" in
    https://*) printf '%s' "$1" ;;
    *) conf "$1" ;;
  esac
}

# Where acme.sh keeps the account of a CA: under the host of the CA's directory, which for
# the names "letsencrypt" and "letsencrypt_test" are Let's Encrypt's own hosts, whatever CA
# stands for them here.
ca_host() {
  case "$1" in
    letsencrypt) printf 'acme-v02.api.letsencrypt.org' ;;
    letsencrypt_test) printf 'acme-staging-v02.api.letsencrypt.org' ;;
    *)
      local h="${1#*://}"
      h="${h%%/*}"
      printf '%s' "${h%%:*}"
      ;;
  esac
}

# The directory acme.sh keeps a certificate in: the main domain with "_ecc" (lego's keys are
# ECDSA P-256).
cert_dir() { printf '%s/%s_ecc' "$cert_home" "$1"; }
find_dir() {
  if [ -d "$(cert_dir "$1")" ]; then
    cert_dir "$1"
  elif [ -d "$cert_home/$1" ]; then
    printf '%s/%s' "$cert_home" "$1"
  fi
}

# lego against the CA of $server, with the mode stored or given: run_lego <mode> <domains...>.
run_lego() {
  local mode="$1"
  shift
  local url
  url="$(directory "$server")"
  [ -n "$url" ] || fail "No CA directory is configured for '$server'"
  local args=(--server "$url" --accept-tos --path "$config_home/lego" --key-type ec256)
  [ -n "$email" ] && args+=(--email "$email")
  local d
  for d in "$@"; do args+=(-d "$d"); done
  case "$mode" in
    webroot:*) args+=(--http --http.webroot "${mode#webroot:}") ;;
    dns:dns_panel)
      [ -f "$home/dnsapi/dns_panel.sh" ] || fail "Can not find dns api hook: dns_panel"
      local resolver
      resolver="$(conf resolver)"
      args+=(--dns exec --dns.disable-cp --dns.resolvers "${resolver:-127.0.0.1:53}")
      export EXEC_PATH="$home/standin-dns-exec.sh"
      # Challenges of one name (a domain and its wildcard) are solved one after another; lego
      # waits a minute between them unless told otherwise.
      export EXEC_PROPAGATION_TIMEOUT=60 EXEC_POLLING_INTERVAL=1 EXEC_SEQUENCE_INTERVAL=1
      cat >"$EXEC_PATH" <<EOF
#!/bin/sh
. "$home/dnsapi/dns_panel.sh"
case "\$1" in
  present) dns_panel_add "\$2" "\$3" ;;
  cleanup) dns_panel_rm "\$2" "\$3" ;;
esac
EOF
      chmod 0700 "$EXEC_PATH"
      ;;
    *) fail "Unsupported validation mode: $mode" ;;
  esac
  local bundle
  bundle="$(conf ca_bundle)"
  [ -n "$bundle" ] && export LEGO_CA_CERTIFICATES="$bundle"
  lego "${args[@]}" run 2>&1
}

# Copies lego's files of a main domain into its acme.sh directory and records how it was made.
store_cert() {
  local main="$1" mode="$2"
  shift 2
  local dir file
  dir="$(cert_dir "$main")"
  file="$config_home/lego/certificates/${main/\*/_}"
  mkdir -p "$dir"
  chmod 0700 "$dir"
  cp "$file.crt" "$dir/fullchain.cer" || return 1
  openssl x509 -in "$file.crt" -out "$dir/$main.cer" || return 1
  cp "$file.issuer.crt" "$dir/ca.cer" || return 1
  (umask 077 && cp "$file.key" "$dir/$main.key") || return 1
  printf '%s\n' "$@" >"$dir/domains"
  printf '%s\n' "$mode" >"$dir/mode"
  printf '%s\n' "$server" >"$dir/server"
  printf '%s\n' "$email" >"$dir/email"
}

# Copies a certificate to the places install-cert recorded and runs the reload command.
deploy_cert() {
  local main="$1" dir
  dir="$(find_dir "$main")"
  [ -f "$dir/install" ] || return 0
  local full key ca
  {
    IFS= read -r full
    IFS= read -r key
    IFS= read -r ca
  } <"$dir/install"
  [ -n "$full" ] && { cp "$dir/fullchain.cer" "$full" || return 1; }
  [ -n "$key" ] && { (umask 077 && cp "$dir/$main.key" "$key") || return 1; }
  [ -n "$ca" ] && { cp "$dir/ca.cer" "$ca" || return 1; }
  if [ -s "$dir/reloadcmd" ]; then
    info "Run reload cmd: $(cat "$dir/reloadcmd")"
    if sh -c "$(cat "$dir/reloadcmd")"; then
      info "Reload success"
    else
      info "Reload error for: $main"
      return 1
    fi
  fi
}

case "$cmd" in
  --install)
    src="$(cd "$(dirname "$0")" && pwd)"
    mkdir -p "$home" "$config_home" "$cert_home" "$home/dnsapi"
    cp "$src/acme.sh" "$home/acme.sh" && chmod 0755 "$home/acme.sh" || fail "Install failed"
    info "Installed to $home/acme.sh"
    ;;
  --uninstall-cronjob)
    info "Removing cron job"
    ;;
  --register-account)
    url="$(directory "$server")"
    [ -n "$url" ] || fail "No CA directory is configured for '$server'"
    bundle="$(conf ca_bundle)"
    curl -fsS ${bundle:+--cacert "$bundle"} "$url" >/dev/null || fail "Can not connect to $url"
    # lego registers the account itself at the first order; the marker stands for it here.
    marker="$config_home/ca/$(ca_host "$server")/directory"
    mkdir -p "$marker"
    printf '{"contact":["mailto:%s"]}\n' "$email" >"$marker/account.json"
    printf '%s\n' "$email" >"$marker/email"
    info "Registered"
    ;;
  --issue)
    [ ${#domains[@]} -gt 0 ] || fail "Please specify a domain with -d"
    if [ -n "$webroot" ]; then
      mode="webroot:$webroot"
    elif [ -n "$dnsapi" ]; then
      mode="dns:$dnsapi"
    else
      fail "Please specify --webroot or --dns"
    fi
    info "Issuing cert for: ${domains[*]}"
    run_lego "$mode" "${domains[@]}" || fail "Sign failed"
    store_cert "${domains[0]}" "$mode" "${domains[@]}" || fail "Can not save the certificate"
    info "Cert success."
    info "Your cert is in: $(cert_dir "${domains[0]}")/${domains[0]}.cer"
    info "The full-chain cert is in: $(cert_dir "${domains[0]}")/fullchain.cer"
    ;;
  --install-cert)
    [ ${#domains[@]} -eq 1 ] || fail "Please specify one domain with -d"
    dir="$(find_dir "${domains[0]}")"
    [ -n "$dir" ] || fail "The domain '${domains[0]}' is not an issued domain"
    printf '%s\n%s\n%s\n' "$fullchain_file" "$key_file" "$ca_file" >"$dir/install"
    printf '%s' "$reloadcmd" >"$dir/reloadcmd"
    info "Installing cert to: $fullchain_file"
    deploy_cert "${domains[0]}" || exit 1
    ;;
  --remove)
    [ ${#domains[@]} -eq 1 ] || fail "Please specify one domain with -d"
    [ -n "$(find_dir "${domains[0]}")" ] || fail "${domains[0]} is not an issued domain, skip."
    info "${domains[0]} was removed"
    ;;
  --cron)
    info "===Starting cron==="
    rc=0
    for dir in "$cert_home"/*/; do
      [ -f "$dir/domains" ] || continue
      mapfile -t names <"$dir/domains"
      main="${names[0]}"
      if [ "$(conf renew_all)" != 1 ] &&
        openssl x509 -checkend $((30 * 86400)) -noout -in "$dir/fullchain.cer" >/dev/null 2>&1; then
        continue
      fi
      info "Renew: '$main'"
      server="$(cat "$dir/server")"
      email="$(cat "$dir/email")"
      mode="$(cat "$dir/mode")"
      if run_lego "$mode" "${names[@]}" && store_cert "$main" "$mode" "${names[@]}"; then
        info "Cert success."
        deploy_cert "$main" || rc=1
      else
        info "Error renew $main."
        rc=1
      fi
    done
    info "===End cron==="
    exit $rc
    ;;
  *) fail "Please specify a command" ;;
esac
