#!/usr/bin/env bash
# A program's --help and its manual page do not contradict each other: the
# options --help lists (each with its argument) are exactly the entries of
# the page's OPTIONS; the exit codes and environment variables it lists, if
# any, exactly those of its EXIT STATUS and ENVIRONMENT. A new option then
# cannot reach one without the other.
#   man_matches_help.sh PROGRAM PAGE (the page's roff)
set -euo pipefail
program=${1:?program} page=${2:?page}

help=$("$program" --help)

# "      --backup FILE  save ..." gives "--backup FILE", "  -V, --version  ..."
# gives "-V, --version": a dash within the first columns, the tag ending at
# two spaces. Continuation lines are indented further.
help_options=$(printf '%s\n' "$help" | awk '
  match($0, /^ +/) && RLENGTH <= 8 && substr($0, RLENGTH + 1, 1) == "-" {
    tag = substr($0, RLENGTH + 1); sub(/  .*/, "", tag); print tag }' | sort)
# The entries of a block of --help ("exit codes:", "environment:"): the first
# word of each line indented by two, up to a space or "=".
help_block() {
  printf '%s\n' "$help" | awk -v block="$1" '
    /^[^ ]/ { inside = ($0 == block) }
    inside && /^  [^ ]/ { word = $1; sub(/=.*/, "", word); print word }' | sort
}
help_codes=$(help_block "exit codes:")
help_environment=$(help_block "environment:")

# The tag line after each .TP of a section, as man shows it: font escapes
# and quotes gone, the alternating-font macros (.BR, .BI, ...) joining their
# arguments without a space, .B and .I with one.
page_tags() {
  awk -v section="$1" '
    function words(line, out,   n, w, quoted, c, i) {
      n = 0; w = ""; quoted = 0; have = 0
      for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (c == "\"") { quoted = !quoted; have = 1; continue }
        if (c == " " && !quoted) { if (have) out[++n] = w; w = ""; have = 0; continue }
        w = w c; have = 1
      }
      if (have) out[++n] = w
      return n
    }
    /^\.SH / { inside = (substr($0, 5) == section); next }
    !inside { next }
    /^\.TP/ { tag = 1; next }
    tag {
      tag = 0; text = $0
      if (text ~ /^\.[A-Z]+ /) {
        macro = substr(text, 2, index(text, " ") - 2)
        n = words(substr(text, index(text, " ") + 1), arg)
        text = ""
        for (i = 1; i <= n; i++) text = text ((i > 1 && length(macro) == 1) ? " " : "") arg[i]
      }
      gsub(/\\f[BIRP]/, "", text); gsub(/\\-/, "-", text)
      print text
    }' "$page"
}
page_options=$(page_tags OPTIONS | sort)
page_codes=$(page_tags "EXIT STATUS" | sort)
page_environment=$(page_tags ENVIRONMENT | sort)

status=0
if [ "$help_options" != "$page_options" ]; then
  echo "FAIL: the options of $program --help and of $page's OPTIONS differ (< --help, > page):"
  diff <(printf '%s\n' "$help_options") <(printf '%s\n' "$page_options") || true
  status=1
fi
[ -n "$help_options" ] || { echo "FAIL: no option found in $program --help"; status=1; }
if [ -n "$help_codes" ] && [ "$help_codes" != "$page_codes" ]; then
  echo "FAIL: the exit codes of $program --help and of $page's EXIT STATUS differ (< --help, > page):"
  diff <(printf '%s\n' "$help_codes") <(printf '%s\n' "$page_codes") || true
  status=1
fi
if [ -n "$help_environment" ] && [ "$help_environment" != "$page_environment" ]; then
  echo "FAIL: the variables of $program --help and of $page's ENVIRONMENT differ (< --help, > page):"
  diff <(printf '%s\n' "$help_environment") <(printf '%s\n' "$page_environment") || true
  status=1
fi
[ "$status" -ne 0 ] || echo "$program --help and $page agree: $(echo $help_options | tr '\n' ' ')"
exit "$status"
