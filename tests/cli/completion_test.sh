#!/bin/bash
# The completion scripts of the built tool, asked as each shell asks them.
# Usage: completion_test.sh TOOL
set -u
tool=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir -p bin "raw data"
ln -s "$tool" bin/cellpost
PATH=$scratch/bin:$PATH
touch cell.csv other.log "raw data/x.csv"
failures=0

expect() {  # expect WHAT GOT WANTED
    if [ "$2" != "$3" ]; then
        printf 'FAILED: %s\n  got:    %s\n  wanted: %s\n' "$1" "$2" "$3"
        failures=$((failures + 1))
    fi
}

# bash: what the completion function puts into COMPREPLY for a command line
# whose last word is being completed.
cellpost completion bash >cellpost.bash || exit 1
bash_complete() {
    bash -c 'source ./cellpost.bash
             COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _cellpost
             [ ${#COMPREPLY[@]} -eq 0 ] || printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort | tr "\n" " "' bash "$@"
}
expect "bash: subcommands" "$(bash_complete cellpost '')" \
    "--help --version -V -h audit completion mend overview parameters run segments split "
expect "bash: a prefix" "$(bash_complete cellpost au)" "audit "
expect "bash: options of split" "$(bash_complete cellpost split --l)" "--lite --log "
expect "bash: the file of --log" "$(bash_complete cellpost run --log oth)" "other.log "
expect "bash: the directory of --output-dir" "$(bash_complete cellpost split --output-dir r)" "raw data "
expect "bash: positions" "$(bash_complete cellpost split -p a)" "auto "
expect "bash: files with spaces" "$(bash_complete cellpost audit 'raw')" "raw data "
expect "bash: the value of --jobs" "$(bash_complete cellpost audit -j '')" ""
expect "bash: shells" "$(bash_complete cellpost completion '')" "bash fish zsh "
expect "bash: measurement files after options" "$(bash_complete cellpost mend --quiet c)" "cell.csv cellpost.bash "

# fish: `complete -C` prints what fish would offer.
if command -v fish >/dev/null; then
    cellpost completion fish >cellpost.fish || exit 1
    fish_complete() {
        fish --no-config -c "source ./cellpost.fish; complete -C '$1'" | cut -f1 | LC_ALL=C sort | tr "\n" " "
    }
    expect "fish: subcommands" "$(fish_complete 'cellpost ')" "audit completion mend overview parameters run segments split "
    expect "fish: options of mend" "$(fish_complete 'cellpost mend --')" "--dry-run --help --json --log --quiet "
    expect "fish: shells" "$(fish_complete 'cellpost completion ')" "bash fish zsh "
    expect "fish: files" "$(fish_complete 'cellpost audit cell')" "cell.csv cellpost.bash cellpost.fish "
else
    echo "fish not found: its completion script is not tried"
fi

# zsh: the script parses and loads into the completion system.
if command -v zsh >/dev/null; then
    cellpost completion zsh >_cellpost || exit 1
    zsh -n _cellpost || { echo "FAILED: zsh cannot parse _cellpost"; failures=$((failures + 1)); }
    loaded=$(zsh -f -c 'fpath=($PWD $fpath); autoload -Uz compinit; compinit -u -D; print -r -- ${_comps[cellpost]}' 2>&1)
    expect "zsh: the function for cellpost" "$loaded" "_cellpost"
else
    echo "zsh not found: its completion script is not tried"
fi

[ "$failures" -eq 0 ]
