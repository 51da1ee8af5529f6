# bash completion for tresyn                                -*- shell-script -*-
#
# Switches with their lines of the help text, a directory after -d, a number
# of worker threads after -j, file names elsewhere (after @ too, for a
# response file). Every switch comes before the first file, so after a file
# or -- only file names are offered.

# One line per switch, in the help text's order: switch|argument|help.
_tresyn_switch_list()
{
    cat <<'EOF'
-a||Archive: links as links, empty directories, directory times (extension)
-c||Compare contents
-C||Preserve current tree
-d|dest|Set destination to drv/dir
-D||Debug
-e|pattern|Leave out files and directories matching pattern (extension)
-F||Flatten tree
-h||Help
-j|n|Use n worker threads (extension)
-k||Never overwrite inconsistent files
-l||List only: show what a run would do, change nothing (extension)
-m||Create directories without prompting
-n||Never create directories
-p||Prompt
-q||Quiet: no line for a file found OK (extension)
-r||Recurse sub-directories
-R||Preserve relative tree
-u||Update existing files only
-v||Verbose, repeat for more verbosity
-x||Overwrite read-only files without prompting
-z||Overwrite inconsistent files without prompting
-?||Help
--help||Help
--version||Version and copyright notice
EOF
}

# The switch letter of a switch word whose argument is the next word, or
# nothing: in -rj the j takes the next word, in -j4 or -r it is none.
_tresyn_argument_of()
{
    local word=$1 i letter
    [[ $word == --* ]] && return
    for ((i = 1; i < ${#word}; i++)); do
        letter=${word:i:1}
        if [[ $letter == [dej] ]]; then
            ((i == ${#word} - 1)) && printf %s "$letter"
            return
        fi
    done
}

_tresyn_files()
{
    if declare -F _filedir >/dev/null; then
        _filedir "$@"
    else
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen "${1:--f}" -- "$cur")
    fi
}

_tresyn()
{
    local cur words cword
    if declare -F _get_comp_words_by_ref >/dev/null; then
        # A drive letter's colon stays part of its word.
        _get_comp_words_by_ref -n : cur words cword
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${COMP_WORDS[COMP_CWORD]}
    fi
    COMPREPLY=()

    local i word want="" switches=1
    for ((i = 1; i < cword; i++)); do
        word=${words[i]}
        if [[ -n $want ]]; then
            want=""
        elif ((switches)) && [[ $word == -?* ]]; then
            if [[ $word == -- ]]; then
                switches=0
            else
                want=$(_tresyn_argument_of "$word")
            fi
        else
            switches=0
        fi
    done

    case $want in
    d)
        _tresyn_files -d
        return
        ;;
    j)
        local n
        n=$(nproc 2>/dev/null) || n=9
        ((n > 256)) && n=256
        mapfile -t COMPREPLY < <(compgen -W "$(seq 1 "$n")" -- "$cur")
        compopt -o nosort 2>/dev/null
        return
        ;;
    e)
        return # a pattern: nothing to offer
        ;;
    esac

    if ((switches)) && [[ $cur == -* ]]; then
        local name arg text matches=()
        while IFS='|' read -r name arg text; do
            [[ $name == "$cur"* ]] && matches+=("$name|$arg|$text")
        done < <(_tresyn_switch_list)
        if ((${#matches[@]} == 1)); then
            # The switch alone goes onto the command line.
            printf -v 'COMPREPLY[0]' %q "${matches[0]%%|*}"
        else
            # Shown as a list, one switch with its help on a line.
            local entry
            for entry in "${matches[@]}"; do
                IFS='|' read -r name arg text <<<"$entry"
                COMPREPLY+=("$(printf '%-11s %s' "$name${arg:+ $arg}" "$text")")
            done
            compopt -o nosort 2>/dev/null
        fi
        return
    fi

    if [[ $cur == @* ]]; then
        local at=${cur%%[!@]*}
        local rest=${cur#"$at"}
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -P "$at" -- "$rest")
        return
    fi

    _tresyn_files
    declare -F __ltrim_colon_completions >/dev/null && __ltrim_colon_completions "$cur"
    return 0
}
complete -F _tresyn tresyn
