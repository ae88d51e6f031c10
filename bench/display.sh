# Sourced by the benchmarks that open windows.
# start_private_display: without a DISPLAY, starts a private Xvfb, exports its DISPLAY and sets xvfb_pid (empty
# when a display was there already); the caller stops it.
start_private_display() {
    xvfb_pid=""
    [ -n "${DISPLAY:-}" ] && return
    local display_file
    display_file=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 50); do [ -s "$display_file" ] && break; sleep 0.1; done
    export DISPLAY=:$(cat "$display_file")
    rm -f "$display_file"
}
