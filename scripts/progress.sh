# Sourced by the scripts that build: `cmake ... | progress` keeps the build's own output out of
# sight and prints one short line per stage on standard error (nothing when all is current), so
# standard output stays free for what the script itself prints. Fetching curl's source, at
# configure time, announces itself on standard error (cmake/libraries.cmake).
# Read line by line in the shell: awk (mawk) would wait for a whole buffer before it says a word.
progress() {
  local line curl_said="" ov_said=""
  while IFS= read -r line; do
    case "$line" in
      *"Performing configure step for 'curl_from_debian'"*)
        [ -n "$curl_said" ] || echo "build: building libcurl (about a minute)" >&2
        curl_said=1
        ;;
      *"Building CXX object"* | *"Linking CXX executable"* | *"Linking CXX static library"*)
        [ -n "$ov_said" ] || echo "build: building ov-cli" >&2
        ov_said=1
        ;;
    esac
  done
}
