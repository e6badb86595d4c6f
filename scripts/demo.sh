# scripts/run --demo: a private Dovecot on loopback with a sample mailbox, a
# private settings folder pointing at it, then the program. The user's own
# settings are left alone; Dovecot stops when the program ends. The server
# speaks TLS only, with a certificate made for the demo that no authority
# signed; the demo account trusts it by its SHA-256 fingerprint, as a user
# would after reviewing it in Account Setup.
# shellcheck shell=bash

run_demo() {
  local bin=$1
  install_missing dovecot-pop3d openssl
  local dir
  dir=$(mktemp -d /tmp/mailvane-demo.XXXXXX)
  chmod 755 "$dir"
  local port
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  local user group
  if [ "$(id -u)" -eq 0 ]; then user=dovecot; group=dovecot; else user=$(id -un); group=$(id -gn); fi

  mkdir -p "$dir/run" "$dir/state" "$dir/mail/demo/new" "$dir/mail/demo/cur" "$dir/mail/demo/tmp" "$dir/config/Mailvane"
  # Dovecot makes its base folder world-readable; the program needs a private one.
  mkdir -p "$dir/xdg-run" && chmod 700 "$dir/xdg-run"
  # A throw-away certificate for localhost and 127.0.0.1, signed by its own key.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$dir/key.pem" -out "$dir/cert.pem" -days 30 \
    -subj "/O=Mailvane Demo/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null \
    || { echo "openssl could not make the demo certificate" >&2; return 1; }
  local fingerprint
  fingerprint=$(openssl x509 -in "$dir/cert.pem" -outform DER | sha256sum | cut -d' ' -f1)
  printf 'demo:{PLAIN}demo\n' >"$dir/passwd"
  cat >"$dir/dovecot.conf" <<CONF
protocols = pop3
listen = 127.0.0.1
base_dir = $dir/run
state_dir = $dir/state
log_path = $dir/dovecot.log
ssl = required
ssl_cert = <$dir/cert.pem
ssl_key = <$dir/key.pem
disable_plaintext_auth = yes
auth_mechanisms = plain
default_internal_user = $user
default_login_user = $( [ "$(id -u)" -eq 0 ] && echo dovenull || echo "$user")
first_valid_uid = 1
mail_location = maildir:$dir/mail/%u
pop3_uidl_format = %08Xu%08Xv
passdb {
  driver = passwd-file
  args = $dir/passwd
}
userdb {
  driver = static
  args = uid=$user gid=$group home=$dir/mail/%u
}
service pop3-login {
  inet_listener pop3 {
    port = 0
  }
  inet_listener pop3s {
    address = 127.0.0.1
    port = $port
    ssl = yes
  }
}
service anvil {
  chroot =
}
service pop3-login {
  chroot =
}
CONF
  local n=0
  sample() { # subject from date
    n=$((n + 1))
    printf 'From: %s\r\nTo: demo@mailvane.example\r\nSubject: %s\r\nDate: %s\r\nMessage-ID: <demo%d@mailvane.example>\r\n\r\n%s\r\n%s\r\n' \
      "$3" "$1" "$2" "$n" "$4" "More text that the preview leaves out." >"$dir/mail/demo/new/$((1000 + n)).demo$n"
  }
  sample "Welcome to Mailvane" "Tue, 15 Oct 2002 10:20:30 +0700" "Mailvane <hello@mailvane.example>" "This mailbox lives on a private Dovecot server for the demo."
  sample "Your order has shipped" "Sat, 01 Feb 2003 08:00:00 -0500" "Shop <orders@shop.example>" "Your parcel is on its way."
  sample "Minutes of the planning meeting held last Thursday afternoon" "Mon, 30 Dec 2004 01:00:00 +0000" "Ann Example <ann@example.org>" "Attached are the minutes."
  sample "Lunch?" "Fri, 11 Dec 2026 12:15:00 +0100" "Bob Example <bob@example.net>" "Noon at the usual place?"
  chown -R "$user:$group" "$dir/mail" 2>/dev/null || true

  local pw
  pw=$(python3 -c 'import sys; print("".join(chr(ord(c) ^ 0x5A) for c in "demo"))')
  cat >"$dir/config/Mailvane/Mailvane.conf" <<INI
[0]
Default=Demo account
ServerName=127.0.0.1:$port
Security=tls
TrustedCertificate=$fingerprint
UserName=demo
Password=$pw
Lines2Preview=2
isChecked=1

[Options]
isCheckOnStart=1
isAlwaysOnline=1
ExitConfirm=0
INI
  chmod 600 "$dir/config/Mailvane/Mailvane.conf"; chmod 700 "$dir/config/Mailvane"

  /usr/sbin/dovecot -F -c "$dir/dovecot.conf" &
  local dpid=$!
  # Expanded now: the function's locals are gone when the trap runs.
  trap "kill $dpid 2>/dev/null; wait $dpid 2>/dev/null; rm -rf '$dir'" EXIT
  for _ in $(seq 50); do
    python3 -c "import socket; socket.create_connection(('127.0.0.1',$port),0.2).close()" 2>/dev/null && break
    kill -0 $dpid 2>/dev/null || { cat "$dir/dovecot.log" >&2; return 1; }
    python3 -c 'import time; time.sleep(0.1)'
  done
  echo "Demo Dovecot (TLS) on 127.0.0.1:$port, certificate SHA-256 $fingerprint; settings in $dir/config"
  # Private settings, state (ids of announced mail) and runtime folders: the
  # demo leaves your own alone.
  XDG_CONFIG_HOME="$dir/config" XDG_STATE_HOME="$dir/xdg-state" XDG_RUNTIME_DIR="$dir/xdg-run" "$bin"
}
