#!/bin/sh
# Makes frame_stream_rotated.mp4: 11 frames of a 64x48 test pattern, H.264 at
# 30 fps, whose video stream records a display rotation that PyAV reports as
# 90 degrees counter-clockwise. Run from this folder with the ffmpeg tool.
set -e
out=frame_stream_rotated.mp4
ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=30:duration=0.34 \
    -c:v libx264 -preset ultrafast -crf 30 -pix_fmt yuv420p -an plain.mp4
if ffmpeg -hide_banner -h full 2>/dev/null | grep -q display_rotation; then
    ffmpeg -v error -y -display_rotation 90 -i plain.mp4 -c copy "$out"
else
    # ffmpeg 5 sets the display matrix from the stream's "rotate" tag on remuxing.
    ffmpeg -v error -y -i plain.mp4 -c copy -metadata:s:v:0 rotate=90 "$out"
fi
rm plain.mp4
