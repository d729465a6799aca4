# Sourced first by each shell script of scripts/, with its arguments:
#   . "$(dirname "$0")/lib/help.sh" "$@"
# -h or --help as the first argument prints the comment at the top of the
# script (what it does and how it is called) and ends it there, before it
# installs or builds anything.
case ${1:-} in
  -h|--help)
    sed -n '2,${/^#/!q;s/^# \{0,1\}//;p}' "$0"
    exit 0
    ;;
esac
