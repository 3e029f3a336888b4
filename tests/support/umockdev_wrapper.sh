#!/bin/sh
# Runs a test program with umockdev's preload library in front. Under
# AddressSanitizer the preload comes before ASan's runtime, which ASan
# refuses unless told not to check the link order.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
export ASAN_OPTIONS
exec umockdev-wrapper "$@"
