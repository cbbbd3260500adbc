#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks
# need. Idempotent: when everything is present it installs nothing and prints
# nothing.
set -euo pipefail

# clang with its sanitizer and libFuzzer run-time (libclang-rt-14-dev) makes
# the sanitizer build of the tests and the fuzz targets; lld links faster;
# llvm brings the symbolizer that puts file:line into sanitizer reports.
# ccache is not needed: the build uses it when it is there.
# unixodbc is the ODBC driver manager the ODBC back end binds at run time;
# the SQLite and MariaDB ODBC drivers are what its tests connect through.
# libfbclient2 is the Firebird client the Firebird back end binds; the
# server core brings the embedded engine its tests run on.
# The tests' peers: the openssl tool (certificates, s_server, s_client),
# dnsmasq (a DNS server with a zone of the test's own), zip, unzip and 7zz.
# libldap is the client the LDAP driver binds at run time; slapd and
# ldap-utils are the directory server its tests start and check with.
# python3-vobject is the second reader of the vCards the contact tests write;
# python3-aiosmtpd is the SMTP server the probe of distributed domains talks to.
# python3-dkim (dkimpy) verifies the DKIM signatures the mail tests make,
# and signs the foreign one they keep.
# swaks replays the outgoing queue files of the forwarding tests into a
# python3-aiosmtpd sink.
# python3-flufl.bounce reads the delivery status notices the way list
# managers do, and finds the failed recipients in them.
# python3-icalendar answers and reads the meeting replies of the resource
# account tests.
# spamassassin scores the GTUBE and plain messages of the antispam tests.
# libclamav is the scanning engine behind the antivirus bindings' stand-ins;
# clamav (clamscan), clamav-daemon (clamd), c-icap with its virus_scan module
# and clamav-testfiles are the antivirus tests' peers and samples; libarchive
# lists the entries of non-ZIP archives for the blocked-name check.
# dovecot-core brings doveadm, the second reader of modified UTF-7 folder
# names; python3-feedparser reads the feeds the RSS tests serve.
# sip-tester (sipp) is the SIP peer of the SIP server tests.
# libexpat reads XMPP streams incrementally; prosody is the remote XMPP
# server of the server-link tests and python3-slixmpp the client logged in
# to it. socat makes the pseudo-terminal pair of the modem tests and
# python3-gammu is the second PDU codec of the SMS tests.
# libcrypt-dev (libxcrypt) hashes the passwords of the SMS users list.
PACKAGES=(
  build-essential cmake ninja-build pkg-config python3
  clang libclang-rt-14-dev lld llvm
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  zlib1g-dev libjpeg62-turbo-dev libpng-dev libssl-dev
  libsqlite3-0 libsqlite3-dev libmariadb3 libmariadb-dev
  mariadb-server mariadb-client tzdata openssl
  dnsmasq-base
  zip unzip 7zip
  unixodbc libsqliteodbc odbc-mariadb libfbclient2 firebird3.0-server-core
  libldap-2.5-0 slapd ldap-utils
  python3-vobject python3-dkim
  swaks python3-aiosmtpd
  python3-flufl.bounce
  python3-icalendar
  spamassassin
  libclamav-dev clamav clamav-daemon clamav-testfiles
  c-icap libc-icap-mod-virus-scan libarchive-dev
  dovecot-core python3-feedparser
  sip-tester
  libexpat1-dev prosody python3-slixmpp socat python3-gammu
  libcrypt-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The LDAP tests start slapd with a configuration of their own: the package
# must not make a default database.
echo "slapd slapd/no_configuration boolean true" | $SUDO debconf-set-selections
$SUDO apt-get update -qq >/dev/null || $SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
