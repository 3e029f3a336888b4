# bash completion for romwrite-cli. The options and what each one takes are
# read from `romwrite-cli --help` of the program being completed, so they
# are always that program's; --device completes the locations that
# `romwrite-cli --list` prints, --usbip the host names this machine knows,
# the image the .iic files.

_romwrite_cli()
{
    local cur prev words cword split
    _init_completion -s -n : || return

    local program=${words[0]}
    __expand_tilde_by_ref program

    # "  -d, --device LOCATION  text" and "      --all  text": an option's
    # names, then the name of its argument if it takes one ("HOST[:PORT]":
    # HOST).
    local line tag name argument
    local -a options=() devices=() hosts=() files=() values=()
    while IFS= read -r line; do
        [[ $line =~ ^\ {1,8}(-[^ ].*) ]] || continue
        tag=${BASH_REMATCH[1]%%  *}
        argument=
        # "--wait[=SECONDS]": the value is optional and joined, never the next word
        if [[ $tag =~ ^(.*[^ ])\[=[A-Z][A-Z_]*\]$ ]]; then
            tag=${BASH_REMATCH[1]}
        elif [[ $tag =~ ^(.*[^ ])[\ =]\[?([A-Z][A-Z_]*)(\[:[A-Z]+\])?\]?$ ]]; then
            tag=${BASH_REMATCH[1]} argument=${BASH_REMATCH[2]}
        fi
        for name in ${tag//,/ }; do
            options+=("$name")
            case $argument in
                '') ;;
                LOCATION) devices+=("$name") ;;
                HOST) hosts+=("$name") ;;
                *FILE* | *DIR* | IMAGE | PATH) files+=("$name") ;;
                *) values+=("$name") ;;
            esac
        done
    done < <("$program" --help 2>/dev/null)

    local is=" ${devices[*]} "
    if [[ $is == *" $prev "* ]]; then
        COMPREPLY=($(compgen -W "$("$program" --list 2>/dev/null | awk '{ print $2 }')" -- "$cur"))
        __ltrim_colon_completions "$cur"
        return
    fi
    is=" ${hosts[*]} "
    if [[ $is == *" $prev "* ]]; then
        _known_hosts_real -- "$cur"
        return
    fi
    is=" ${files[*]} "
    if [[ $is == *" $prev "* ]]; then
        _filedir
        return
    fi
    is=" ${values[*]} "
    [[ $is == *" $prev "* ]] && return
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "${options[*]}" -- "$cur"))
        return
    fi
    _filedir iic
} &&
    complete -F _romwrite_cli romwrite-cli

# ex: filetype=sh
