# Bash completion of trksetup, trkdump and mkimage, installed under each command's name.
# The options and what each takes come from the command's own --help, so the completion
# stays true to it: an option's value named FILE, CONF, IMAGE or OUT completes files, DIR
# directories (--drive L=DIR files too: a drive may be a disk image), L= the drive
# letters, a list a|b|c its words; other values (DOS paths, texts) complete nothing.

# The option lines of COMMAND --help, "OPTION VALUE" each (VALUE empty for a flag).
_trk_options() {
    local cmd=$1 line
    "$cmd" --help 2>/dev/null | while IFS= read -r line; do
        # An option's line starts with two blanks; its description's further lines with more.
        [[ $line =~ ^\ \ (-[a-zA-Z],\ )?(--[a-z][a-z0-9-]*)(.*)$ ]] || continue
        local name=${BASH_REMATCH[2]} rest=${BASH_REMATCH[3]} value=""
        [[ $rest =~ ^[=\ ]([^ ]+) ]] && value=${BASH_REMATCH[1]}
        printf '%s %s\n' "$name" "$value"
    done
}

# The candidates for the word CUR as the value of an option whose value is named VALUE.
_trk_values() {
    local value=$1 cur=$2
    case $value in
        L=*)
            if [[ $cur == ?=* ]]; then
                local letter=${cur:0:2}
                compgen -f -- "${cur:2}" | sed "s|^|$letter|"
            else
                compgen -W "A= B= C= D= E= F= G= H= I= J= K= L= M= N= O= P= Q= R= S= T= U= V= W= X= Y= Z=" -- "${cur^^}"
            fi ;;
        *'|'*) compgen -W "${value//|/ }" -- "$cur" ;;
        *DIR) compgen -d -- "$cur" ;;
        *FILE|*CONF|IMAGE*|OUT*) compgen -f -- "$cur" ;;
    esac
}

_trk_complete() {
    local cmd=${COMP_WORDS[0]}
    # The words as the command sees them: bash breaks at '=' and ':' too.
    local -a words
    read -r -a words <<<"${COMP_LINE:0:COMP_POINT}"
    [[ ${COMP_LINE:0:COMP_POINT} =~ [[:space:]]$ ]] && words+=("")
    local cur=${words[${#words[@]}-1]} prev=""
    (( ${#words[@]} > 1 )) && prev=${words[${#words[@]}-2]}
    local -A takes=()
    local name value
    while read -r name value; do takes[$name]=$value; done < <(_trk_options "$cmd")

    local -a found=()
    local nospace=""
    if [[ $cur == --*=* ]]; then
        name=${cur%%=*}
        mapfile -t found < <(_trk_values "${takes[$name]}" "${cur#*=}" | sed "s|^|$name=|")
    elif [[ -n $prev && -n ${takes[$prev]+set} && -n ${takes[$prev]} ]]; then
        mapfile -t found < <(_trk_values "${takes[$prev]}" "$cur")
        [[ ${takes[$prev]} == L=* && $cur != ?=* ]] && nospace=1
    elif [[ $cur == -* ]]; then
        mapfile -t found < <(compgen -W "${!takes[*]}" -- "$cur")
    elif [[ $cmd != *trksetup ]]; then
        mapfile -t found < <(compgen -f -- "$cur")  # FILE... and OUT
    fi
    # Each candidate as the tail of the word bash completes (after its last break).
    local bashcur=${COMP_WORDS[COMP_CWORD]}
    [[ $bashcur == "=" || $bashcur == ":" ]] && bashcur=""
    local head=${cur%"$bashcur"}
    COMPREPLY=()
    local candidate
    for candidate in "${found[@]}"; do COMPREPLY+=("${candidate#"$head"}"); done
    if [[ -n $nospace ]] && type compopt >/dev/null 2>&1; then compopt -o nospace 2>/dev/null; fi
    if (( ${#COMPREPLY[@]} == 1 )) && [[ -d ${found[0]#*=} && ${found[0]} != */ ]]; then
        type compopt >/dev/null 2>&1 && compopt -o nospace 2>/dev/null
        COMPREPLY[0]+=/
    fi
    return 0
}

complete -F _trk_complete trksetup trkdump mkimage
