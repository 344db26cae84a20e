#!/usr/bin/env bash
# Checks the manual page: it renders without a warning, and it shows every
# console line that the program can write (each format in src/, with its
# "{}" values standing for any text), so that a new message cannot go
# undocumented.
#   packaging/check-manpage.sh MANPAGE     (roff, plain or gzipped)
set -euo pipefail
cd "$(dirname "$0")/.."

page=${1:?usage: packaging/check-manpage.sh MANPAGE}
source_text() { if [[ $page == *.gz ]]; then zcat "$page"; else cat "$page"; fi; }

warnings=$(source_text | groff -man -Tascii -ww -z 2>&1)
if [ -n "$warnings" ]; then
  echo "check-manpage: groff warnings:" >&2
  echo "$warnings" >&2
  exit 1
fi

# One very long line per paragraph and no hyphenation, so that no message
# is broken across lines; -P-cbou drops the bold and underline overstrikes.
rendered=$(source_text | groff -man -Tascii -P-cbou -rLL=5000n -rHY=0 2>/dev/null)

# The fixed texts of the console: the formats of print_out, print_err and
# the causes of fatal_stop (a call may break its line before the format),
# and the usage line.
mapfile -t formats < <({
  for f in src/*.cc; do [[ $f == *_test.cc ]] || cat "$f"; done |
    grep -ozP '(print_(out|err)|fatal_stop)\(\s*"(?:[^"\\]|\\.)*"' | tr '\0' '\n' |
    sed -n 's/^[^"]*"\(.*\)"$/\1/p'
  sed -n 's/.*USAGE_LINE = "\(.*\)";.*/\1/p' src/*.h
} | sort -u)
if [ ${#formats[@]} -lt 10 ]; then
  echo "check-manpage: found only ${#formats[@]} console formats in src/" >&2
  exit 1
fi

missing=0
for format in "${formats[@]}"; do
  text=${format%\\n}
  # A regular expression: literal pieces escaped, each "{}" any text.
  pattern=$(printf '%s' "$text" | sed -e 's/[][\.*^$+?(){}|]/\\&/g' -e 's/\\{\\}/.*/g')
  if ! grep -qE -- "$pattern" <<<"$rendered"; then
    echo "check-manpage: not in the manual page: \"$text\"" >&2
    missing=$((missing + 1))
  fi
done
if [ $missing -gt 0 ]; then
  exit 1
fi
echo "check-manpage: $page renders cleanly and shows all ${#formats[@]} console formats"
