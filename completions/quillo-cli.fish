# fish completion for quillo-cli: the commands, -n and --json, and for `copy` the numbers of the
# newest entries with their previews, read from `quillo-cli history` when you press TAB.

# The words typed after quillo-cli, without the options -n N and --json (which may stand anywhere).
function __quillo_cli_arguments
    set -l words (commandline -opc)
    set -e words[1]
    while set -q words[1]
        switch $words[1]
            case -n
                set -e words[1]
            case --json
            case '*'
                echo -- $words[1]
        end
        set -e words[1]
    end
end

# True while the command line has no command yet.
function __quillo_cli_needs_command
    test (count (__quillo_cli_arguments)) -eq 0
end

# True when the command is `copy` and its index is still to come.
function __quillo_cli_copy_needs_index
    set -l rest (__quillo_cli_arguments)
    test (count $rest) -eq 1 -a "$rest[1]" = copy
end

# One "number<TAB>preview" per entry, newest first; the history's rows are number, date, app, preview.
function __quillo_cli_entries
    command quillo-cli history -n 100 2>/dev/null | string replace -r '^([0-9]+)\t[^\t]*\t[^\t]*\t' '$1\t'
end

complete -c quillo-cli -f
complete -c quillo-cli -n __quillo_cli_needs_command -a latest -d 'print the most recent selection'
complete -c quillo-cli -n __quillo_cli_needs_command -a history -d 'list recent selections, newest first'
complete -c quillo-cli -n __quillo_cli_needs_command -a search -d 'case-insensitive search in text and app name'
complete -c quillo-cli -n __quillo_cli_needs_command -a copy -d 'put the Nth newest entry on the clipboard'
complete -c quillo-cli -n __quillo_cli_needs_command -a add -d 'read stdin into the history'
complete -c quillo-cli -n __quillo_cli_needs_command -a help -d 'print the usage text'
complete -c quillo-cli -s n -x -d 'list at most N entries (default 20)'
complete -c quillo-cli -l json -d 'print a JSON array instead of rows'
complete -c quillo-cli -l help -d 'print the usage text'
complete -c quillo-cli -n __quillo_cli_copy_needs_index -k -x -a '(__quillo_cli_entries)'
