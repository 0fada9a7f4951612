// Enters the four raw-layout decoders into the registry before main. This file defines no symbol
// that other code could name: it is linked only because the package is linked whole.
#include "lumora/base/panic.h"
#include "lumora/pkg/wave/decoder.h"

namespace lumora::wave {
namespace {

struct registrar {
  registrar() {
    for (const DecoderBuilder* b :
         {&Int16InterleavedDecoderBuilder(), &Int16NonInterleavedDecoderBuilder(),
          &Float32InterleavedDecoderBuilder(), &Float32NonInterleavedDecoderBuilder()}) {
      if (Error err = RegisterDecoder(*b); err) Panic(err.message());
    }
  }
};

const registrar registerRawDecoders;

}  // namespace
}  // namespace lumora::wave
