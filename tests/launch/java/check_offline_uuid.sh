#!/usr/bin/env bash
# Compares the launcher's offline player UUIDs with Java's
# UUID.nameUUIDFromBytes over a list of names.
# Usage: check_offline_uuid.sh LAUNCH_DUMP JAVAC JAVA NAMES_FILE WORK_DIR
set -euo pipefail
dump=$1 javac=$2 java=$3 names=$4 work=$5
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work" && mkdir -p "$work"
"$javac" -d "$work" "$here/OfflineUuid.java"
"$java" -cp "$work" OfflineUuid "$names" >"$work/java.txt"
"$dump" uuid "$names" >"$work/launcher.txt"
count=$(wc -l <"$work/java.txt")
if [ "$count" -lt 5 ]; then
  echo "only $count names were compared" >&2
  exit 1
fi
diff -u "$work/java.txt" "$work/launcher.txt"
echo "offline UUIDs match Java for $count names"
