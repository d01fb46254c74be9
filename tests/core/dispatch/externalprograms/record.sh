#!/bin/sh
# An external action: copies its standard input to the file its first
# argument names, its arguments one a line beside it ("<file>.args"), and
# exits with its second argument.
cat > "$1"
printf '%s\n' "$@" > "$1.args"
exit "$2"
