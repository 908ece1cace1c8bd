# Sourced first by the scripts whose arguments go to a program: any local user can read a
# process's arguments for as long as it runs, and the set-up and build before the program can
# take minutes, so the arguments (a password among them) move into the environment, which only
# this user can read, and the script starts again without them. The program gets them back.
#
# The environment carries them only from a process to itself, across exec: they are taken only
# when ORVO_SCRIPT_ARGUMENTS_OWNER names this very process by its id and start time, which exec
# keeps and no other process shares. Variables of those names that came from anywhere else are
# dropped, and the arguments given on the command line are used.
#
# Nothing here starts a process: a forked shell would show this one's command line.

# Sets orvo_process_identity to "<id> <start time>" of this process.
orvo_identify_process() {
  local stat
  local -a fields
  read -r stat </proc/$$/stat
  # The fields after the name, which may itself hold spaces and parentheses; the start time is
  # the 22nd field of the line.
  read -r -a fields <<<"${stat##*) }"
  orvo_process_identity="$$ ${fields[19]}"
}

# Runs `bash <script>` in this process's place, handing it the arguments after <script> through
# the environment.
exec_with_private_arguments() {
  local script="$1"
  shift
  local quoted=""
  # %q quotes each argument for the shell, so that the eval below gives back exactly these.
  [ $# -eq 0 ] || printf -v quoted '%q ' "$@"
  orvo_identify_process
  ORVO_SCRIPT_ARGUMENTS="$quoted" ORVO_SCRIPT_ARGUMENTS_OWNER="$orvo_process_identity" \
    exec bash "$script"
}

orvo_identify_process
if [ "${ORVO_SCRIPT_ARGUMENTS_OWNER:-}" = "$orvo_process_identity" ]; then
  eval "set -- ${ORVO_SCRIPT_ARGUMENTS:-}"
  unset ORVO_SCRIPT_ARGUMENTS ORVO_SCRIPT_ARGUMENTS_OWNER
else
  unset ORVO_SCRIPT_ARGUMENTS ORVO_SCRIPT_ARGUMENTS_OWNER
  if [ $# -gt 0 ]; then exec_with_private_arguments "$0" "$@"; fi
fi
