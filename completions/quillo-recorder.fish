# fish completion for quillo-recorder: its commands forget, pause, resume and status, and the
# options of a recording run; nothing where a value is a number, a duration or a name.

# True while the word being completed is the first after quillo-recorder, where a command stands.
function __quillo_recorder_first
    test (count (commandline -opc)) -eq 1
end

# True on a recording run: the line is past its first word, which is no command.
function __quillo_recorder_recording
    set -l words (commandline -opc)
    set -q words[2]; and not contains -- $words[2] forget pause resume status --help -h
end

# True right after `forget`, where --matching or --all may stand.
function __quillo_recorder_forget_alone
    set -l words (commandline -opc)
    test (count $words) -eq 2 -a "$words[2]" = forget
end

complete -c quillo-recorder -f
complete -c quillo-recorder -n __quillo_recorder_first -a forget -d 'remove entries from the history for good'
complete -c quillo-recorder -n __quillo_recorder_first -a pause -d 'record nothing until resumed, or for a duration'
complete -c quillo-recorder -n __quillo_recorder_first -a resume -d 'record again'
complete -c quillo-recorder -n __quillo_recorder_first -a status -d 'say whether this display is recorded or paused'
set -l recording '__quillo_recorder_first; or __quillo_recorder_recording'
complete -c quillo-recorder -n $recording -l max-size -x -d 'record no text larger than this'
complete -c quillo-recorder -n $recording -l max-entries -x -d 'remove the oldest entries beyond this many'
complete -c quillo-recorder -n $recording -l max-age -x -d 'remove entries older than this many days'
complete -c quillo-recorder -n $recording -l primary -d 'record the primary selection too'
complete -c quillo-recorder -n $recording -l no-keep -d 'leave the clipboard empty when its application quits'
complete -c quillo-recorder -n $recording -l ignore-app -x -d 'never record the selections of this application'
complete -c quillo-recorder -n $recording -l help -d 'print the usage text'
complete -c quillo-recorder -n __quillo_recorder_forget_alone -l matching -x -d 'remove every entry this search finds'
complete -c quillo-recorder -n __quillo_recorder_forget_alone -l all -d 'empty the history'
