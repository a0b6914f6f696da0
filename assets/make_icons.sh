#!/usr/bin/env bash
# Draws the viewer's icons (64 × 64 PNG, transparent) with ImageMagick into
# data/group2/files/. Run by hand after changing a drawing; the PNGs are
# committed so that building needs no ImageMagick.
set -euo pipefail
cd "$(dirname "$0")"
out=data/group2/files/resources/viewer
mkdir -p "$out" data/group2/files/icons
blue='#2f6fd6'; grey='#5a606a'; green='#2e9a4a'; red='#d04040'

icon() {  # name, colour, ImageMagick draw arguments...
  local name=$1 colour=$2; shift 2
  convert -size 64x64 xc:none -stroke "$colour" -fill "$colour" -strokewidth 6 "$@" \
    -define png:exclude-chunks=date,time -strip "PNG32:$out/$name"
}

arrow_left='polygon 10,32 32,10 32,24 54,24 54,40 32,40 32,54'
arrow_right='polygon 54,32 32,10 32,24 10,24 10,40 32,40 32,54'
icon menu-previous.png "$blue" -draw "$arrow_left"
icon menu-next.png "$blue" -draw "$arrow_right"
icon back-button "$grey" -draw "$arrow_left"
icon forward-button "$grey" -draw "$arrow_right"
icon menu-mark.png "$green" -fill none -draw "polyline 12,34 26,48 52,16"
icon menu-recover.png "$blue" -draw "polygon 32,50 14,30 26,30 26,10 38,10 38,30 50,30" -draw "line 10,56 54,56"
icon zoom-in.png "$grey" -fill none -draw "circle 26,26 26,8" -draw "line 39,39 56,56" -draw "line 17,26 35,26" -draw "line 26,17 26,35"
icon zoom-out.png "$grey" -fill none -draw "circle 26,26 26,8" -draw "line 39,39 56,56" -draw "line 17,26 35,26"
icon zoom-to-selection "$grey" -fill none -draw "circle 26,26 26,8" -draw "line 39,39 56,56" -strokewidth 3 -draw "rectangle 18,18 34,34"
icon fitPage-button "$grey" -fill none -draw "rectangle 14,6 50,58" -strokewidth 3 -draw "line 22,20 42,20" -draw "line 22,30 42,30" -draw "line 22,40 42,40"
icon fitPageOn-button "$blue" -fill none -draw "rectangle 14,6 50,58" -strokewidth 3 -draw "line 22,20 42,20" -draw "line 22,30 42,30" -draw "line 22,40 42,40"
icon fitWidth-button "$grey" -fill none -draw "rectangle 6,14 58,50" -draw "line 14,32 50,32" -strokewidth 4 -draw "polyline 20,24 12,32 20,40" -draw "polyline 44,24 52,32 44,40"
icon fitWidthOn-button "$blue" -fill none -draw "rectangle 6,14 58,50" -draw "line 14,32 50,32" -strokewidth 4 -draw "polyline 20,24 12,32 20,40" -draw "polyline 44,24 52,32 44,40"
icon menu-actual-size.png "$grey" -fill none -draw "rectangle 8,8 56,56" -strokewidth 1 -fill "$grey" -pointsize 26 -font DejaVu-Sans-Bold -draw "text 14,42 '1:1'"
icon menu-full-screen "$grey" -fill none -draw "polyline 8,24 8,8 24,8" -draw "polyline 40,8 56,8 56,24" -draw "polyline 56,40 56,56 40,56" -draw "polyline 24,56 8,56 8,40"
icon rotate-clockwise "$grey" -fill none -draw "path 'M 14,40 A 20,20 0 1 1 44,48'" -fill "$grey" -strokewidth 2 -draw "polygon 36,38 54,56 34,58"
icon rotate-counterclockwise "$grey" -fill none -draw "path 'M 50,40 A 20,20 0 1 0 20,48'" -fill "$grey" -strokewidth 2 -draw "polygon 28,38 10,56 30,58"
icon display-mode "$grey" -fill none -draw "rectangle 8,10 28,54" -draw "rectangle 36,10 56,54"
icon findNext-button "$grey" -fill none -draw "polyline 16,22 32,40 48,22"
icon findPrevious-button "$grey" -fill none -draw "polyline 16,42 32,24 48,42"
icon findSettings-button "$grey" -fill none -draw "circle 32,32 32,16" -strokewidth 8 -draw "line 32,4 32,12" -draw "line 32,52 32,60" -draw "line 4,32 12,32" -draw "line 52,32 60,32"
icon menu-exit.png "$red" -fill none -draw "line 14,14 50,50" -draw "line 50,14 14,50"
icon menu-locate.png "$grey" -fill none -draw "circle 32,32 32,12" -draw "line 32,2 32,18" -draw "line 32,46 32,62" -draw "line 2,32 18,32" -draw "line 46,32 62,32"
icon media-play.png "$grey" -draw "polygon 16,8 54,32 16,56"
icon media-pause.png "$grey" -draw "rectangle 14,8 26,56" -draw "rectangle 38,8 50,56"
icon media-stop.png "$grey" -draw "rectangle 12,12 52,52"
icon media-mute.png "$grey" -draw "polygon 6,24 18,24 32,10 32,54 18,40 6,40" -fill none -strokewidth 5 -draw "line 40,22 58,42" -draw "line 58,22 40,42"

# The window icon: a magnifier over a page.
convert -size 256x256 xc:none \
  -fill white -stroke '#3a4250' -strokewidth 10 -draw "roundrectangle 40,20 190,236 16,16" \
  -stroke '#9aa3b0' -strokewidth 8 -draw "line 70,70 160,70" -draw "line 70,100 160,100" -draw "line 70,130 120,130" \
  -fill 'rgba(47,111,214,0.25)' -stroke "$blue" -strokewidth 16 -draw "circle 150,160 150,105" \
  -strokewidth 26 -draw "line 190,200 236,246" \
  -define png:exclude-chunks=date,time -strip PNG32:data/group2/files/icons/quorlin-viewer_256.png
