# Sourced by the examples: takes a finished workspace's containers, images
# and volumes out of the engine with the verbs alone (README, "Teardown").
#   teardown VORN STATE WORKSPACE
teardown() {
  local vorn="$1" ws
  ws=$(cd "$3" && pwd -P)
  local where=(--state-dir "$2" --workspace "$ws")
  echo "== vorn setup done"
  "$vorn" setup done "${where[@]}" --yes
  echo "== vorn gc preview, then each candidate stopped and removed"
  local page pair reason token
  page=$("$vorn" gc preview "${where[@]}" --json)
  echo "$page"
  # Candidates come as containers first, then images; each one's reason
  # is followed by its token.
  for pair in $(echo "$page" | grep -o '"reason":"[^"]*","token":"[^"]*"'); do
    reason=$(echo "$pair" | cut -d'"' -f4)
    token=$(echo "$pair" | cut -d'"' -f8)
    if [ "$reason" = retired_managed_setup_container ]; then
      "$vorn" setup stop-retired "${where[@]}" --candidate "$token" --apply --yes
    fi
    "$vorn" gc apply "${where[@]}" --candidate "$token" --apply --yes
  done
  local verb
  for verb in volume-gc volume-release; do
    echo "== vorn manifest $verb"
    page=$("$vorn" manifest "$verb" preview "${where[@]}")
    for token in $(echo "$page" | grep -o '"token":"[^"]*"' | cut -d'"' -f4); do
      "$vorn" manifest "$verb" apply "${where[@]}" --candidate "$token" --apply --yes
    done
  done
}
