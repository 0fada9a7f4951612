// Packetizing and marshalling one 100 KB H.264 IDR access unit at MTU 1200, beside memcpy of the
// same bytes. Run with --benchmark_repetitions=N (and --benchmark_enable_random_interleaving=true
// on a busy machine); compare bytes_per_second with the two references: BM_MemcpyReference copies
// the whole unit into a buffer of its own size, BM_MemcpyReusedReference copies the same bytes
// one packet's payload at a time into one reused buffer of MTU bytes, which is what the copy-free
// paths write. BM_EachPacketViewMarshalToReused is the way to send (packets lent one at a time and
// written as they come); BM_PacketizeViewsMarshalToReused collects them first. BM_ScanAlone is the
// start-code scan's share. The process has one thread, so the C++ library counts references
// without atomic instructions: in a program with threads the collecting path pays more.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "lumora/rtp/codecs/h264.h"
#include "lumora/rtp/codecs/h264_scan.h"
#include "lumora/rtp/packetizer.h"
#include "lumora/rtp/sequencer.h"

namespace {

namespace rtp = lumora::rtp;

using Bytes = std::vector<uint8_t>;
constexpr size_t kUnitSize = 100 * 1024;
constexpr int kMTU = 1200;

// SPS, PPS and one IDR slice filling the rest, slice bytes random and free of start codes.
const Bytes& idrUnit() {
  static const Bytes unit = [] {
    Bytes u = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1F, 0xE9, 0x40, 0x50, 0x1E, 0xC8,
               0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80, 0,    0,    0,    1,    0x65};
    std::mt19937 rng(1);
    while (u.size() < kUnitSize) u.push_back(static_cast<uint8_t>(rng() % 255 + 1));
    return u;
  }();
  return unit;
}

rtp::PacketizerPtr newPacketizer() {
  return rtp::NewPacketizer(kMTU, 102, 0x1234, std::make_shared<rtp::codecs::H264Payloader>(),
                            rtp::NewRandomSequencer(), 90000);
}

