#!/bin/sh
# An external scanner: prints its first argument and exits with its second.
printf '%s' "$1"
exit "$2"
