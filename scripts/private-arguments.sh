# Sourced first by the scripts whose arguments go to a program: any local user can read a
# process's arguments for as long as it runs, and the set-up and build before the program can
# take minutes, so the arguments (a password among them) move into the environment, which only
# this user can read, and the script starts again without them. The program gets them back.
if [ $# -gt 0 ] && [ -z "${ORVO_SCRIPT_ARGUMENTS+set}" ]; then
  ORVO_SCRIPT_ARGUMENTS="$(printf '%q ' "$@")" exec bash "$0"
fi
# %q quotes each argument for the shell, so this gives back exactly the arguments given.
eval "set -- ${ORVO_SCRIPT_ARGUMENTS:-}"
unset ORVO_SCRIPT_ARGUMENTS
