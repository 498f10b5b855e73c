# Sourced by the stand-ins of the engine image. Their switches are KEY=VALUE
# lines of one control file that a test writes into the shadow; the last line
# of a key wins, and a missing file or key gives the stand-in's default.
# Counters and the inner daemon's images live beside it on the data root.
standin_dir=/var/lib/docker/vorn-standin
standin_control=$standin_dir/control
standin_state=$standin_dir/state

switch() {
  _v=
  if [ -f "$standin_control" ]; then _v=$(sed -n "s/^$1=//p" "$standin_control" | tail -n 1); fi
  if [ -n "$_v" ]; then printf '%s\n' "$_v"; else printf '%s\n' "$2"; fi
}

# Adds one to the counter NAME and prints the new count.
count() {
  mkdir -p "$standin_state"
  _n=$(cat "$standin_state/$1.count" 2>/dev/null || echo 0)
  _n=$((_n + 1))
  echo "$_n" >"$standin_state/$1.count"
  echo "$_n"
}

# Milliseconds since the container's kernel booted: /proc/uptime ticks in
# hundredths of a second, which is all the delays need.
now_ms() {
  read -r _up _ </proc/uptime
  _s=${_up%.*}
  _c=${_up#*.}
  echo $((_s * 1000 + 10 * ${_c#0}))
}