// Each packet into a fresh buffer of its own, as handed to a socket or an SRTP context.
void BM_PacketizeMarshal(benchmark::State& state) {
  const Bytes& unit = idrUnit();
  rtp::PacketizerPtr p = newPacketizer();
  for (auto _ : state) {
    std::vector<rtp::Packet> packets = p->Packetize(unit, 3000);
    for (const rtp::Packet& pkt : packets) {
      auto wire = pkt.Marshal();
      benchmark::DoNotOptimize(wire->data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_PacketizeMarshal);

// All packets written one after the other into one reused send buffer.
void BM_PacketizeMarshalTo(benchmark::State& state) {
  const Bytes& unit = idrUnit();
  rtp::PacketizerPtr p = newPacketizer();
  Bytes out(2 * kUnitSize);
  for (auto _ : state) {
    std::vector<rtp::Packet> packets = p->Packetize(unit, 3000);
    size_t off = 0;
    for (rtp::Packet& pkt : packets) {
      auto n = pkt.MarshalTo(std::span(out).subspan(off));
      off += *n;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_PacketizeMarshalTo);

// The copy-free path: payloads view the unit, and each packet is written into one send buffer
// that is reused for every packet, as a socket send or an SRTP context in place would take it.
void BM_PacketizeViewsMarshalToReused(benchmark::State& state) {
  auto unit = std::make_shared<const Bytes>(idrUnit());
  rtp::PacketizerPtr p = newPacketizer();
  Bytes wire(kMTU);
  for (auto _ : state) {
    std::vector<rtp::PacketView> packets = p->PacketizeViews(unit, 3000);
    for (const rtp::PacketView& pkt : packets) {
      auto n = pkt.MarshalTo(wire);
      benchmark::DoNotOptimize(wire.data());
      benchmark::DoNotOptimize(n);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit->size()));
}
BENCHMARK(BM_PacketizeViewsMarshalToReused);

// The same packets handed out one at a time and written, each as it comes, into one reused send
// buffer: the payloads borrow the unit, and each run of packets is written while its bytes are
// still in the cache from the scan.
void BM_EachPacketViewMarshalToReused(benchmark::State& state) {
  auto unit = std::make_shared<const Bytes>(idrUnit());
  rtp::PacketizerPtr p = newPacketizer();
  struct send final : rtp::PacketViewSink {
    Bytes wire = Bytes(kMTU);
    void operator()(const rtp::PacketView& pkt) override {
      auto n = pkt.MarshalTo(wire);
      benchmark::DoNotOptimize(wire.data());
      benchmark::DoNotOptimize(n);
      benchmark::ClobberMemory();
    }
  } sink;
  for (auto _ : state) p->EachPacketView(unit, 3000, sink);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit->size()));
}
BENCHMARK(BM_EachPacketViewMarshalToReused);

// The payloader's views alone: the start-code scan and one view per payload.
void BM_PayloadViewsAlone(benchmark::State& state) {
  auto unit = std::make_shared<const Bytes>(idrUnit());
  rtp::codecs::H264Payloader payloader;
  for (auto _ : state) {
    std::vector<rtp::PayloadView> views = payloader.PayloadViews(kMTU - 12, unit);
    benchmark::DoNotOptimize(views.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit->size()));
}
BENCHMARK(BM_PayloadViewsAlone);

// Packetizing alone: the payloader's scan and copy.
void BM_Packetize(benchmark::State& state) {
  const Bytes& unit = idrUnit();
  rtp::PacketizerPtr p = newPacketizer();
  for (auto _ : state) {
    std::vector<rtp::Packet> packets = p->Packetize(unit, 3000);
    benchmark::DoNotOptimize(packets.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_Packetize);

// The floor of any packetizer whose payloads own their bytes and whose packets are marshalled into
// fresh buffers: per packet, one allocation and copy for the payload and one for the wire bytes,
// with no scan, no header and no numbering.
void BM_TwoCopiesPerPacketFloor(benchmark::State& state) {
  const Bytes& unit = idrUnit();
  constexpr size_t kPiece = kMTU - 12 - 2;
  for (auto _ : state) {
    std::vector<Bytes> payloads;
    payloads.reserve(unit.size() / kPiece + 1);
    for (size_t off = 0; off < unit.size(); off += kPiece) {
      const size_t n = std::min(kPiece, unit.size() - off);
      Bytes& p = payloads.emplace_back();
      p.reserve(2 + n);
      p.resize(2);
      p.insert(p.end(), unit.begin() + static_cast<ptrdiff_t>(off),
               unit.begin() + static_cast<ptrdiff_t>(off + n));
    }
    for (const Bytes& p : payloads) {
      Bytes wire;
      wire.reserve(12 + p.size());
      wire.resize(12);
      wire.insert(wire.end(), p.begin(), p.end());
      benchmark::DoNotOptimize(wire.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_TwoCopiesPerPacketFloor);

// The start-code scan's vector skip over the whole unit, as the payloader runs it.
void BM_ScanAlone(benchmark::State& state) {
  const Bytes& unit = idrUnit();
  const rtp::codecs::internal::SkipFunc skip = rtp::codecs::internal::bestSkipper();
  for (auto _ : state) {
    size_t at = skip(unit.data(), 30, unit.size());
    benchmark::DoNotOptimize(at);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_ScanAlone);

// The same bytes copied, one packet's worth at a time, into one reused buffer of MTU bytes: what
// the copy-free path writes, without the scan, the headers or the views.
void BM_MemcpyReusedReference(benchmark::State& state) {
  const Bytes& unit = idrUnit();
  constexpr size_t kPiece = kMTU - 12 - 2;
  Bytes wire(kMTU);
  for (auto _ : state) {
    for (size_t off = 0; off < unit.size(); off += kPiece) {
      std::memcpy(wire.data() + 14, unit.data() + off, std::min(kPiece, unit.size() - off));
      benchmark::DoNotOptimize(wire.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_MemcpyReusedReference);

// The whole unit copied into a buffer of its own size.
void BM_MemcpyReference(benchmark::State& state) {
  const Bytes& unit = idrUnit();
  Bytes out(unit.size());
  for (auto _ : state) {
    std::memcpy(out.data(), unit.data(), unit.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
}
BENCHMARK(BM_MemcpyReference);

}  // namespace

BENCHMARK_MAIN();
