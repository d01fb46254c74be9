#!/bin/sh
# An external scanner that answers clean once the file its first argument
# names exists, or after a minute at the latest.
i=0
while [ ! -e "$1" ] && [ "$i" -lt 600 ]; do
    sleep 0.1
    i=$((i + 1))
done
printf '%s' '{"def_time":0,"threat_found":"","scan_result_i":0}'
