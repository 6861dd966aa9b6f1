#!/usr/bin/env bash
# Installs the Debian packages the project needs, if any are missing. Safe to run twice.
# As root it runs apt-get; otherwise it prints the command to run.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config dpkg-dev
  libsqlite3-dev libicu-dev libgtest-dev libgmock-dev uuid-dev nlohmann-json3-dev
  libbenchmark-dev clang libclang-rt-dev clang-format
  # abtool's sync: HTTP and XML libraries; the tests' CardDAV servers, htpasswd and
  # htdigest, Apache's server alone (no service) for a front asking for Digest, and
  # openssl for a certificate of their own; PHP's own server and the SabreDAV library with
  # SQLite, for a third server.
  libcurl4-openssl-dev libxml2-dev radicale xandikos apache2-utils apache2-bin openssl
  php-cli php-sabre-dav php-sqlite3 php-xml php-mbstring
  # The check of the include arrows that scripts/test.sh runs before building.
  python3
  # The package test: CPack's shlibdeps reads the binaries' type with file; lintian
  # checks the package against Debian's conventions.
  file lintian
)
if [ "${AB_SETUP_BENCH:-0}" = 1 ]; then
  # Only the benchmark driver's baselines need these (vdirsyncer: the sync's anchor;
  # the sqlite3 command line: the cold first answer's anchor).
  packages+=(libebook-contacts1.2-dev python3-vobject time vdirsyncer sqlite3)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: missing packages; run as root:"
  echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}"
  exit 1
fi
