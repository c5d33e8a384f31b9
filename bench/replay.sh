# The time-to-Short benchmarks' default replay: 60 s of testsrc2 at 1280x720, 30 fps, with a
# tone, made once with FFmpeg into bench/.cache. Sourced with the bench folder as the working
# folder; sets `replay` to it unless it is set already.
replay="${replay:-$PWD/.cache/replay_720p_60s.mp4}"
if [ ! -s "$replay" ]; then
  mkdir -p "$(dirname "$replay")"
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1280x720:rate=30:duration=60 \
    -f lavfi -i sine=frequency=440:sample_rate=48000:duration=60 \
    -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k "$replay.tmp.mp4"
  mv "$replay.tmp.mp4" "$replay"
fi
