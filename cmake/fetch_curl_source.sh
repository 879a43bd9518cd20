#!/bin/sh
# Puts Debian's own curl source, with Debian's patches (its security fixes among them), into a
# folder of the build tree, prepared the way Debian prepares its OpenSSL flavour of libcurl.
#   fetch_curl_source.sh <source-dir> <work-dir>
# The source comes from the archives this machine's apt is configured with: every entry of its
# sources.list and sources.list.d (one-line .list and deb822 .sources files alike) is copied as a
# deb-src entry with the same options, so the same keys (signed-by, or apt's trusted keyrings)
# check the signed index that the downloaded files are checked against. Everything apt writes
# (the sources, package lists, downloads) stays in <work-dir>; the system's apt state is neither
# read for package lists nor changed.
set -eu
src=$1
work=$2

# Printed when the archives give no curl source: the way out is the other link mode.
way_out="configure with -DOV_SYSTEM_LIBS=ON to link the system's shared libcurl instead"

fail() {
  echo "fetch_curl_source.sh: $*" >&2
  exit 1
}
command -v apt-get >/dev/null || fail "apt-get is missing: this build takes curl's source from apt; $way_out"
command -v dpkg-source >/dev/null || fail "dpkg-source is missing (package dpkg-dev)"
command -v autoreconf >/dev/null || fail "autoreconf is missing (packages autoconf automake libtool)"

rm -rf "$work"
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/unpack" "$work/sources.list.d"
: >"$work/sources.list"

# Where this machine's apt reads its sources (apt.conf may move them).
system_list=/etc/apt/sources.list
system_parts=/etc/apt/sources.list.d
eval "$(apt-config shell system_list Dir::Etc::SourceList/f system_parts Dir::Etc::SourceParts/d)"

# One-line form: "deb [options] uri suite [component...]" becomes "deb-src" with the same rest.
# Entries that are deb-src already stay; a line given twice is kept once.
one_line_to_source() {
  awk '{
    line = $0
    if (line ~ /^[ \t]*deb[ \t]/) sub(/deb/, "deb-src", line)
    else if (line !~ /^[ \t]*deb-src[ \t]/) next
    if (!seen[line]++) print line
  }' "$1"
}

# deb822 form: each paragraph keeps every field (URIs, Suites, Components, Signed-By with an
# inline key block, Enabled, ...) and its Types become deb-src alone.
deb822_to_source() {
  awk '
    /^[Tt][Yy][Pp][Ee][Ss][ \t]*:/ { print "Types: deb-src"; in_types = 1; next }
    in_types && /^[ \t]+[^ \t]/ { next }
    { in_types = 0; print }
  ' "$1"
}

entries=0
if [ -r "$system_list" ]; then
  one_line_to_source "$system_list" >"$work/sources.list.d/00-sources.list"
  entries=$((entries + $(grep -c . "$work/sources.list.d/00-sources.list" || true)))
fi
if [ -d "$system_parts" ]; then
  # apt reads only these two kinds of file (a ".disabled" or ".save" copy is not a source).
  for f in "$system_parts"/*.list "$system_parts"/*.sources; do
    [ -r "$f" ] || continue
    name=$(basename "$f")
    case "$name" in
      *.list)
        one_line_to_source "$f" >"$work/sources.list.d/$name"
        entries=$((entries + $(grep -c . "$work/sources.list.d/$name" || true)))
        ;;
      *.sources)
        deb822_to_source "$f" >"$work/sources.list.d/$name"
        entries=$((entries + $(grep -ci '^types:' "$work/sources.list.d/$name" || true)))
        ;;
    esac
  done
fi
[ "$entries" -gt 0 ] ||
  fail "this machine's apt names no archive ($system_list, $system_parts); $way_out"

apt() {
  apt-get -q -o Dir::Etc::SourceList="$work/sources.list" \
    -o Dir::Etc::SourceParts="$work/sources.list.d" -o Dir::State::Lists="$work/lists" \
    -o Dir::Cache="$work/cache" "$@"
}
# An archive that offers no sources (a third-party binary repository) makes update complain;
# what counts is whether some archive has curl's source, which the next step finds out.
apt update || echo "fetch_curl_source.sh: apt-get update reported errors; trying the archives that answered" >&2
# apt-get source picks the newest version that the archives offer and unpacks it with
# dpkg-source, which applies Debian's patch series.
(cd "$work/unpack" && apt source curl) ||
  fail "the archives this machine's apt is configured with give no source package of curl; $way_out"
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
