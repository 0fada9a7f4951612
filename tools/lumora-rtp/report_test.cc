/*
 * Drives the key frame gate and the sender report with time points handed in as arguments, so
 * windows and half seconds pass without sleeping. The gate's steps form one sequence, each relying
 * on the state left by the one before. The report is built as wire bytes, then parsed again by the
 * RTP library and compared field by field.
 */
#include "tools/lumora-rtp/report.h"

#include <gtest/gtest.h>

#include <chrono>

#include "lumora/rtp/rtcp.h"

namespace lumora::rtptool {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(KeyFrameGate, OneKeyFrameAWindowAndNoRequestLost) {
  KeyFrameGate gate(300ms);
  const Clock::time_point t0{};
  EXPECT_FALSE(gate.Due(t0));
  EXPECT_FALSE(gate.NextDue());
  gate.Request();
  EXPECT_LE(gate.NextDue(), t0);
  EXPECT_TRUE(gate.Due(t0));  // the first at once
  EXPECT_FALSE(gate.Due(t0 + 1ms));
  // Requests within the window are one, served when it ends.
  gate.Request();
  gate.Request();
  EXPECT_EQ(gate.NextDue(), t0 + 300ms);
  EXPECT_FALSE(gate.Due(t0 + 299ms));
  EXPECT_TRUE(gate.Due(t0 + 300ms));
  // The window is long over here, but the request was taken at 300 ms, so an elapsed window alone
  // forces nothing.
  EXPECT_FALSE(gate.Due(t0 + 900ms));
  // Long after: at once again.
  gate.Request();
  EXPECT_TRUE(gate.Due(t0 + 5s));
}

TEST(StreamReport, ReportsWhatWasSentAtTheStreamsClock) {
  StreamReport r(90000, "cname");
  const Clock::time_point t0 = Clock::now();
  const auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  EXPECT_FALSE(r.Report(wall, t0));
  // The timestamp starts 256 ticks below the 32-bit wrap, so the 45000 ticks of half a second
  // carry it past zero, to 44744.
  r.Sent(42, 0xFFFFFF00u, 1000, t0);
  r.Sent(42, 0xFFFFFF00u, 200, t0);
  auto wire = r.Report(wall + 500ms, t0 + 500ms, true);
  ASSERT_TRUE(wire);
  auto parts = rtp::UnmarshalRTCP(*wire);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 3u);
  const auto& sr = std::get<rtp::SenderReport>((*parts)[0]);
  EXPECT_EQ(sr.SSRC, 42u);
  EXPECT_EQ(sr.PacketCount, 2u);
  EXPECT_EQ(sr.OctetCount, 1200u);
  // Half a second after the last packet, at 90 kHz, wrapping.
  EXPECT_EQ(sr.RTPTime, 0xFFFFFF00u + 45000u);
  // 2'208'988'800 is the number of seconds from 1900 to 1970; the seconds fill the upper 32 bits,
  // and the half second is 2^31 in the lower ones.
  EXPECT_EQ(sr.NTPTime, (uint64_t{1'700'000'000 + 2'208'988'800ULL} << 32) + (1ull << 31));
  EXPECT_EQ(std::get<rtp::SourceDescription>((*parts)[1]).Chunks.at(0).Items.at(0).Text, "cname");
  EXPECT_EQ(std::get<rtp::Goodbye>((*parts)[2]).Sources, std::vector<uint32_t>{42});
}

}  // namespace
}  // namespace lumora::rtptool
