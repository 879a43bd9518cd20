# The archives this machine's apt is configured with, found as fetch_curl_source.sh finds them
# (which keeps its own lines: its text is the key of the fetched curl source, so a change there
# fetches and builds curl again in every build tree). Sourced, not run; POSIX sh.
#   apt_source_files     the files apt reads its sources from, one a line: sources.list and the
#                        .list and .sources files of sources.list.d (where apt.conf may move them)
#   apt_binary_entries   every enabled "deb" entry of those files, one a line:
#                        <uri> <suite> <signed-by or -> <component>...
#                        (one-line and deb822 files alike; a Signed-By that holds the key itself
#                        rather than a file's path shows as "-")

apt_source_files() {
  system_list=/etc/apt/sources.list
  system_parts=/etc/apt/sources.list.d
  eval "$(apt-config shell system_list Dir::Etc::SourceList/f system_parts Dir::Etc::SourceParts/d)"
  [ ! -r "$system_list" ] || echo "$system_list"
  system_parts=${system_parts%/}
  if [ -d "$system_parts" ]; then
    # apt reads only these two kinds of file (a ".disabled" or ".save" copy is not a source).
    for f in "$system_parts"/*.list "$system_parts"/*.sources; do
      [ ! -r "$f" ] || echo "$f"
    done
  fi
}

apt_binary_entries() {
  apt_source_files | while IFS= read -r f; do
    case "$f" in
      *.sources)
        awk '
          function flush(   i, j, n, m, u, s) {
            if (types ~ /(^|[ \t])deb([ \t]|$)/ && enabled !~ /^[ \t]*no/) {
              n = split(uris, u, /[ \t]+/)
              m = split(suites, s, /[ \t]+/)
              for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
                if (u[i] != "" && s[j] != "") print u[i], s[j], (signed == "" ? "-" : signed), components
            }
            types = uris = suites = components = signed = enabled = ""
          }
          function value(line) { sub(/^[^:]*:[ \t]*/, "", line); return line }
          /^[ \t]*$/ { flush(); field = ""; next }
          /^#/ { next }
          /^[ \t]/ { if (field == "signed") signed = "-"; next }
          { field = "" }
          tolower($0) ~ /^types:/ { types = value($0) }
          tolower($0) ~ /^uris:/ { uris = value($0) }
          tolower($0) ~ /^suites:/ { suites = value($0) }
          tolower($0) ~ /^components:/ { components = value($0) }
          tolower($0) ~ /^enabled:/ { enabled = tolower(value($0)) }
          tolower($0) ~ /^signed-by:/ {
            field = "signed"; signed = value($0); if (signed ~ /^[ \t]*$/) signed = "-"
          }
          END { flush() }
        ' "$f"
        ;;
      *)
        awk '
          $1 != "deb" { next }
          {
            line = $0; signed = "-"
            sub(/^[ \t]*deb[ \t]+/, "", line)
            if (line ~ /^\[/) {
              options = substr(line, 2, index(line, "]") - 2)
              line = substr(line, index(line, "]") + 1)
              n = split(options, o, /[ \t]+/)
              for (i = 1; i <= n; i++) if (o[i] ~ /^signed-by=/) signed = substr(o[i], 11)
            }
            n = split(line, w, /[ \t]+/)
            rest = ""; first = 0
            for (i = 1; i <= n; i++) {
              if (w[i] == "") continue
              if (!first) { uri = w[i]; first = 1; continue }
              if (first == 1) { suite = w[i]; first = 2; continue }
              rest = rest (rest == "" ? "" : " ") w[i]
            }
            if (first == 2) print uri, suite, signed, rest
          }
        ' "$f"
        ;;
    esac
  done
}
