#!/bin/sh
# Runs a program on this (private) session bus with the login keyring of
# $XDG_DATA_HOME/keyrings unlocked, created on the first run.
set -e
eval "$(printf %s "$KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_CONTROL
unset KEYRING_PASSWORD
exec "$@"
