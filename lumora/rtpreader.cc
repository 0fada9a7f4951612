#include "lumora/rtpreader.h"

#include <span>

#include "lumora/pkg/io/reader.h"

namespace lumora {

namespace {

struct rtpState {
  codec::ReadCloserPtr encoder;
  rtp::PacketizerPtr packetizer;
  samplerFunc sample;
  std::function<void(Error)> onError;
  Error failed;  // the error that ended the reader
  bool closed = false;
};

RTPReadResult readRTP(rtpState& s) {
  if (s.failed) return {{}, NoRelease, s.failed};
  if (s.closed) return {{}, NoRelease, io::ErrEOF};
  codec::ReadResult unit = s.encoder->Read();
  if (unit.err) {
    s.failed = unit.err;
    (void)s.encoder->Close();
    if (s.onError) s.onError(unit.err);
    return {{}, NoRelease, std::move(unit.err)};
  }
  const uint32_t samples = s.sample();
  std::vector<rtp::Packet> packets =
      s.packetizer->Packetize(std::span<const uint8_t>(unit.value), samples);
  if (unit.release) unit.release();
  return {std::move(packets), NoRelease, {}};
}

}  // namespace

RTPReadCloserPtr newRTPReadCloser(codec::ReadCloserPtr encoder, rtp::PacketizerPtr packetizer,
                                  samplerFunc sample, std::function<void(Error)> onError) {
  auto s = std::make_shared<rtpState>();
  s->encoder = std::move(encoder);
  s->packetizer = std::move(packetizer);
  s->sample = std::move(sample);
  s->onError = std::move(onError);
  return std::make_shared<rtpReadCloserImpl>([s] { return readRTP(*s); },
                                             [s] {
                                               s->closed = true;
                                               return s->encoder->Close();
                                             });
}

}  // namespace lumora
