#!/usr/bin/env bash
# Renders the site icons from the gear graphic 2699.svg of npm @twemoji/svg (CC-BY 4.0) into
# quorvel/app/root/assets: 8-bit RGBA PNGs of 16, 32, 180, 192 and 512 px and a favicon.ico with
# 16, 32 and 48 px 32-bit RGBA images. The results are committed; run this again only when the
# graphic changes. Needs node_modules (npm ci), rsvg-convert (librsvg2-bin) and icotool
# (icoutils).
set -euo pipefail
cd "$(dirname "$0")/.."

svg=node_modules/@twemoji/svg/2699.svg
out=quorvel/app/root/assets
[ -f "$svg" ] || { echo "icons.sh: $svg is missing; run npm ci first" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

render() {  # size file
  rsvg-convert --width "$1" --height "$1" --keep-aspect-ratio --format png "$svg" -o "$tmp/raw.png"
  # Force colour type 6 (RGBA) at 8 bits whatever the renderer chose.
  convert "$tmp/raw.png" -define png:color-type=6 -depth 8 -strip "PNG32:$2"
}

render 16 "$out/favicon-16x16.png"
render 32 "$out/favicon-32x32.png"
render 180 "$out/apple-touch-icon.png"
render 192 "$out/android-chrome-192x192.png"
render 512 "$out/android-chrome-512x512.png"

render 16 "$tmp/16.png"
render 32 "$tmp/32.png"
render 48 "$tmp/48.png"
icotool --create --output="$out/favicon.ico" "$tmp/16.png" "$tmp/32.png" "$tmp/48.png"

file "$out"/*.png "$out/favicon.ico"
