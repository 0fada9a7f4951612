// Checks on the packets of an RTP reader, shared by its tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "lumora/rtp/packet.h"

namespace lumora {

// `frames` holds the packets of consecutive non-empty frames. Checks that sequence numbers run on
// without gaps across frames (modulo 2^16), that all packets of a frame share one timestamp and
// the next frame's is `advances[i]` later, that exactly the last packet of a frame has the marker,
// and that every packet has `pt` and `ssrc` and fits in `mtu` bytes.
inline void CheckRTPFrames(const std::vector<std::vector<rtp::Packet>>& frames,
                           const std::vector<uint32_t>& advances, int mtu, uint8_t pt,
                           uint32_t ssrc) {
  ASSERT_FALSE(frames.empty());
  ASSERT_GE(advances.size() + 1, frames.size());
  bool first = true;
  uint16_t nextSeq = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const std::vector<rtp::Packet>& f = frames[i];
    ASSERT_FALSE(f.empty()) << "frame " << i;
    if (i > 0) {
      EXPECT_EQ(static_cast<uint32_t>(f[0].Timestamp - frames[i - 1][0].Timestamp), advances[i - 1])
          << "frame " << i;
    }
    for (size_t j = 0; j < f.size(); ++j) {
      const rtp::Packet& p = f[j];
      if (!first) {
        EXPECT_EQ(p.SequenceNumber, nextSeq) << "frame " << i << " packet " << j;
      }
      first = false;
      nextSeq = static_cast<uint16_t>(p.SequenceNumber + 1);
      EXPECT_EQ(p.Timestamp, f[0].Timestamp) << "frame " << i << " packet " << j;
      EXPECT_EQ(p.Marker, j + 1 == f.size()) << "frame " << i << " packet " << j;
      EXPECT_EQ(p.PayloadType, pt);
      EXPECT_EQ(p.SSRC, ssrc);
      EXPECT_LE(p.MarshalSize(), static_cast<size_t>(mtu)) << "frame " << i << " packet " << j;
    }
  }
}

}  // namespace lumora
