#!/bin/sh
# Puts Debian's own curl source, with Debian's patches (its security fixes among them), into a
# folder of the build tree, prepared the way Debian prepares its OpenSSL flavour of libcurl.
#   fetch_curl_source.sh <source-dir> <work-dir> <suite> <mirror> <security-mirror>
# Everything apt needs (sources list, package lists, downloads) lives in <work-dir>: the
# system's apt set-up is neither read for sources nor changed. apt checks the downloaded files
# against the archive's signed index, with the Debian archive keyring.
set -eu
src=$1
work=$2
suite=$3
mirror=$4
security_mirror=$5
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

fail() {
  echo "fetch_curl_source.sh: $*" >&2
  exit 1
}
[ -r "$keyring" ] || fail "$keyring is missing (package debian-archive-keyring)"
command -v dpkg-source >/dev/null || fail "dpkg-source is missing (package dpkg-dev)"
command -v autoreconf >/dev/null || fail "autoreconf is missing (packages autoconf automake libtool)"

rm -rf "$work"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/unpack"
cat >"$work/sources.list" <<EOF
deb-src [signed-by=$keyring] $mirror $suite main
deb-src [signed-by=$keyring] $security_mirror $suite-security main
EOF
apt() {
  apt-get -q -o Dir::Etc::SourceList="$work/sources.list" -o Dir::Etc::SourceParts=/dev/null \
    -o Dir::State::Lists="$work/lists" -o Dir::Cache="$work/cache" "$@"
}
apt update
# apt-get source picks the newest version of the two suites and unpacks it with dpkg-source,
# which applies Debian's patch series.
(cd "$work/unpack" && apt source curl)
set -- "$work"/unpack/curl-*/
[ $# -eq 1 ] && [ -d "$1" ] || fail "apt-get source left no single curl-* folder"
tree=${1%/}

# Debian's series ends with the two patches that rename the library for its GnuTLS and NSS
# flavours; its rules take both off again ("quilt pop" twice) before building the OpenSSL one.
last_two=$(grep -v '^[[:space:]]*#' "$tree/debian/patches/series" | awk 'NF { print $1 }' | tail -n 2 |
  tr '\n' ' ')
[ "$last_two" = "90_gnutls.patch 99_nss.patch " ] ||
  fail "Debian's patch series no longer ends with the GnuTLS and NSS renames (it ends: $last_two)"
for p in 99_nss.patch 90_gnutls.patch; do
  patch -d "$tree" -R -p1 -s --no-backup-if-mismatch <"$tree/debian/patches/$p"
done
# As debian/rules does: its patches touch configure.ac, so configure is made anew.
(cd "$tree" && autoreconf -fi) || fail "autoreconf failed in $tree"

version=$(cd "$tree" && dpkg-parsechangelog -S Version)
echo "$version" >"$tree/.debian-version"
rm -rf "$src"
mv "$tree" "$src"
echo "curl $version from Debian's source package is in $src"
