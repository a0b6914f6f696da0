#!/usr/bin/env bash
# Makes files of the catalogue's types at realistic sizes with the tools
# that write them, from real pictures, sounds and texts of this machine,
# for closing.py to measure how the formats look inside (empty sectors,
# sectors ending in zeros, starts of other types within them):
#   data/filetypes/corpus.sh DIR
# Missing tools only leave their files out.
set -uo pipefail
out=${1:?usage: corpus.sh DIR}
mkdir -p "$out"
cd "$out" || exit 1
export TZ=UTC LC_ALL=C
have() { command -v "$1" >/dev/null; }
q() { "$@" >/dev/null 2>&1 || echo "corpus: failed: $*" >&2; }

photo=$(find /usr/share -name '*.jpg' -size +300k 2>/dev/null | sort | head -1)
text=/usr/share/common-licenses/GPL-3
html=$(find /usr/share/doc -name '*.html' -size +60k 2>/dev/null | sort | head -1)
prog=/usr/bin/cmake
[ -f "$prog" ] || prog=/bin/bash

if have convert && [ -n "$photo" ]; then
  convert "$photo" -resize 1024x768 base.png
  for ext in bmp tif psd pcx sgi sun xwd ppm pgm pbm xpm gif jpg png ico pict; do
    case $ext in
      ico) q convert base.png -resize 256x256 "picture.$ext" ;;
      xpm | gif) q convert base.png -resize 320x240 "picture.$ext" ;;
      *) q convert base.png "picture.$ext" ;;
    esac
  done
  q convert base.png -compress none picture_raw.tif
  q convert base.png -compress lzw picture_lzw.tif
  q convert base.png -compress rle picture_rle.bmp
  rm -f base.png
fi

if have ffmpeg; then
  ff() { q ffmpeg -hide_banner -loglevel error -y "$@"; }
  av=(-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=f=440:sample_rate=44100 -t 20)
  ff "${av[@]}" -c:v libx264 -c:a aac video.mp4
  ff "${av[@]}" -c:v libx264 -c:a aac video.mov
  ff "${av[@]}" -c:v mpeg4 -c:a mp3 video.avi
  ff "${av[@]}" -c:v libx264 -c:a aac video.mkv
  ff "${av[@]}" -c:v flv -c:a mp3 video.flv
  ff "${av[@]}" -c:v mpeg2video -c:a mp2 video.mpg
  ff "${av[@]}" -c:v mpeg2video -c:a mp2 -f mpegts video.mts
  ff "${av[@]}" -c:v wmv2 -c:a wmav2 video.wmv
  ff "${av[@]}" -c:v flv -c:a mp3 -f swf video.swf
  ff "${av[@]}" -c:v libx264 -c:a aac video.3gp
  au=(-f lavfi -i "sine=f=440:sample_rate=44100,volume=0.5" -t 60)
  ff "${au[@]}" -c:a libmp3lame sound.mp3
  ff "${au[@]}" -c:a libvorbis sound.ogg
  ff "${au[@]}" -c:a flac sound.flac
  ff "${au[@]}" -c:a wmav2 sound.wma
  ff "${au[@]}" -c:a mp2 sound.mp2
  ff "${au[@]}" -c:a pcm_s16le sound.wav
  ff "${au[@]}" -c:a pcm_s16be sound.aif
  ff "${au[@]}" -c:a pcm_mulaw sound.au
  ff "${au[@]}" -c:a aac sound.m4a
fi

if have soffice && [ -n "$html" ]; then
  cp "$html" doc.html
  q soffice --headless --convert-to odt doc.html
  for fmt in doc docx rtf pdf; do q soffice --headless --convert-to "$fmt" doc.odt; done
  have gs && q gs -q -sDEVICE=ps2write -o doc.ps doc.pdf
  printf 'a,b,c\n' > sheet.csv
  for i in $(seq 1 3000); do printf '%d,%d,row %d\n' "$i" $((i * i)) "$i"; done >> sheet.csv
  for fmt in xls xlsx ods; do q soffice --headless --convert-to "$fmt" sheet.csv; done
  rm -f doc.html sheet.csv
fi

cat "$text" "$prog" > mixed.bin
have gzip && q sh -c 'gzip -9c mixed.bin > mixed.bin.gz'
have bzip2 && q sh -c 'bzip2 -9c mixed.bin > mixed.bin.bz2'
have xz && q sh -c 'xz -9c mixed.bin > mixed.bin.xz'
have 7z && q 7z a -bd mixed.7z mixed.bin
have zip && q zip -q mixed.zip mixed.bin "$text" && q zip -q -0 stored.zip mixed.bin "$photo"
have tar && q tar cf mixed.tar mixed.bin "$text" ${photo:+"$photo"}
have ar && q ar rc mixed.a "$prog" "$text"
rm -f mixed.bin
exit 0
