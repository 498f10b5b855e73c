// Daemon frame encode + decode throughput at a few payload sizes, in frames
// per second and MB/s of frame bytes. The baseline is the protobuf runtime's
// own SerializeToString + ParseFromString of the same envelope, measured in
// the same run. Run by hand: bench_platform_frames [seconds per case]
//
// The table is printed twice: with the allocator's defaults, where every
// large frame lands on fresh pages from the kernel (on some virtual machines
// a page fault costs tens of microseconds and then dominates), and with the
// heap kept and reused, which shows the codec's own cost.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hosket_api/daemon_frame_v1.hpp"

using hosket_api::daemon_frame_v1::DaemonFrame;
using hosket_api::daemon_frame_v1::DaemonFrameCodec;
using Clock = std::chrono::steady_clock;

namespace {

struct Rate {
  double frames_per_s = 0;
  double mb_per_s = 0;
};

template <class Body>
Rate measure(double seconds, std::size_t frame_bytes, Body body) {
  std::size_t frames = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  auto now = start;
  do {
    for (int i = 0; i < 16; ++i) body();
    frames += 16;
    now = Clock::now();
  } while (now < until);
  const double elapsed = std::chrono::duration<double>(now - start).count();
  return Rate{frames / elapsed, frames * static_cast<double>(frame_bytes) / elapsed / 1e6};
}

volatile std::size_t sink = 0;

void run_table(double seconds) {
  const DaemonFrameCodec codec;
  std::printf("%-10s %14s %10s %14s %10s %7s\n", "payload", "frames/s", "MB/s", "base frames/s", "base MB/s",
              "ratio");
  for (std::size_t payload : {std::size_t{0}, std::size_t{64}, std::size_t{1024}, std::size_t{64 * 1024},
                              std::size_t{1024 * 1024}, std::size_t{8 * 1024 * 1024}}) {
    DaemonFrame frame;
    frame.envelope_version = 1;
    frame.payload_protocol = 0x56524E01;
    frame.payload.assign(payload, 'p');
    frame.request_id = 1;
    frame.traceparent = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
    const std::size_t frame_bytes = codec.encode(frame)->size();
    const double case_seconds = payload >= 1024 * 1024 ? seconds * 2 : seconds;

    const Rate ours = measure(case_seconds, frame_bytes, [&] {
      auto bytes = codec.encode(frame);
      auto back = codec.decode(*bytes);
      sink = sink + (*back)->consumed;
    });

    const auto backend = frame.to_backend();
    const Rate base = measure(case_seconds, frame_bytes, [&] {
      std::string out(5, '\0');
      out[0] = 1;
      std::string body = backend.SerializeAsString();
      const auto len = static_cast<std::uint32_t>(body.size());
      for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>(len >> (8 * i));
      out += body;
      velquist_protocol::broker::v1::Frame parsed;
      parsed.ParseFromArray(out.data() + 5, static_cast<int>(out.size() - 5));
      sink = sink + parsed.payload().size();
    });

    std::printf("%-10zu %14.0f %10.1f %14.0f %10.1f %7.2f\n", payload, ours.frames_per_s, ours.mb_per_s,
                base.frames_per_s, base.mb_per_s, ours.frames_per_s / base.frames_per_s);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
  std::printf("allocator defaults (large frames on fresh pages)\n");
  run_table(seconds);
  // Keep freed memory in the heap: no mmap for large blocks, no trimming.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  std::printf("\nheap kept and reused\n");
  run_table(seconds);
  return 0;
}
