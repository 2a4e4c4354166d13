#!/usr/bin/env bash
# Runs the worked example of api.md against a fresh server, so that the
# example cannot drift from what the server does.
#
# Usage: api_test.sh TOLVO_SERVER_BINARY API_MD
#
# The ```sh blocks of the "## Worked example" section run in order in one
# shell, with TOLVO and TOKEN set as the section asks. What each block prints
# must match the ```json and ```text blocks that follow it, line by line; a
# block followed by none must print nothing. In an expected line "…" stands
# for any text. Any failing command (curl --fail-with-body on a refusal
# among them) fails the test.
set -euo pipefail

bin=$1
doc=$2

tmp=$(mktemp -d)
server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "api_test: $*" >&2
  exit 1
}

# The sections' blocks, numbered by the sh block they belong to.
mkdir "$tmp/blocks"
awk -v dir="$tmp/blocks" '
  /^## / && !fence { in_section = ($0 == "## Worked example"); next }
  !in_section { next }
  /^```/ {
    if (fence == "") {
      fence = substr($0, 4)
      if (fence == "sh") n++
      if (fence != "sh" && fence != "json" && fence != "text") fence = "other"
    } else {
      fence = ""
    }
    next
  }
  fence == "sh" { print > (dir "/" n ".sh"); next }
  (fence == "json" || fence == "text") && n > 0 { print > (dir "/" n ".want"); next }
' "$doc"
blocks=$(find "$tmp/blocks" -name '*.sh' | wc -l)
[ "$blocks" -gt 0 ] || fail "no sh block under \"## Worked example\" in $doc"

# A fresh data directory and a server on a port the system picks.
"$bin" init --data "$tmp/data" >/dev/null
"$bin" serve --data "$tmp/data" --listen 127.0.0.1:0 >"$tmp/serve.out" 2>"$tmp/serve.err" &
server=$!
for _ in $(seq 600); do
  grep -q '^listening on ' "$tmp/serve.out" && break
  kill -0 "$server" 2>/dev/null || fail "the server stopped: $(cat "$tmp/serve.err")"
  sleep 0.1
done
address=$(sed -n 's/^listening on //p' "$tmp/serve.out")
[ -n "$address" ] || fail "the server never said where it listens"

# One script of all blocks, each followed by a marker line.
{
  echo 'set -euo pipefail'
  for i in $(seq "$blocks"); do
    cat "$tmp/blocks/$i.sh"
    printf "printf '\\\\n@@@ block end\\\\n'\n"
  done
} >"$tmp/example.sh"

# The lines of a file without its trailing empty lines.
lines() {
  [ -f "$1" ] || return 0
  awk '{ l[NR] = $0 } $0 != "" { last = NR } END { for (i = 1; i <= last; i++) print l[i] }' "$1"
}

# Runs the example once from an empty directory and compares what each block
# printed with the document.
run_example() {
  local run=$1 status=0 i j ok
  rm -rf "$tmp/work" "$tmp/blocks"/*.got
  mkdir "$tmp/work"
  if ! (cd "$tmp/work" && TMPDIR="$tmp" TOLVO="http://$address" TOKEN=$(cat "$tmp/data/token") \
        bash "$tmp/example.sh" >"$tmp/out" 2>"$tmp/err" </dev/null); then
    echo "--- output" >&2
    cat "$tmp/out" >&2
    echo "--- errors" >&2
    cat "$tmp/err" >&2
    fail "run $run: the example failed"
  fi
  # It works in a directory of its own: where it was started stays empty.
  if [ -n "$(ls -A "$tmp/work")" ]; then
    fail "run $run: the example left files where it was started: $(ls -A "$tmp/work" | tr '\n' ' ')"
  fi

  # Splits the output at the markers: 1.got, 2.got, ...
  awk -v dir="$tmp/blocks" 'BEGIN { n = 1; printf "" > (dir "/1.got") }
    $0 == "@@@ block end" { n++; printf "" > (dir "/" n ".got"); next }
    { print > (dir "/" n ".got") }' "$tmp/out"

  for i in $(seq "$blocks"); do
    mapfile -t got < <(lines "$tmp/blocks/$i.got")
    mapfile -t want < <(lines "$tmp/blocks/$i.want")
    ok=1
    if [ "${#got[@]}" -ne "${#want[@]}" ]; then
      ok=0
    else
      for j in "${!want[@]}"; do
        # The expected line as a pattern: glob characters literal, "…" any text.
        pattern=$(printf '%s' "${want[$j]}" | sed 's/[][\\*?]/\\&/g; s/…/*/g')
        # shellcheck disable=SC2053
        [[ ${got[$j]} == $pattern ]] || ok=0
      done
    fi
    if [ "$ok" -eq 0 ]; then
      status=1
      echo "api_test: run $run: block $i printed something else" >&2
      echo "--- block" >&2
      cat "$tmp/blocks/$i.sh" >&2
      echo "--- expected" >&2
      printf '%s\n' "${want[@]}" >&2
      echo "--- printed" >&2
      printf '%s\n' "${got[@]}" >&2
    fi
  done
  [ "$status" -eq 0 ] || exit 1
}

# Twice against the same server: a reader runs it more than once too, and
# every run must match the document.
run_example 1
run_example 2
echo "api_test: $blocks blocks of the worked example ran as documented, twice"
