# Sourced by the scripts that build: `cmake ... | progress` keeps the build's own output out of
# sight and prints one short line per stage on standard error (nothing when all is current), so
# standard output stays free for what the script itself prints.
progress() {
  awk '
    function stage(key, text) {
      if (!(key in seen)) { seen[key] = 1; print "build: " text > "/dev/stderr"; fflush("/dev/stderr") }
    }
    /Fetching curl.s source/ { stage("fetch", "fetching curl'"'"'s source from this machine'"'"'s apt archives") }
    /Performing configure step for .curl_from_debian./ { stage("curl", "building libcurl (about a minute)") }
    /Building CXX object|Linking CXX (executable|static library)/ { stage("ov", "building ov-cli") }
  '
}
