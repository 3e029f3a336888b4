#!/usr/bin/env bash
# romwrite-cli's bash completion, completing in a bash with bash-completion
# loaded as a user's interactive shell has it: the options are those of the
# program's --help (all of them, also ones added after the completion was
# written), --device takes the locations --list prints, --usbip the host
# names this machine knows, a FILE argument any file, the image .iic files
# and folders.
#   completion.sh ROMWRITE_CLI [COMPLETION_FILE]
# Without COMPLETION_FILE, bash-completion finds the installed one by the
# command's name, as it does for a user.
set -euo pipefail
cli=${1:?romwrite-cli} completion=${2:+$(readlink -f "$2")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The program as a user types it: by name, on the PATH. A simulated
# oscilloscope only, so that --list finds exactly one and touches no USB.
mkdir "$work/bin" "$work/files" "$work/files/old-images"
ln -s "$(readlink -f "$cli")" "$work/bin/romwrite-cli"
export PATH="$work/bin:$PATH" ROMWRITE_SIMULATE=$work/eeprom.bin ROMWRITE_LIBUSB=off ROMWRITE_USBIP=
touch "$work/files/new.iic" "$work/files/OLD.IIC" "$work/files/notes.txt"
# the host names bash knows, in place of /etc/hosts
printf '10.0.0.5 lab-pc lab-pc.example\n10.0.0.6 bench\n' >"$work/hosts"
export HOSTFILE=$work/hosts HOME=$work

# The expectations from --help itself, read apart from the completion: every
# word starting with a dash in the tag column.
long=$(romwrite-cli --help | awk 'match($0, /^ +/) && RLENGTH <= 8 && substr($0, RLENGTH + 1, 1) == "-" {
    tag = substr($0, RLENGTH + 1); sub(/  .*/, "", tag); gsub(/,/, " ", tag)
    for (i = 1; i <= split(tag, w, " "); i++) if (w[i] ~ /^--/) { sub(/\[=.*/, "", w[i]); print w[i] } }' | sort)
all=$( { echo "$long"; romwrite-cli --help | grep -oE '^ {1,8}-[A-Za-z]\b' | tr -d ' '; } | sort)
location=$(romwrite-cli --list | awk '{ print $2 }')
[ -n "$long" ] && [ -n "$location" ] || { echo "FAIL: nothing to compare with: --help or --list"; exit 1; }

cd "$work/files"
# What completing LINE (the cursor at its end) offers, one candidate a line,
# sorted; the same bash for every case, as one interactive shell.
completions=$(bash --norc --noprofile -s "$completion" 3<<'CASES' <<'SHELL'
# the lines completed
romwrite-cli --
romwrite-cli -
romwrite-cli --dev
romwrite-cli --device 
romwrite-cli --device=
romwrite-cli -d sim
romwrite-cli -d sim:
romwrite-cli --backup 
romwrite-cli --backup=n
romwrite-cli 
romwrite-cli --json -q 
romwrite-cli --info O
romwrite-cli --device sim:1 --no-verify old
romwrite-cli --wait 
romwrite-cli --usbip lab
romwrite-cli --usbip=be
CASES
# bash-completion is written for an interactive shell: no -e, -u or pipefail.
completion=$1
. /usr/share/bash-completion/bash_completion
if [ -n "$completion" ]; then
  . "$completion"
else
  _completion_loader romwrite-cli
fi
registration=$(complete -p romwrite-cli) || { echo "no completion for romwrite-cli"; exit 1; }
function=$(sed -n 's/.* -F \([^ ]*\) .*/\1/p' <<<"$registration")
while IFS= read -r line <&3; do
  [[ $line == \#* ]] && continue
  COMP_LINE=$line COMP_POINT=${#line}
  # Split as readline does (COMP_WORDBREAKS), keeping an empty last word.
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=('')
  if [[ ${COMP_WORDS[-1]} == *=* ]]; then
    word=${COMP_WORDS[-1]}; unset 'COMP_WORDS[-1]'
    COMP_WORDS+=("${word%%=*}" = "${word#*=}")
  fi
  if [[ ${COMP_WORDS[-1]} == *:* ]]; then
    word=${COMP_WORDS[-1]}; unset 'COMP_WORDS[-1]'
    COMP_WORDS+=("${word%%:*}" : "${word#*:}")
  fi
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "$function" romwrite-cli "${COMP_WORDS[-1]}" "${COMP_WORDS[-2]}"
  printf '%s\n' "== $line"
  printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort
done
SHELL
) || { echo "FAIL: the completion shell: $completions"; exit 1; }

# The candidates offered for LINE.
offered() { awk -v line="== $1" '$0 == line { inside = 1; next } /^== / { inside = 0 } inside' <<<"$completions"; }
status=0
expect() {
  local line=$1 want=$2 got
  got=$(offered "$line")
  if [ "$got" != "$want" ]; then
    echo "FAIL: completing '$line': (< expected, > offered)"
    diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") || true
    status=1
  fi
}
expect 'romwrite-cli --' "$long"
expect 'romwrite-cli -' "$all"
expect 'romwrite-cli --dev' "--device"
expect 'romwrite-cli --device ' "$location"
expect 'romwrite-cli --device=' "$location"
expect 'romwrite-cli -d sim' "$location"
expect 'romwrite-cli -d sim:' "${location#sim:}"           # after the colon, as readline inserts it
expect 'romwrite-cli --backup ' "$(printf '%s\n' OLD.IIC new.iic notes.txt old-images | sort)"
expect 'romwrite-cli --backup=n' "$(printf '%s\n' new.iic notes.txt | sort)"
expect 'romwrite-cli ' "$(printf '%s\n' OLD.IIC new.iic old-images | sort)"
expect 'romwrite-cli --json -q ' "$(printf '%s\n' OLD.IIC new.iic old-images | sort)"
expect 'romwrite-cli --info O' "OLD.IIC"
expect 'romwrite-cli --device sim:1 --no-verify old' "old-images"
# an optional value is joined (--wait=60): the next word is the image
expect 'romwrite-cli --wait ' "$(printf '%s\n' OLD.IIC new.iic old-images | sort)"
expect 'romwrite-cli --usbip lab' "$(printf '%s\n' lab-pc lab-pc.example)"
expect 'romwrite-cli --usbip=be' "bench"
[ "$status" -ne 0 ] || echo "romwrite-cli completes its $(wc -l <<<"$long") long options, locations and files"
exit "$status"
