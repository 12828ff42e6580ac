// Small media files made by the system's ffmpeg for the player and the converter: a sound, a
// playable video, a longer H.264 video, a film of 30 seconds, a sound in an MP4 box and a file
// that is no media at all.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

export function makeMedia(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const ffmpeg = (...args) => execFileSync("ffmpeg", ["-v", "error", "-y", ...args], { stdio: ["ignore", "ignore", "inherit"] });
  const files = {
    song: path.join(folder, "Song.mp3"),
    clip: path.join(folder, "Clip.webm"),
    movie: path.join(folder, "Movie.mp4"),
    long: path.join(folder, "Long.webm"),
    quiet: path.join(folder, "Quiet.m4a"),
    broken: path.join(folder, "Broken.mp4"),
  };
  ffmpeg("-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-b:a", "64k", files.song);
  ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x180:rate=15:duration=2", "-f", "lavfi", "-i", "sine=duration=2",
         "-c:v", "libvpx", "-deadline", "realtime", "-b:v", "200k", "-c:a", "libopus", files.clip);
  ffmpeg("-f", "lavfi", "-i", "testsrc=size=320x180:rate=15:duration=4", "-f", "lavfi", "-i", "sine=duration=4",
         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", files.movie);
  ffmpeg("-f", "lavfi", "-i", "testsrc=size=160x90:rate=5:duration=30", "-c:v", "libvpx", "-deadline", "realtime", "-b:v", "50k", files.long);
  ffmpeg("-f", "lavfi", "-i", "sine=frequency=220:duration=1", "-c:a", "aac", files.quiet);
  fs.writeFileSync(files.broken, Buffer.alloc(4096, 7));
  return files;
}
